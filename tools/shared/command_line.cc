/*
 * Runs a tool's command line. Run splits argv into the tool's options, a verb name and the verb's
 * words, and answers help requests without calling any handler. Each option word goes through
 * TakeOption, which looks the name up with FindOption in the tool's table first and the verb's
 * second. The collected pairs and plain arguments go into a VerbCall, whose Value, Has and Values
 * read them back, and whose UsageError and Failure route through the owning CommandLine so every
 * message carries the tool and verb name. Required options, argument counts and the Require
 * conditions are all checked before the handler runs.
 */
#include "shared/command_line.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "common/text.h"
#include "common/time_scale.h"

namespace corvkest::tools {

namespace {

bool IsHelp(const std::string& word) {
  return word == "-h" || word == "--help";
}

// An option word: "-x" or "--xy", but not "-" alone nor a negative number.
bool LooksLikeOption(const std::string& word) {
  // Testing word[1] for a digit lets "-5" through as an argument, and the size test keeps a lone
  // "-" as an argument too.
  return word.size() > 1 && word[0] == '-' && !std::isdigit(static_cast<unsigned char>(word[1]));
}

// "  head   text", each further line of text indented below the first.
void PrintEntry(const std::string& head, const std::string& text) {
  // Each pass prints the slice up to the next newline. On the last slice find gives npos, so end -
  // start is huge and substr takes the rest. With text "a\nb" the head stands beside "a" and a
  // blank 24-column field beside "b".
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    const std::size_t end = text.find('\n', start);
    std::printf("  %-24s %s\n", first ? head.c_str() : "", text.substr(start, end - start).c_str());
    if (end == std::string::npos) return;
    start = end + 1;
  }
}

// The message on one line: control characters (from a person's arguments, say) are shown as
// \xNN escapes.
std::string OneLine(const std::string& message) {
  std::string line;
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes below 0x20 and DEL become four characters each, so a tab prints as \x09 and a newline
    // cannot split the message; bytes from 0x80 up pass unchanged.
    if (byte < 0x20 || byte == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      line += escape;
    } else {
      line += c;
    }
  }
  return line;
}

void PrintOptions(const std::vector<Option>& options) {
  for (const Option& o : options) {
    // Gives "-v, --verbose" when there is an alias, then the value placeholder is appended, as in
    // "--socket PATH".
    std::string head = o.alias.empty() ? o.name : o.alias + ", " + o.name;
    if (!o.value.empty()) head += " " + o.value;
    PrintEntry(head, o.help);
  }
}

}  // namespace

std::vector<std::string> VerbCall::Values(const std::string& option) const {
  std::vector<std::string> found;
  // Every pair with that name, in the order given, so for a repeatable option Value's found.back()
  // is the last occurrence.
  for (const auto& [name, value] : options_) {
    if (name == option) found.push_back(value);
  }
  return found;
}

bool VerbCall::Has(const std::string& option) const {
  return !Values(option).empty();
}

std::string VerbCall::Value(const std::string& option, const std::string& fallback) const {
  const std::vector<std::string> found = Values(option);
  return found.empty() ? fallback : found.back();
}

int VerbCall::UsageError(const std::string& message) const {
  // Run sets tool_ and verb_ before the handler gets the call; the message format lives in
  // CommandLine.
  return tool_->UsageError(verb_, message);
}

int VerbCall::Failure(const std::string& message) const {
  return tool_->Failure(verb_, message);
}

CommandLine::CommandLine(std::string tool, std::string about, std::vector<Option> options,
                         std::string notes)
    : tool_(std::move(tool)),
      about_(std::move(about)),
      options_(std::move(options)),
      notes_(std::move(notes)) {}

void CommandLine::Add(Verb verb) {
  verbs_.push_back(std::move(verb));
}

void CommandLine::Require(std::function<bool(std::string*)> condition) {
  conditions_.push_back(std::move(condition));
}

const Verb* CommandLine::Find(const std::string& name) const {
  for (const Verb& verb : verbs_) {
    if (verb.name == name) return &verb;
  }
  return nullptr;
}

const Option* CommandLine::FindOption(const Verb* verb, const std::string& name) const {
  // A name matches either the long name or the alias. The tool's options are searched first, so a
  // verb option spelled like a tool option is never found.
  const auto match = [&name](const Option& o) { return o.name == name || o.alias == name; };
  for (const Option& o : options_) {
    if (match(o)) return &o;
  }
  if (verb != nullptr) {
    for (const Option& o : verb->options) {
      if (match(o)) return &o;
    }
  }
  return nullptr;
}

std::string CommandLine::UsageLine(const Verb* verb) const {
  std::string line = "usage: " + tool_ + (options_.empty() ? "" : " [OPTIONS]");
  if (verb == nullptr) return line + " COMMAND [ARGUMENTS]";
  line += " " + verb->name;
  if (!verb->synopsis.empty()) line += " " + verb->synopsis;
  return line;
}

