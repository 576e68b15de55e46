// The operator's commands for a knowledge file, run from the service's binary
// without starting the service: check-knowledge FILE checks a file as the
// start would, explain-intent shows what a table makes of one message.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvane::app {

// What a command prints and its exit status.
struct CommandResult {
  int Status = 0;
  std::string Out;  // standard output
  std::string Err;  // standard error
};

// True when `name` is one of the commands below.
bool IsKnowledgeCommand(std::string_view name);

// Runs the command `args[0]` with the arguments after it:
//   check-knowledge FILE
//     "FILE: version V, R rules, A answers" and status 0, or the error the
//     start would log and status 1.
//   explain-intent [--knowledge FILE] [--turn N] TEXT...
//     (the words after the options, joined by spaces, make the text) the table (built-in without
//     --knowledge), the prepared text, the rule and keyword that matched, the intent with its
//     confidence and flags, the handoff decision at turn N (default 1) and the reply; status 0, or
//     1 for a bad file, 2 for bad arguments.
CommandResult RunKnowledgeCommand(const std::vector<std::string>& args);

}  // namespace tolvane::app
