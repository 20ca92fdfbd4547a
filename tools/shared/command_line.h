#pragma once

// The command line our tools share. A tool is a table of verbs; each verb has its usage line, its
// help, its options and arguments, and a handler. The runner gives every tool the same manners:
//
//   TOOL -h | --help | help           the tool's help on standard output, exit 0
//   TOOL VERB -h | --help | help VERB the verb's help on standard output, exit 0
//   a usage error                     one line saying what is wrong and a usage hint on
//                                     standard error, exit 2 (kExitUsage)
//   a failure                         one line saying why on standard error, exit 1
//
// Options are "--name VALUE", "--name=VALUE" or a flag; "--" ends them. The tool's own options
// may stand before or after the verb; an option neither the tool nor the verb knows is a usage
// error, as is one given twice unless it is repeatable, and a required one left out. Help never
// runs a handler.

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace corvkest::tools {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

struct Option {
  std::string name;   // "--socket"
  std::string alias;  // "-v", or empty
  std::string value;  // the value's placeholder ("PATH"); empty for a flag
  std::string help;   // what it does, for the help
  bool repeatable = false;
  bool required = false;    // a verb's option the verb cannot run without
  bool mayBeEmpty = false;  // whether "" is a value (else an empty value is a usage error)
};

class CommandLine;
struct Verb;

// One run of a verb: its arguments and the options given, and the way to report.
class VerbCall {
 public:
  const std::vector<std::string>& Args() const { return args_; }
  bool Has(const std::string& option) const;
  // The option's value (the last one given), or fallback.
  std::string Value(const std::string& option, const std::string& fallback = {}) const;
  std::vector<std::string> Values(const std::string& option) const;

  // "TOOL VERB: message" and the verb's usage hint on standard error; gives kExitUsage. The
  // message stays one line: control characters in it are shown escaped.
  int UsageError(const std::string& message) const;
  // "TOOL VERB: message" on standard error, kept on one line the same way; gives kExitFailed.
  int Failure(const std::string& message) const;

 private:
  friend class CommandLine;
  const CommandLine* tool_ = nullptr;
  const Verb* verb_ = nullptr;
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::string>> options_;  // in the order given
};

struct Verb {
  std::string name;
  std::string synopsis;  // what follows the name on its usage line
  std::string summary;   // one line for the tool's help
  std::string details;   // the verb's help: what it does, its arguments and limits
  std::vector<Option> options;
  std::size_t minArgs = 0;
  std::size_t maxArgs = 0;
  std::function<int(const VerbCall&)> run;  // gives the exit status
};

class CommandLine {
 public:
  // about: what the tool is, for its help; notes: lines after the option list.
  CommandLine(std::string tool, std::string about, std::vector<Option> options,
              std::string notes = {});
  void Add(Verb verb);
  // A condition of the environment that every verb needs (help needs none): checked once the
  // command line is read, before the verb runs; when it fails, what it says is a usage error.
  void Require(std::function<bool(std::string* problem)> condition);
  int Run(int argc, char** argv) const;

  const std::string& Tool() const { return tool_; }
  int UsageError(const Verb* verb, const std::string& message) const;
  int Failure(const Verb* verb, const std::string& message) const;

 private:
  const Verb* Find(const std::string& name) const;
  const Option* FindOption(const Verb* verb, const std::string& name) const;
  std::string UsageLine(const Verb* verb) const;
  void PrintHelp() const;
  void PrintVerbHelp(const Verb& verb) const;
  using Options = std::vector<std::pair<std::string, std::string>>;
  // Takes the option at words[*at] (and its value) into *options; false with *status set on a
  // usage error.
  bool TakeOption(const Verb* verb, const std::vector<std::string>& words, std::size_t* at,
                  Options* options, int* status) const;

  std::string tool_;
  std::string about_;
  std::vector<Option> options_;
  std::string notes_;
  std::vector<Verb> verbs_;
  std::vector<std::function<bool(std::string*)>> conditions_;
};

// The condition of the tools that pace themselves or the simulated devices by
// CORVKEST_TIME_SCALE: unset, empty or a positive number.
bool TimeScaleValid(std::string* problem);

// Strict parsers: each takes the whole text or nothing, and on failure fills *error with one
// line naming `what` and what is allowed.

// A whole decimal number from min to max: digits only, with a '-' only where min is negative.
bool ParseNumber(const std::string& what, const std::string& text, long long min, long long max,
                 long long* out, std::string* error);
// One of the valid names, exactly.
bool ParseChoice(const std::string& what, const std::string& text,
                 const std::vector<std::string>& valid, std::string* error);
bool ParseOnOff(const std::string& what, const std::string& text, bool* on, std::string* error);

}  // namespace corvkest::tools
