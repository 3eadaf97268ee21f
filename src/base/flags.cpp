/*
 * Parses command-line flags in Go's style and reads and writes numbers the way Go does. Each
 * definition method stores the default through its pointer and registers a Flag whose target
 * variant points at the caller's variable. Parse walks the arguments, finds each flag by name, and
 * converts and stores its value through Flag::Set. Set relies on ParseBool, ParseInt and
 * ParseFloat, which in turn rest on ParseUint, UnderscoreOK and FloatSyntaxOK. On an error, Failf
 * prints the reason and then the flag list through PrintDefaults. Every message goes to out_.
 */
#include "base/flags.h"

#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <variant>

#include "base/utf8.h"

namespace dovrel::flags {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// "_" may only stand between digits (a base prefix counts as a digit).
bool UnderscoreOK(std::string_view s) {
  // saw is the class of the previous character: '^' at the start, '0' for a digit, '_' for an
  // underscore and '!' for anything else. An underscore is therefore accepted only right after a
  // digit or a base prefix.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // The base prefix counts as a digit, so "0x_ff" passes while "_1" and "1__2" do not.
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // A non-digit right after an underscore, as in "1_.5", is rejected.
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "12_", is rejected.
  return saw != '_';
}

// Returns 0, 1 for a syntax error or 2 for overflow, as in the header's codes. out stays 0 unless
// the parse succeeds.
int ParseUint(std::string_view s, uint64_t& out) {
  out = 0;
  if (s.empty()) return 1;
  const std::string_view s0 = s;
  int base = 10;
  // "0x", "0o" and "0b" need at least one character after them to count as a prefix. Any other
  // leading zero means octal, so "017" is 15 and "0" alone is 0. "0x" alone is read as octal, and
  // its "x" then fails as a digit.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Any n at or above cutoff overflows when multiplied by base. For base 10, cutoff is
  // 1844674407370955162, and that times 10 exceeds the 64-bit maximum.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d = 0;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return 1;
    }
    if (d >= base) return 1;
    if (n >= cutoff) return 2;  // n*base overflows
    n *= base;
    const uint64_t n1 = n + static_cast<uint64_t>(d);
    // The addition wrapped around, so n1 came out smaller than n.
    if (n1 < n) return 2;
    n = n1;
  }
  // Underscores are skipped while digits are read and their placement is checked afterwards,
  // against the whole text including its sign and prefix.
  if (underscores && !UnderscoreOK(s0)) return 1;
  out = n;
  return 0;
}

// Case-insensitive length of the common prefix of s and word.
size_t CommonPrefixFold(std::string_view s, std::string_view word) {
  // word must be given in lower case, since only s is folded.
  size_t n = 0;
  while (n < s.size() && n < word.size() && Lower(s[n]) == word[n]) ++n;
  return n;
}

// Syntax of a floating-point literal: optional sign, decimal or "0x" mantissa with at most
// one ".", exponent ("e" or, required for hex, "p"), "_" between digits.
bool FloatSyntaxOK(std::string_view s) {
  // Checks syntax only. Digits are scanned until something other than a digit, an underscore or
  // the first "." appears, and the optional exponent follows from there.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool hex = false;
  if (i + 1 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool underscores = false, sawDot = false, sawDigits = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      // A second "." ends the mantissa, and the final length check then rejects the text.
      if (sawDot) break;
      sawDot = true;
    } else if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      sawDigits = true;
    } else {
      break;
    }
  }
  if (!sawDigits) return false;
  // The exponent letter is "e" for a decimal mantissa and "p" for a hex one. In hex, "e" is a
  // digit and never an exponent.
  if (i < s.size() && Lower(s[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool expDigits = false;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
      } else {
        expDigits = true;
      }
    }
    if (!expDigits) return false;
  } else if (hex) {
    return false;  // a hex mantissa needs a "p" exponent
  }
  // The underscore placement is checked on the number text without any trailing junk, which the
  // length check that follows rejects anyway.
  if (underscores && !UnderscoreOK(s.substr(0, i))) return false;
  return i == s.size();
}

// Accepts exactly the twelve spellings listed, compared case-sensitively, so "tRUE" and "yes" are
// parse errors.
bool ParseBool(std::string_view s, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) {
    out = true;
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) {
    out = false;
    return true;
  }
  return false;
}

