#pragma once

// A table of command lines run on a built tool: each with the exit status it must end with and
// words its output must hold, checked the way our tools promise to answer a person.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace corvkest::testing {

struct CommandCase {
  std::vector<std::string> args;
  int status;
  std::vector<std::string> words;  // on standard output for status 0, else on standard error
};

// Runs prefix + args of each case with env added. Status 0 must print to standard output; any
// other prints nothing there and one line on standard error saying why, followed for a usage
// error (2) by the usage hint "usage: <tool> ...".
inline void ExpectCommandCases(const std::vector<std::string>& prefix,
                               const std::vector<std::string>& env,
                               const std::vector<CommandCase>& cases) {
  const std::string tool = prefix.front().substr(prefix.front().rfind('/') + 1);
  for (const CommandCase& c : cases) {
    std::vector<std::string> args = prefix;
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string shown = tool;
    for (const std::string& a : c.args)
      shown += " " + a;
    const ProgramResult r = RunProgram(args, env);
    EXPECT_EQ(r.status, c.status) << shown << "\n" << r.out << r.err;
    const std::string& text = c.status == 0 ? r.out : r.err;
    for (const std::string& word : c.words)
      EXPECT_NE(text.find(word), std::string::npos) << shown << ": no '" << word << "' in\n"
                                                    << text;
    if (c.status == 0) continue;
    EXPECT_EQ(r.out, "") << shown;
    const auto lines = std::count(r.err.begin(), r.err.end(), '\n');
    EXPECT_EQ(lines, c.status == 2 ? 2 : 1) << shown << "\n" << r.err;
    if (c.status == 2) {
      EXPECT_NE(r.err.find("usage: " + tool), std::string::npos) << shown << "\n" << r.err;
    }
  }
}

}  // namespace corvkest::testing
