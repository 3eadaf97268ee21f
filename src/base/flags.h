// The flag set every collector subcommand parses its arguments with. It behaves exactly like
// the flag parsing our command line has always had (and that scripts around it rely on):
//
//   - a flag is written "-name" or "--name"; its value follows after "=" or as the next
//     argument; a boolean flag takes no value, or "=" and one of 1 0 t f T F true false
//     TRUE FALSE True False;
//   - parsing stops at the first argument that is not a flag ("-" alone is not a flag) or
//     right after "--";
//   - an undefined flag or a bad value prints the reason and the flag list and means exit
//     status 2; "-h", "-help", "--h" or "--help" (unless defined) print the flag list and
//     mean exit status 0.
//
// The flag list, sorted by name, each help text after a line break, four spaces and a tab
// (a one-letter boolean keeps it on its own line after a tab), the default when not zero:
//   Usage of collector:
//     -apply
//       	apply the plan
//     -root string
//       	folder to scan (default "~/x")
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace dovrel::flags {

enum class Outcome {
  Ok,     // parsed; Args() holds the rest
  Help,   // help asked for and printed: exit status 0
  Error,  // reason and flag list printed: exit status 2
};

// The exit status that ends a subcommand after Help or Error (0 or 2).
int ExitStatus(Outcome outcome);

class FlagSet {
 public:
  // Output goes to standard error unless SetOutput says otherwise.
  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  void SetOutput(std::ostream& out);

  // Each definition stores the default into *target and binds the flag to it. A back-quoted
  // word in the help text names the value in the flag list ("`dir` to scan" → "-root dir").
  void String(std::string* target, std::string name, std::string value, std::string usage);
  void Bool(bool* target, std::string name, bool value, std::string usage);
  void Int(int64_t* target, std::string name, int64_t value, std::string usage);
  void Float(double* target, std::string name, double value, std::string usage);
  // A repeatable flag: each use appends its value. Shown as type "value".
  void List(std::vector<std::string>* target, std::string name, std::string usage);

  // Parses the arguments after the subcommand; messages go to the output.
  Outcome Parse(const std::vector<std::string>& args);
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // "Usage of <name>:" and the flag list.
  void PrintUsage() const;
  // The flag list alone, sorted by name.
  void PrintDefaults() const;

 private:
  struct Flag;
  void Define(std::unique_ptr<Flag> flag);
  Flag* Find(const std::string& name) const;
  Outcome Failf(const std::string& message);

  std::string name_;
  std::ostream* out_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::string> args_;
};

// Go-compatible number reading and writing, shared with whoever must match the same texts.
// Parse results: 0 ok, 1 syntax error, 2 out of range.
int ParseInt(const std::string& s, int64_t& out);    // base prefixes 0x 0o 0b 0, "_" separators
int ParseFloat(const std::string& s, double& out);   // decimal, hex with p exponent, inf, nan
// Shortest text that reads back to v, in exponent form when the exponent is below -4 or
// 6 and above ("1e-05", "1e+06", "123456", "+Inf", "NaN").
std::string FormatFloat(double v);

}  // namespace dovrel::flags