int CommandLine::UsageError(const Verb* verb, const std::string& message) const {
  const std::string who = verb == nullptr ? tool_ : tool_ + " " + verb->name;
  // Without a verb the hint points at 'TOOL --help'; with one it points at 'TOOL help VERB', which
  // Run answers with PrintVerbHelp.
  const std::string help = verb == nullptr ? tool_ + " --help" : tool_ + " help " + verb->name;
  std::fprintf(stderr, "%s: %s\n%s (see '%s')\n", who.c_str(), OneLine(message).c_str(),
               UsageLine(verb).c_str(), help.c_str());
  return kExitUsage;
}

int CommandLine::Failure(const Verb* verb, const std::string& message) const {
  const std::string who = verb == nullptr ? tool_ : tool_ + " " + verb->name;
  std::fprintf(stderr, "%s: %s\n", who.c_str(), OneLine(message).c_str());
  return kExitFailed;
}

void CommandLine::PrintHelp() const {
  std::printf("%s\n\n%s\n\ncommands:\n", UsageLine(nullptr).c_str(), about_.c_str());
  for (const Verb& verb : verbs_) {
    const std::string head = verb.name + (verb.synopsis.empty() ? "" : " " + verb.synopsis);
    std::printf("  %s\n      %s\n", head.c_str(), verb.summary.c_str());
  }
  std::printf("\noptions:\n");
  PrintOptions(options_);
  // The help option is not in options_ because Run catches it with IsHelp before TakeOption, so it
  // is listed here by hand.
  PrintEntry("-h, --help", "this help; '" + tool_ + " help COMMAND' or\n'" + tool_ +
                               " COMMAND --help' for one command");
  if (!notes_.empty()) std::printf("\n%s\n", notes_.c_str());
  std::fflush(stdout);
}

void CommandLine::PrintVerbHelp(const Verb& verb) const {
  // A verb that gives no details shows its summary instead.
  std::printf("%s\n\n%s\n", UsageLine(&verb).c_str(),
              verb.details.empty() ? verb.summary.c_str() : verb.details.c_str());
  if (!verb.options.empty()) {
    std::printf("\noptions:\n");
    PrintOptions(verb.options);
  }
  if (!options_.empty()) {
    std::printf("\n%s options:\n", tool_.c_str());
    PrintOptions(options_);
  }
  if (!notes_.empty()) std::printf("\n%s\n", notes_.c_str());
  std::fflush(stdout);
}

bool CommandLine::TakeOption(const Verb* verb, const std::vector<std::string>& words,
                             std::size_t* at, Options* options, int* status) const {
  std::string name = words[*at];
  std::string value;
  const std::size_t eq = name.find('=');
  // Only a word starting with "--" splits at '='. "-x=1" stays a whole name, and FindOption
  // reports it unknown unless such a name exists.
  const bool inlineValue = name.rfind("--", 0) == 0 && eq != std::string::npos;
  if (inlineValue) {
    value = name.substr(eq + 1);
    name.resize(eq);
  }
  const Option* option = FindOption(verb, name);
  std::string problem;
  // The checks run in order and the first problem wins: an unknown name, a missing next word, a
  // value given to a flag, an empty value where mayBeEmpty is false, then a non-repeatable option
  // already taken. The duplicate test compares long names, so "-v -v" and "-v --verbose" both
  // count as given twice.
  if (option == nullptr) {
    problem = "unknown option " + name;
  } else if (!option->value.empty() && !inlineValue && *at + 1 >= words.size()) {
    problem = "option " + name + " needs a value (" + option->value + ")";
  } else if (option->value.empty() && inlineValue) {
    problem = "option " + name + " takes no value";
  } else if (!option->value.empty() && !option->mayBeEmpty &&
             (inlineValue ? value : words[*at + 1]).empty()) {
    problem = "option " + name + " needs a value (" + option->value + "), not an empty one";
  } else {
    for (const auto& [seen, unused] : *options) {
      if (seen == option->name && !option->repeatable) {
        problem = "option " + option->name + " given twice";
      }
    }
  }
  if (!problem.empty()) {
    *status = UsageError(verb, problem);
    return false;
  }
  // Advancing *at makes the caller's loop skip the value word. With "--name VALUE" the next word
  // is taken even when it looks like an option, as in "--socket -x".
  if (!option->value.empty() && !inlineValue) value = words[++*at];
  // The pair is stored under the long name, so VerbCall lookups use "--verbose" even when "-v" was
  // typed.
  options->emplace_back(option->name, value);
  return true;
}

