/*
 * Tests the command-line flag parser: typed flags defined on a FlagSet, the sorted usage text,
 * help handling, error messages and stopping at the first non-flag. It also covers the integer,
 * float and float-text helpers underneath. Each parse case builds a fresh FlagSet bound to a fresh
 * Values through Define, with output sent to a string stream. That way the outcome, leftover
 * arguments, printed text and stored values can all be compared, and outcomes map to exit status 0
 * for help and 2 for errors.
 */
#include "base/flags.h"

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

namespace dovrel::flags {
namespace {

using Args = std::vector<std::string>;

// One target per defined flag; Parse writes straight into these through the pointers handed to
// Define.
struct Values {
  std::string root, manifest, label;
  double ratio = 0;
  bool dryRun = false, apply = false, v = false, strict = false;
  int64_t n = 0, limit = 0;
  std::vector<std::string> keep;
};

// A set touching every type and every layout rule of the flag list.
void Define(FlagSet& fs, Values& v) {
  // A backquoted word in the help text becomes the argument name in usage, as "-root dir" and
  // "-keep folder" show. Without one, usage shows the type name, and bools show none.
  fs.String(&v.root, "root", "", "`dir` to scan");
  fs.String(&v.manifest, "manifest", "", "manifest file");
  // This default mixes quotes, a tab and non-ASCII text. Usage must escape the quotes and tab but
  // keep the non-ASCII characters as they are.
  fs.String(&v.label, "label", "dovrel \"x\"\t中", "machine label");
  fs.Float(&v.ratio, "max-removed-ratio", 0.4, "mass-delete guard");
  fs.Bool(&v.dryRun, "dry-run", false, "plan only");
  fs.Bool(&v.apply, "apply", false, "apply the plan");
  fs.Bool(&v.v, "v", false, "verbose");
  // A true bool default is listed in usage, while false, zero and empty defaults are left out.
  fs.Bool(&v.strict, "strict", true, "soft findings block too");
  // A newline in the help starts another tab-indented usage line.
  fs.Int(&v.n, "n", 0, "count\nsecond line");
  fs.Int(&v.limit, "limit", 25, "cap");
  fs.List(&v.keep, "keep", "another watched `folder` (repeatable)");
}

// Flags are sorted by name. A one-letter flag with no argument name, like -v, puts its help on the
// same line after a tab; every other flag puts it on the next line after four spaces and a tab.
const char* const kUsage =
    "Usage of collector:\n"
    "  -apply\n"
    "    \tapply the plan\n"
    "  -dry-run\n"
    "    \tplan only\n"
    "  -keep folder\n"
    "    \tanother watched folder (repeatable)\n"
    "  -label string\n"
    "    \tmachine label (default \"dovrel \\\"x\\\"\\t中\")\n"
    "  -limit int\n"
    "    \tcap (default 25)\n"
    "  -manifest string\n"
    "    \tmanifest file\n"
    "  -max-removed-ratio float\n"
    "    \tmass-delete guard (default 0.4)\n"
    "  -n int\n"
    "    \tcount\n"
    "    \tsecond line\n"
    "  -root dir\n"
    "    \tdir to scan\n"
    "  -strict\n"
    "    \tsoft findings block too (default true)\n"
    "  -v\tverbose\n";

struct Parsed {
  Outcome outcome;
  Args rest;
  std::string output;
  Values values;
};

// Parses args against a fresh set and captures every observable result. Args() gives what is left
// once parsing stops.
Parsed ParseArgs(const Args& args) {
  std::ostringstream out;
  Parsed p;
  FlagSet fs("collector");
  fs.SetOutput(out);
  Define(fs, p.values);
  p.outcome = fs.Parse(args);
  p.rest = fs.Args();
  p.output = out.str();
  return p;
}

TEST(Flags, UsageListsFlagsSortedWithTypesAndDefaults) {
  std::ostringstream out;
  Values v;
  FlagSet fs("collector");
  fs.SetOutput(out);
  Define(fs, v);
  fs.PrintUsage();
  EXPECT_EQ(out.str(), kUsage);
}

TEST(Flags, HelpPrintsTheListAndMeansZero) {
  // "-help=1" still means help, and help ends parsing at once. An unknown flag or a value-less
  // -root after it is never looked at.
  for (const Args& args : {Args{"-h"}, Args{"--help"}, Args{"-help=1"}, Args{"--h", "-nope"},
                           Args{"-apply", "-h", "-root"}}) {
    const Parsed p = ParseArgs(args);
    EXPECT_EQ(p.outcome, Outcome::Help) << args[0];
    EXPECT_EQ(p.output, kUsage) << args[0];
    EXPECT_EQ(ExitStatus(p.outcome), 0);
  }
}

// Once "help" is defined it parses like any other bool and prints nothing, yet the undefined "-h"
// still asks for help.
TEST(Flags, HelpAsADefinedFlagIsAnOrdinaryFlag) {
  std::ostringstream out;
  bool help = false;
  FlagSet fs("collector");
  fs.SetOutput(out);
  fs.Bool(&help, "help", false, "show help");
  EXPECT_EQ(fs.Parse({"--help", "x"}), Outcome::Ok);
  EXPECT_TRUE(help);
  EXPECT_EQ(fs.Args(), Args{"x"});
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(fs.Parse({"-h"}), Outcome::Help);
}

TEST(Flags, ErrorsPrintTheReasonThenTheList) {
  struct Case {
    Args args;
    std::string message;
  };
  // Unknown names are reported with one dash and without "=value". A value flag at the end of args
  // has no argument. The other cases cover bad bool text, integer overflow and syntax, a non-UTF-8
  // byte shown escaped, float overflow, and names starting with a third dash or with "=".
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-root"}, "flag needs an argument: -root"},
      {{"-apply", "--manifest"}, "flag needs an argument: -manifest"},
      {{"-dry-run="}, "invalid boolean value \"\" for -dry-run: parse error"},
      {{"-dry-run=yes"}, "invalid boolean value \"yes\" for -dry-run: parse error"},
      {{"-n", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-n", "12a"}, "invalid value \"12a\" for flag -n: parse error"},
      {{"-n", "_1"}, "invalid value \"_1\" for flag -n: parse error"},
      {{"-n="}, "invalid value \"\" for flag -n: parse error"},
      {{"-n", "\xff"}, "invalid value \"\\xff\" for flag -n: parse error"},
      {{"-max-removed-ratio", "1e400"},
       "invalid value \"1e400\" for flag -max-removed-ratio: value out of range"},
      {{"-max-removed-ratio", "abc"},
       "invalid value \"abc\" for flag -max-removed-ratio: parse error"},
      {{"---root", "x"}, "bad flag syntax: ---root"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    const Parsed p = ParseArgs(c.args);
    EXPECT_EQ(p.outcome, Outcome::Error) << c.args[0];
    // Every error prints one reason line and then the whole usage.
    EXPECT_EQ(p.output, c.message + "\n" + kUsage) << c.args[0];
    EXPECT_EQ(ExitStatus(p.outcome), 2);
  }
}

TEST(Flags, ParsesValuesAndStopsAtTheFirstNonFlag) {
  struct Case {
    Args args;
    Args rest;
    std::function<void(const Values&)> check;
  };
  const Case cases[] = {
      {{}, {}, [](const Values& v) {
         // With no arguments, every field holds its Define default.
         EXPECT_EQ(v.label, "dovrel \"x\"\t中");
         EXPECT_EQ(v.ratio, 0.4);
         EXPECT_TRUE(v.strict);
         EXPECT_EQ(v.limit, 25);
       }},
      {{"--root", "/a", "-manifest=/m", "rest", "-apply"}, {"rest", "-apply"},
       [](const Values& v) {
         EXPECT_EQ(v.root, "/a");
         EXPECT_EQ(v.manifest, "/m");
         // Parsing stopped at "rest", so the later "-apply" stays an argument and is never set.
         EXPECT_FALSE(v.apply);
       }},
      {{"-root=", "x"}, {"x"}, [](const Values& v) { EXPECT_EQ(v.root, ""); }},
      // A boolean never takes the next argument as its value.
      {{"-dry-run", "false"}, {"false"}, [](const Values& v) { EXPECT_TRUE(v.dryRun); }},
      {{"--dry-run=false", "--apply=1", "-v=T", "-strict=F"}, {}, [](const Values& v) {
         EXPECT_FALSE(v.dryRun);
         EXPECT_TRUE(v.apply);
         EXPECT_TRUE(v.v);
         EXPECT_FALSE(v.strict);
       }},
      {{"-keep", "a", "--keep=b", "-keep", "c", "--", "-apply"}, {"-apply"}, [](const Values& v) {
         EXPECT_EQ(v.keep, (Args{"a", "b", "c"}));
         EXPECT_FALSE(v.apply);
       }},
      {{"-", "-apply"}, {"-", "-apply"}, [](const Values& v) { EXPECT_FALSE(v.apply); }},
      {{"-root", "-apply"}, {}, [](const Values& v) {
         EXPECT_EQ(v.root, "-apply");
         EXPECT_FALSE(v.apply);
       }},
      {{"-n", "0x1F", "-limit=-0b101"}, {}, [](const Values& v) {
         EXPECT_EQ(v.n, 31);
         EXPECT_EQ(v.limit, -5);
       }},
      {{"-n", "1_000", "-limit", "017"}, {}, [](const Values& v) {
         EXPECT_EQ(v.n, 1000);
         EXPECT_EQ(v.limit, 15);
       }},
      {{"-n", "-9223372036854775808"}, {}, [](const Values& v) {
         // The full int64 range is accepted, down to its minimum.
         EXPECT_EQ(v.n, std::numeric_limits<int64_t>::min());
       }},
      {{"-max-removed-ratio", ".5e-3", "x"}, {"x"}, [](const Values& v) { EXPECT_EQ(v.ratio, 0.0005); }},
      {{"-max-removed-ratio", "0x1p-2"}, {}, [](const Values& v) { EXPECT_EQ(v.ratio, 0.25); }},
      {{"-label", "中文\x01"}, {}, [](const Values& v) { EXPECT_EQ(v.label, "中文\x01"); }},
  };
  for (const auto& c : cases) {
    const Parsed p = ParseArgs(c.args);
    const std::string name = c.args.empty() ? "(none)" : c.args[0];
    ASSERT_EQ(p.outcome, Outcome::Ok) << name << "\n" << p.output;
    EXPECT_EQ(p.output, "") << name;
    EXPECT_EQ(p.rest, c.rest) << name;
    c.check(p.values);
  }
}

// An empty set name gives a bare "Usage:" header, and typed one-letter flags keep the two-line
// layout. An empty help still gets its tab-indented line before the default, which FormatFloat
// writes as 1.234567e+06.
TEST(Flags, OneLetterTypedFlagAndUnnamedSet) {
  std::ostringstream out;
  std::string s;
  int64_t k = 0;
  double x = 0;
  FlagSet fs("");
  fs.SetOutput(out);
  fs.String(&s, "s", "", "one letter with a type");
  fs.Int(&k, "k", -3, "negative default");
  fs.Float(&x, "x", 1234567, "");
  fs.PrintUsage();
  EXPECT_EQ(out.str(),
            "Usage:\n"
            "  -k int\n    \tnegative default (default -3)\n"
            "  -s string\n    \tone letter with a type\n"
            "  -x float\n    \t (default 1.234567e+06)\n");
}

TEST(Flags, IntegerSyntax) {
  struct Case {
    const char* in;
    // rc is the helper's result: 0 parsed, 1 bad syntax, 2 out of range, matching the "parse
    // error" and "value out of range" texts above.
    int rc;
    int64_t want;
  };
  const Case cases[] = {
      {"0", 0, 0}, {"-0", 0, 0}, {"+5", 0, 5}, {"0x", 1, 0}, {"0x10", 0, 16}, {"0X1f", 0, 31},
      {"0o17", 0, 15}, {"017", 0, 15}, {"08", 1, 0}, {"0b2", 1, 0}, {"1_000", 0, 1000},
      {"1__0", 1, 0}, {"_1", 1, 0}, {"1_", 1, 0}, {"0x_1", 0, 1}, {"0_7", 0, 7},
      {"-9223372036854775808", 0, std::numeric_limits<int64_t>::min()},
      {"9223372036854775807", 0, std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", 2, 0}, {"99999999999999999999x", 2, 0}, {"", 1, 0}, {"-", 1, 0},
      {" 1", 1, 0},
  };
  for (const auto& c : cases) {
    int64_t got = 0;
    EXPECT_EQ(ParseInt(c.in, got), c.rc) << c.in;
    if (c.rc == 0) {
      EXPECT_EQ(got, c.want) << c.in;
    }
  }
}

TEST(Flags, FloatSyntax) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* in;
    int rc;
    double want;
  };
  const Case cases[] = {
      {"1", 0, 1}, {"1.", 0, 1}, {".5", 0, 0.5}, {".", 1, 0}, {"1e5", 0, 1e5}, {"1e", 1, 0},
      {"1e+", 1, 0}, {"1E-3", 0, 0.001}, {"1_000.5", 0, 1000.5}, {"1__0", 1, 0},
      {"0x1p-2", 0, 0.25}, {"0x1.8p1", 0, 3}, {"0x1", 1, 0}, {"0x.p1", 1, 0}, {"inf", 0, inf},
      {"+Inf", 0, inf}, {"-infinity", 0, -inf}, {"infin", 1, 0}, {"+nan", 1, 0},
      {"1e400", 2, 0}, {"-1e400", 2, 0}, {"1e-400", 0, 0}, {"1.5x", 1, 0}, {"", 1, 0},
      {"1_e5", 1, 0}, {"0x_1p0", 0, 1}, {"1e1_0", 0, 1e10},
  };
  for (const auto& c : cases) {
    double got = 0;
    EXPECT_EQ(ParseFloat(c.in, got), c.rc) << c.in;
    if (c.rc == 0) {
      EXPECT_EQ(got, c.want) << c.in;
    }
  }
  // NaN never compares equal, so its spellings are checked with isnan.
  for (const char* nan : {"nan", "NaN"}) {
    double got = 0;
    EXPECT_EQ(ParseFloat(nan, got), 0);
    EXPECT_TRUE(std::isnan(got));
  }
}

TEST(Flags, FloatText) {
  struct Case {
    double in;
    const char* want;
  };
  // Output is the shortest text that reads back to the same double. Exponent form is used when the
  // decimal exponent is below -4 or is 6 or more, as 123456 against 1e+06 shows, with at least two
  // exponent digits. Infinities print as +Inf or -Inf, and negative zero keeps its sign.
  const Case cases[] = {
      {0, "0"}, {0.4, "0.4"}, {1.5, "1.5"}, {100000, "100000"}, {123456, "123456"},
      {1e6, "1e+06"}, {1234567, "1.234567e+06"}, {1e20, "1e+20"}, {1e21, "1e+21"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"}, {1.25e-7, "1.25e-07"}, {-2.5, "-2.5"},
      {-0.0, "-0"}, {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"}, {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace dovrel::flags