// Renders a list flag's default for the flag list, for example {"a","b"} as "a,b".
std::string JoinList(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ",";
    out += v[i];
  }
  return out;
}

// Moving past the inserted text keeps a replacement that contains from, such as "\n" becoming "\n
// \t", from being matched again.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

}  // namespace

// The sign is taken off first and the magnitude is parsed unsigned, so the negative range reaches
// one further than the positive one.
int ParseInt(const std::string& str, int64_t& out) {
  out = 0;
  std::string_view s = str;
  if (s.empty()) return 1;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  if (const int rc = ParseUint(s, un); rc != 0) return rc;
  // 2^63 is allowed only when negative: "-9223372036854775808" becomes INT64_MIN by unsigned
  // negation, while "9223372036854775808" is out of range.
  constexpr uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && un >= cutoff) return 2;
  if (neg && un > cutoff) return 2;
  out = neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
  return 0;
}

// Codes are 0 for ok, 1 for a syntax error and 2 for overflow. On overflow, out still receives the
// signed infinity.
int ParseFloat(const std::string& s, double& out) {
  out = 0;
  if (s.empty()) return 1;
  // Infinity and NaN, spelled in any letter case.
  {
    std::string_view t = s;
    double sign = 1;
    bool special = false;
    size_t consumed = 0;
    // Only "inf" or "infinity", in any case and with an optional sign, count. A partial word such
    // as "infin" is cut back to three characters and then fails the full-length check.
    if (t[0] == '+' || t[0] == '-' || Lower(t[0]) == 'i') {
      size_t nsign = 0;
      if (t[0] == '+' || t[0] == '-') {
        sign = t[0] == '-' ? -1 : 1;
        nsign = 1;
        t.remove_prefix(1);
      }
      size_t n = CommonPrefixFold(t, "infinity");
      // n of 3 or 8 means exactly "inf" or the whole of "infinity" matched.
      if (n > 3 && n < 8) n = 3;
      if (n == 3 || n == 8) {
        special = true;
        consumed = nsign + n;
        out = sign * std::numeric_limits<double>::infinity();
      }
    } else if (Lower(t[0]) == 'n' && CommonPrefixFold(t, "nan") == 3) {
      special = true;
      consumed = 3;
      out = std::numeric_limits<double>::quiet_NaN();
    }
    // Trailing characters after a special value, as in "nan1", make it a syntax error.
    if (special) return consumed == s.size() ? 0 : 1;
  }
  // The text is checked before strtod sees it, because strtod alone would accept forms such as
  // leading spaces or a hex mantissa without an exponent.
  if (!FloatSyntaxOK(s)) return 1;
  std::string digits;
  for (char c : s) {
    if (c != '_') digits.push_back(c);
  }
  // A "C" locale, created once, makes "." the decimal point whatever the process locale is.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  errno = 0;
  char* end = nullptr;
  const double v = strtod_l(digits.c_str(), &end, cLocale);
  // strtod must have used every character, or the text is a syntax error.
  if (end != digits.c_str() + digits.size()) return 1;
  // Only an infinite result can come from overflow here, since literal infinities were handled
  // above.
  if (std::isinf(v)) {
    out = v;
    return 2;  // overflow; an underflow to zero or a subnormal is accepted
  }
  out = v;
  return 0;
}

// Prints in the style of Go's %v. Special values come first, then the shortest scientific digits
// are rearranged into plain or exponent form.
std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Shortest round-trip digits in scientific form, for example "1.2345e+05" for 123450.
  const auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out = "-";
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digs;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digs.push_back(c);
  }
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  // Zero's exponent is forced to 0 so that it prints as "0", or "-0" for negative zero.
  if (digs == "0") exp = 0;
  const int nd = static_cast<int>(digs.size());
  // 123450 has exp 5 and stays plain, 1e+06 has exp 6 and 1e-05 has exp -5, so both use exponent
  // form with at least two exponent digits.
  if (exp < -4 || exp >= 6) {
    out += digs[0];
    if (nd > 1) {
      out += '.';
      out += digs.substr(1);
    }
    out += exp < 0 ? "e-" : "e+";
    const int a = std::abs(exp);
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  // 123450: digs "12345", dp 6, padded to "123450"; 0.0001: dp -3, giving "0." plus "000" plus
  // "1"; 1.5: dp 1, split into "1.5".
  const int dp = exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digs;
  } else if (dp >= nd) {
    out += digs;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out += digs.substr(0, static_cast<size_t>(dp));
    out += '.';
    out += digs.substr(static_cast<size_t>(dp));
  }
  return out;
}

