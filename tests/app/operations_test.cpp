/*
 * Tests the Operations table, where each handler is registered by name with a list of argument
 * types and is called with JSON argument text through CallText. CallText checks the argument count
 * and each argument's type before the handler runs. Handler failures and thrown exceptions come
 * back as error text instead of escaping. A second test checks that Names keeps the order of
 * registration.
 */
#include "app/operations.h"

#include <gtest/gtest.h>

namespace dovrel::app {
namespace {

// The counter `ran` proves that only the three well-formed Op calls reach the handler; every
// refused argument list stops before it.
TEST(Operations, ArgumentsAreCheckedBeforeTheHandlerRuns) {
  Operations ops;
  int ran = 0;
  ops.Register("Op", {ArgType::Int, ArgType::String, ArgType::Bool},
               [&](const Args& a) -> Result<std::string> {
                 ++ran;
                 return OpResult(json::Json::array({a.Int(0), a.String(1), a.Bool(2)}));
               });
  ops.Register("Fails", {}, [](const Args&) -> Result<std::string> { return Fail("不行"); });
  // A worker's text or a file name may hold bytes that are not UTF-8, or a NUL.
  ops.Register("Garbled", {}, [](const Args&) -> Result<std::string> {
    // The explicit length 4 keeps the embedded NUL in the string. The case list expects each of
    // the two bytes that are not UTF-8 text to come back as U+FFFD.
    return Fail(std::string("a\xff\0b", 4));
  });
  ops.Register("Throws", {}, [](const Args&) -> Result<std::string> {
    // Reading the JSON string "x" as an int throws a json type error. The cases expect CallText to
    // report it as a failure prefixed with the operation's name.
    return json::Json("x").get<int>() ? "1" : "0";
  });

  struct Case {
    std::string name, args, want;  // want: JSON text, or "!" + error text
  };
  // An integral float such as 2.0 is accepted and printed as 2, while 1.5, 1e300 and 2^64-1 are
  // refused as "number". Empty text counts as zero arguments, an object is refused as not a list,
  // and "null" passes for a handler that takes no arguments.
  const std::vector<Case> cases = {
      {"Op", R"([1,"a",true])", R"([1,"a",true])"},
      {"Op", R"([2.0,"a",false])", R"([2,"a",false])"},
      {"Op", R"([-3,"",true])", R"([-3,"",true])"},
      {"Op", R"([1.5,"a",true])", "!Op 的第 1 個參數要是整數，收到的是 number"},
      {"Op", R"([1e300,"a",true])", "!Op 的第 1 個參數要是整數，收到的是 number"},
      {"Op", R"([18446744073709551615,"a",true])", "!Op 的第 1 個參數要是整數，收到的是 number"},
      {"Op", R"(["1","a",true])", "!Op 的第 1 個參數要是整數，收到的是 string"},
      {"Op", R"([1,null,true])", "!Op 的第 2 個參數要是文字，收到的是 null"},
      {"Op", R"([1,"a",1])", "!Op 的第 3 個參數要是是非值，收到的是 number"},
      {"Op", R"([1,"a"])", "!Op 要 3 個參數，收到 2 個"},
      {"Op", R"([1,"a",true,4])", "!Op 要 3 個參數，收到 4 個"},
      {"Op", "", "!Op 要 3 個參數，收到 0 個"},
      {"Op", R"({"0":1})", "!Op 的參數要是一個清單"},
      {"Op", R"([1,"a",tru)", "!Op 的參數不是 JSON："},
      {"Nope", "[]", "!沒有這個操作：Nope"},
      {"Fails", "[]", "!不行"},
      {"Fails", "null", "!不行"},
      {"Throws", "[]", "!Throws 失敗："},
      {"Garbled", "[]", "!a\uFFFD\uFFFDb"},
  };
  for (const auto& c : cases) {
    auto got = ops.CallText(c.name, c.args);
    // Error expectations are prefixes, so parser detail after the "not JSON" and "failed" texts
    // need not match.
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got) << c.name << " " << c.args;
      EXPECT_TRUE(got.error().text().starts_with(c.want.substr(1)))
          << c.args << " → " << got.error().text();
    } else {
      ASSERT_TRUE(got) << c.args << " → " << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(ran, 3);
}

TEST(Operations, LaterRegistrationsExtendTheTable) {
  Operations ops;
  ops.Register("A", {}, [](const Args&) -> Result<std::string> { return OpNone(); });
  ops.Register("B", {ArgType::String}, [](const Args& a) -> Result<std::string> {
    return OpResult(a.String(0));
  });
  EXPECT_EQ(ops.Names(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(*ops.CallText("A", "[]"), "null");
  EXPECT_EQ(*ops.CallText("B", R"(["\u00e9"])"), "\"é\"");
}

}  // namespace
}  // namespace dovrel::app