int CommandLine::Run(int argc, char** argv) const {
  // argv[0], the program path, is dropped.
  const std::vector<std::string> words(argv + 1, argv + argc);
  // The tool's options before the verb, then the verb.
  Options given;
  int status = kExitOk;
  std::size_t i = 0;
  // Words before the verb name are matched against the tool's options only (verb is null), so a
  // verb's option placed before the verb is unknown.
  for (; i < words.size() && LooksLikeOption(words[i]); ++i) {
    if (IsHelp(words[i])) {
      PrintHelp();
      return kExitOk;
    }
    if (!TakeOption(nullptr, words, &i, &given, &status)) return status;
  }
  if (i >= words.size()) return UsageError(nullptr, "no command given");
  const std::string& name = words[i];
  const std::vector<std::string> rest(words.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                      words.end());
  // help is handled before Find, so it needs no entry in the verb table. An unknown first name is
  // reported before the check on the number of words.
  if (name == "help") {
    if (rest.empty()) {
      PrintHelp();
      return kExitOk;
    }
    const Verb* verb = Find(rest[0]);
    if (verb == nullptr) return UsageError(nullptr, "unknown command '" + rest[0] + "'");
    if (rest.size() > 1) return UsageError(nullptr, "help takes one command");
    PrintVerbHelp(*verb);
    return kExitOk;
  }
  const Verb* verb = Find(name);
  if (verb == nullptr) return UsageError(nullptr, "unknown command '" + name + "'");
  // A help word anywhere among the verb's words wins over everything else, even an unknown option,
  // but a help word after "--" is an argument.
  for (const std::string& word : rest) {
    if (word == "--") break;
    if (IsHelp(word)) {
      PrintVerbHelp(*verb);
      return kExitOk;
    }
  }

  VerbCall call;
  call.tool_ = this;
  call.verb_ = verb;
  bool optionsEnd = false;
  // Options and arguments may interleave. After the first "--" every word is an argument,
  // including any later "--".
  for (std::size_t at = 0; at < rest.size(); ++at) {
    if (!optionsEnd && rest[at] == "--") {
      optionsEnd = true;
    } else if (optionsEnd || !LooksLikeOption(rest[at])) {
      call.args_.push_back(rest[at]);
    } else if (!TakeOption(verb, rest, &at, &given, &status)) {
      return status;
    }
  }
  call.options_ = std::move(given);
  // Only the verb's options can be required; the tool's own table is not checked here.
  for (const Option& o : verb->options) {
    if (o.required && !call.Has(o.name)) {
      return UsageError(verb, "missing option " + o.name + (o.value.empty() ? "" : " " + o.value));
    }
  }
  if (call.args_.size() < verb->minArgs) return UsageError(verb, "missing arguments");
  if (call.args_.size() > verb->maxArgs) {
    // The message names the first word past maxArgs.
    return UsageError(verb, "unexpected argument '" + call.args_[verb->maxArgs] + "'");
  }
  // Conditions run after all parsing, so a bad command line is reported before a problem of the
  // environment, and help, which returned earlier, never meets them.
  for (const auto& condition : conditions_) {
    std::string problem;
    if (!condition(&problem)) return UsageError(verb, problem);
  }
  return verb->run(call);
}

bool ParseNumber(const std::string& what, const std::string& text, long long min, long long max,
                 long long* out, std::string* error) {
  // digits is the index where the digits must start: 1 skips a leading '-', but only when min is
  // negative and the text is more than the sign. The cap of 18 digits keeps stoll within long
  // long. With min 1, "-3" fails the digit check, not the range check, and "" fails the length
  // test.
  std::size_t digits = text.size() > 1 && text[0] == '-' && min < 0 ? 1 : 0;
  bool ok = digits < text.size() && text.size() - digits <= 18;
  for (std::size_t i = digits; ok && i < text.size(); ++i)
    ok = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
  long long value = 0;
  if (ok) {
    // Only plain decimal digits of bounded length reach stoll, so it cannot throw.
    value = std::stoll(text);
    ok = value >= min && value <= max;
  }
  if (!ok) {
    *error = what + " '" + text + "' is not a whole number from " + std::to_string(min) + " to " +
             std::to_string(max);
    return false;
  }
  *out = value;
  return true;
}

bool ParseChoice(const std::string& what, const std::string& text,
                 const std::vector<std::string>& valid, std::string* error) {
  for (const std::string& name : valid) {
    if (name == text) return true;
  }
  *error = "unknown " + what + " '" + text + "' (valid: " + common::JoinStrings(valid, ", ") + ")";
  return false;
}

bool TimeScaleValid(std::string* problem) {
  double scale = 1;
  if (common::TimeScaleFromEnvironment(&scale)) return true;
  *problem = std::string("CORVKEST_TIME_SCALE '") + std::getenv("CORVKEST_TIME_SCALE") +
             "' is not a positive number (unset it for real time, or give the services' value)";
  return false;
}

bool ParseOnOff(const std::string& what, const std::string& text, bool* on, std::string* error) {
  // ParseChoice fills the error, so it reads "unknown WHAT 'x' (valid: on, off)".
  if (!ParseChoice(what, text, {"on", "off"}, error)) return false;
  *on = text == "on";
  return true;
}

}  // namespace corvkest::tools