// Help counts as success and Error becomes status 2.
int ExitStatus(Outcome outcome) {
  switch (outcome) {
    case Outcome::Ok:
    case Outcome::Help:
      return 0;
    case Outcome::Error:
      return 2;
  }
  // Reached only by a value outside the enum, which is treated like Error.
  return 2;
}

// One defined flag: its texts for the flag list and a pointer to the caller's variable, which Set
// writes through.
struct FlagSet::Flag {
  std::string name;
  std::string usage;
  std::string defValue;  // the default as text
  std::string zeroValue; // the type's zero value as text: no default is shown when equal
  std::string typeName;  // "" for booleans
  // Only string flags show their default in quotes.
  bool quoteDefault = false;
  std::variant<std::string*, bool*, int64_t*, double*, std::vector<std::string>*> target;

  // "" on success, else the reason after "…: " ("parse error", "value out of range").
  std::string Set(const std::string& value) const {
    // The target is written only after the text parses, so a bad value leaves the variable as it
    // was.
    if (auto* p = std::get_if<std::string*>(&target)) {
      **p = value;
    } else if (auto* p = std::get_if<bool*>(&target)) {
      bool b = false;
      if (!ParseBool(value, b)) return "parse error";
      **p = b;
    } else if (auto* p = std::get_if<int64_t*>(&target)) {
      int64_t n = 0;
      if (const int rc = ParseInt(value, n); rc != 0) {
        return rc == 2 ? "value out of range" : "parse error";
      }
      **p = n;
    } else if (auto* p = std::get_if<double*>(&target)) {
      double d = 0;
      if (const int rc = ParseFloat(value, d); rc != 0) {
        return rc == 2 ? "value out of range" : "parse error";
      }
      **p = d;
    } else if (auto* p = std::get_if<std::vector<std::string>*>(&target)) {
      (*p)->push_back(value);
    }
    return "";
  }
  // Boolean flags never take the next argument as their value, which Parse relies on.
  bool IsBool() const { return std::holds_alternative<bool*>(target); }
};

// out_ starts at standard error and may be replaced later through SetOutput.
FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&std::cerr) {}
FlagSet::~FlagSet() = default;

void FlagSet::SetOutput(std::ostream& out) { out_ = &out; }

void FlagSet::Define(std::unique_ptr<Flag> flag) {
  // A flag defined twice or named so that it could never be written is a programming
  // mistake in the subcommand: stop at once rather than parse something else.
  if (flag->name.empty() || flag->name[0] == '-' || flag->name.find('=') != std::string::npos) {
    std::fprintf(stderr, "%s: bad flag name %s\n", name_.c_str(), utf8::Quote(flag->name).c_str());
    std::abort();
  }
  // Find is a linear scan, which also serves this duplicate check.
  if (Find(flag->name) != nullptr) {
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), flag->name.c_str());
    std::abort();
  }
  flags_.push_back(std::move(flag));
}

