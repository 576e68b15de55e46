/*
 * Runs two operator commands, one that checks a knowledge file and one that shows how a table
 * handles a single message. RunKnowledgeCommand picks the handler by args[0]; each handler loads a
 * table and returns its text and exit status in a CommandResult instead of printing. Statuses
 * follow one scheme: 0 for success, 1 when the table fails to load, 2 for bad arguments. The
 * explain path feeds one classification result to both the handoff decision and the reply, then
 * prints each stage in that order.
 */
#include "internal/app/knowledge_tools.h"

#include <charconv>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/domain/intent/intent.h"
#include "internal/knowledge/fold.h"
#include "internal/knowledge/load.h"
#include "internal/knowledge/table.h"
#include "internal/service/handoff/handoff.h"
#include "internal/service/intent/intent.h"
#include "internal/service/reply/reply.h"

namespace tolvane::app {
namespace {

constexpr std::string_view kCheck = "check-knowledge";
constexpr std::string_view kExplain = "explain-intent";
constexpr std::string_view kExplainUsage =
    "usage: tolvane explain-intent [--knowledge FILE] [--turn N] TEXT\n";

// Uses to_chars without a precision, which gives the shortest text that reads back to the same
// double, so 0.92 prints as "0.92" and 0.5 as "0.5" whatever the locale. That form fits well
// within 32 bytes.
std::string number(double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : "?";
}

std::string yesNo(bool v) { return v ? "yes" : "no"; }

// Text in double quotes, with quotes, backslashes and control bytes escaped,
// so that white space at the ends shows.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the < 0x20 test. The
    // cast keeps UTF-8 text such as Chinese unescaped.
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      // Two hex digits, high half first: a newline (0x0A) becomes \x0a.
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

CommandResult check(const std::vector<std::string>& args) {
  // args still holds the command name at index 0, so one file argument means a size of 2.
  if (args.size() != 2) return {2, "", "usage: tolvane check-knowledge FILE\n"};
  auto loaded = knowledge::LoadFile(args[1]);
  if (!loaded) return {1, "", loaded.error().Text() + "\n"};
  // A reference into what `loaded` holds, so `loaded` has to outlive every use of t.
  const knowledge::Table& t = **loaded;
  return {0,
          args[1] + ": version " + quoted(t.Version()) + ", " + std::to_string(t.Rules().size()) +
              " rules, " + std::to_string(t.AnswerCount()) + " answers\n",
          ""};
}

CommandResult explain(const std::vector<std::string>& args) {
  std::string file;
  int64_t turn = 1;
  std::string text;
  bool have_text = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Options count only before the first word of text and only with a value after them. Once
    // have_text is set, a later "--turn" is taken as part of the message.
    if ((a == "--knowledge" || a == "--turn") && i + 1 < args.size() && !have_text) {
      const std::string& v = args[++i];
      if (a == "--knowledge") {
        file = v;
        continue;
      }
      const char* end = v.data() + v.size();
      // The empty test is needed because from_chars on "" stops at end and leaves turn at 1, which
      // would pass. "2x" stops at the x, short of end, and is refused; "0" and "-1" parse in full
      // but fail turn < 1.
      if (v.empty() || std::from_chars(v.data(), end, turn).ptr != end || turn < 1) {
        return {2, "", "explain-intent: --turn takes a whole number from 1, not " + v + "\n"};
      }
      continue;
    }
    // The words after the options make the text.
    if (have_text) text += ' ';
    text += a;
    have_text = true;
  }
  // Tests the flag rather than text.empty(), so an explicit empty argument "" still counts as a
  // message.
  if (!have_text) return {2, "", std::string(kExplainUsage)};

  auto loaded = knowledge::LoadConfigured(file);
  if (!loaded) return {1, "", loaded.error().Text() + "\n"};
  const knowledge::Table& t = **loaded;

  knowledge::Match match;
  // Besides returning the intent, Classify fills `match`, which the report needs to name the rule
  // and keyword.
  const domain::intent::Result intent = service::intent::Classify(t, text, &match);
  const service::handoff::Decision decision = service::handoff::Decide(t.Handoff(), &intent, turn);
  const std::string_view answer = service::reply::Generate(t, &intent);

  std::string out;
  out += "knowledge: " + (file.empty() ? std::string("built-in") : file) + ", version " +
         quoted(t.Version()) + "\n";
  // Shows the prepared form of the text, so the operator can compare it with the keywords.
  out += "text: " + quoted(knowledge::Prepare(text, true)) + " (trimmed, lower-cased)\n";
  if (match.Found()) {
    // match.Rule and match.Keyword are used as indexes only after Found() is true. The index
    // counts from 0 and the printed number from 1, so index 3 of 6 reads "rule 4 of 6".
    const knowledge::Rule& rule = t.Rules()[match.Rule];
    out += "rule " + std::to_string(match.Rule + 1) + " of " + std::to_string(t.Rules().size()) +
           ": " + rule.Intent + ", keyword " + quoted(rule.Keywords[match.Keyword]) + "\n";
  } else {
    out += "rule: none of " + std::to_string(t.Rules().size()) + " matched: fallback\n";
  }
  out += "intent: " + intent.Intent + ", confidence " + number(intent.Confidence) +
         ", needs human " + yesNo(intent.NeedsHuman) + ", sensitive " + yesNo(intent.Sensitive) +
         "\n";
  out += "handoff at turn " + std::to_string(turn) + ": " + yesNo(decision.ShouldHandoff);
  if (decision.ShouldHandoff) out += ", reason " + decision.Reason;
  out += ", priority " + decision.Priority + "\n";
  // The answer is generated in either case; on a handoff the table's handoff text is the reply,
  // and the answer is shown as the one it replaced.
  if (decision.ShouldHandoff) {
    out += "reply: " + t.HandoffReply() + "\n";
    out += "(answer replaced by the handoff text: " + std::string(answer) + ")\n";
  } else {
    out += "reply: " + std::string(answer) + "\n";
  }
  return {0, std::move(out), ""};
}

}  // namespace

// A command added here also needs a branch in RunKnowledgeCommand, or it ends there as unknown
// with status 2.
bool IsKnowledgeCommand(std::string_view name) { return name == kCheck || name == kExplain; }

CommandResult RunKnowledgeCommand(const std::vector<std::string>& args) {
  if (args.empty()) return {2, "", "no command\n"};
  if (args[0] == kCheck) return check(args);
  if (args[0] == kExplain) return explain(args);
  return {2, "", "unknown command " + args[0] + "\n"};
}

}  // namespace tolvane::app