FlagSet::Flag* FlagSet::Find(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

// A string flag's zero value is "", so an empty default is never shown in the flag list.
void FlagSet::String(std::string* target, std::string name, std::string value, std::string usage) {
  *target = value;
  Define(std::make_unique<Flag>(Flag{std::move(name), std::move(usage), std::move(value), "",
                                     "string", true, target}));
}

void FlagSet::Bool(bool* target, std::string name, bool value, std::string usage) {
  *target = value;
  Define(std::make_unique<Flag>(
      Flag{std::move(name), std::move(usage), value ? "true" : "false", "false", "", false, target}));
}

void FlagSet::Int(int64_t* target, std::string name, int64_t value, std::string usage) {
  *target = value;
  Define(std::make_unique<Flag>(
      Flag{std::move(name), std::move(usage), std::to_string(value), "0", "int", false, target}));
}

void FlagSet::Float(double* target, std::string name, double value, std::string usage) {
  *target = value;
  Define(std::make_unique<Flag>(
      Flag{std::move(name), std::move(usage), FormatFloat(value), "0", "float", false, target}));
}

// The target is not cleared: whatever it holds becomes the shown default, and parsed values are
// appended after it.
void FlagSet::List(std::vector<std::string>* target, std::string name, std::string usage) {
  Define(std::make_unique<Flag>(
      Flag{std::move(name), std::move(usage), JoinList(*target), "", "value", false, target}));
}

// Prints the message, then the usage line and flag list, always to out_.
Outcome FlagSet::Failf(const std::string& message) {
  *out_ << message << "\n";
  PrintUsage();
  return Outcome::Error;
}

// Works on a copy of the arguments. rest() later drops the i arguments consumed so far, so Args()
// keeps what follows the flags, and after an error what follows the failing flag.
Outcome FlagSet::Parse(const std::vector<std::string>& argv) {
  args_ = argv;
  size_t i = 0;
  auto rest = [&] { args_.erase(args_.begin(), args_.begin() + static_cast<ptrdiff_t>(i)); };
  while (i < args_.size()) {
    const std::string& s = args_[i];
    // "-" alone and the empty string are not flags and end the parsing.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags and is dropped
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    // "---x", "-=x" and "--=x" are bad syntax. Here i has not yet advanced, so the bad argument
    // stays in Args().
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      const std::string arg = s;
      rest();
      return Failf("bad flag syntax: " + arg);
    }
    ++i;
    bool hasValue = false;
    std::string value;
    // The search starts at 1 because name[0] is never "=" by now. "-x=" sets an empty value.
    if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    const Flag* flag = Find(name);
    if (flag == nullptr) {
      rest();
      // A help request is recognised only when no flag of that name is defined.
      if (name == "help" || name == "h") {
        PrintUsage();
        return Outcome::Help;
      }
      return Failf("flag provided but not defined: -" + name);
    }
    // A bare boolean means true. "-v false" sets v true and stops parsing at "false".
    if (flag->IsBool()) {
      if (!hasValue) value = "true";
      if (const std::string why = flag->Set(value); !why.empty()) {
        rest();
        return Failf("invalid boolean value " + utf8::Quote(value) + " for -" + name + ": " + why);
      }
      continue;
    }
    // The next argument is taken as the value even when it begins with "-", so "-root -x" sets
    // root to "-x".
    if (!hasValue && i < args_.size()) {
      value = args_[i++];
      hasValue = true;
    }
    if (!hasValue) {
      rest();
      return Failf("flag needs an argument: -" + name);
    }
    if (const std::string why = flag->Set(value); !why.empty()) {
      rest();
      return Failf("invalid value " + utf8::Quote(value) + " for flag -" + name + ": " + why);
    }
  }
  // Parsing ended without an error: drops the consumed arguments and keeps the rest.
  rest();
  return Outcome::Ok;
}

void FlagSet::PrintUsage() const {
  if (name_.empty()) {
    *out_ << "Usage:\n";
  } else {
    *out_ << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

// Sorts copies of the pointers, so the definition order in flags_ stays unchanged.
void FlagSet::PrintDefaults() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(f.get());
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    std::string typeName = f->typeName;
    std::string usage = f->usage;
    // A back-quoted word in the help text names the value: shown without the quotes.
    if (const size_t open = usage.find('`'); open != std::string::npos) {
      if (const size_t close = usage.find('`', open + 1); close != std::string::npos) {
        typeName = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + typeName + usage.substr(close + 1);
      }
    }
    if (!typeName.empty()) line += " " + typeName;
    // A one-letter flag without a type name keeps its help on the same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    line += ReplaceAll(usage, "\n", "\n    \t");
    // A default equal to the type's zero value is hidden. FormatFloat(0) gives "0", which matches,
    // while a true boolean default shows "(default true)".
    if (f->defValue != f->zeroValue) {
      line += " (default " + (f->quoteDefault ? utf8::Quote(f->defValue) : f->defValue) + ")";
    }
    *out_ << line << "\n";
  }
}

}  // namespace dovrel::flags
