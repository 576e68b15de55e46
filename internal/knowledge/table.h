// The knowledge table: everything the assistant says and decides by, as data.
// The ordered intent rules with their keywords (prepared for the search once,
// when the table is made), the fallback intent, the canned answers, the handoff
// policy's figures and the texts the dialog pipeline sends on a handoff and on
// a duplicate. A table never changes once made; a new file makes a new table.
// BuiltIn() is the table the service has always had.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolvane::knowledge {

// One keyword rule: its keywords, in test order, as written.
struct Rule {
  std::string Intent;
  std::vector<std::string> Keywords;
  double Confidence = 0;
  bool NeedsHuman = false;
  bool Sensitive = false;
};

// The handoff policy's figures. From `LowConfidenceMinTurns` turns on, a
// confidence strictly below `LowConfidenceThreshold` hands off.
struct Policy {
  int64_t LowConfidenceMinTurns = 0;
  double LowConfidenceThreshold = 0;
  std::string HumanPriority;          // an intent that needs a human or is sensitive
  std::string LowConfidencePriority;  // too unsure for too long
  std::string NoHandoffPriority;      // no handoff
};

// What a table is made of, before it is checked.
struct Draft {
  std::string Version;  // free text, logged
  std::vector<Rule> Rules;
  std::string FallbackIntent;
  double FallbackConfidence = 0;
  // The answer of each intent that has its own, in the order given.
  std::vector<std::pair<std::string, std::string>> Answers;
  std::string FallbackAnswer;  // every other intent's
  Policy Handoff;
  std::string HandoffReply;
  std::string DuplicateReply;
};

// Why a draft cannot make a table: the field, named as in the file
// ("intents[2].keywords[0]", "answers.quota"), and what is wrong with it.
struct Fault {
  std::string Field;
  std::string What;
  // "<field>: <what is wrong>".
  std::string Text() const { return Field + ": " + What; }
};

// The first fault of `draft` in field order, or none: an empty intent name or
// keyword, an intent named twice (the fallback included), a confidence or
// threshold that is not a number from 0 to 1, a negative turn count, a
// priority other than P0 to P3, an answer for the fallback intent or for an
// intent twice, text that is not valid UTF-8.
std::optional<Fault> Check(const Draft& draft);

// Where a keyword search hit: the rule, in order, and its keyword.
struct Match {
  static constexpr size_t npos = static_cast<size_t>(-1);
  size_t Rule = npos;
  size_t Keyword = npos;
  bool Found() const { return Rule != npos; }
};

// Ordered sets of keywords, searched set by set, one keyword at a time.
class KeywordSets {
 public:
  // Keywords are matched byte for byte as given; empty ones never match.
  explicit KeywordSets(const std::vector<std::vector<std::string>>& sets);

  // The first set, in order, one of whose keywords occurs in `text` as a
  // byte-wise substring, and the first of its keywords that does; not found
  // when none does. Keyword indexes count the empty keywords too.
  Match FirstMatch(std::string_view text) const;

 private:
  // The keywords of each set with their index in the set, empty ones left out.
  std::vector<std::vector<std::pair<size_t, std::string>>> sets_;
};

class Table final {
 public:
  // Checks `draft` (Check) and makes the table, its keywords prepared for the
  // search. Fails with the first fault Check finds.
  static std::expected<std::shared_ptr<const Table>, Fault> Make(Draft draft);

  // Answers refer into the table's own draft.
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  const std::string& Version() const { return draft_.Version; }
  const std::vector<Rule>& Rules() const { return draft_.Rules; }
  const std::string& FallbackIntent() const { return draft_.FallbackIntent; }
  double FallbackConfidence() const { return draft_.FallbackConfidence; }
  const Policy& Handoff() const { return draft_.Handoff; }
  const std::string& HandoffReply() const { return draft_.HandoffReply; }
  const std::string& DuplicateReply() const { return draft_.DuplicateReply; }
  const std::string& FallbackAnswer() const { return draft_.FallbackAnswer; }
  // The answers, the fallback's included.
  size_t AnswerCount() const { return draft_.Answers.size() + 1; }
  // Every intent the table can name: the rules' in order, then the fallback.
  std::vector<std::string> IntentNames() const;

  // The first rule whose keyword, lower-cased, occurs in `prepared` (a
  // message already trimmed and lower-cased), and that keyword.
  Match FirstMatch(std::string_view prepared) const { return keywords_.FirstMatch(prepared); }

  // The answer of `intent` (compared exactly), else the fallback answer. The
  // view lives as long as the table.
  std::string_view Answer(std::string_view intent) const;

 private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  Table(Draft draft, KeywordSets keywords);

  Draft draft_;
  KeywordSets keywords_;
  std::unordered_map<std::string, std::string_view, NameHash, std::equal_to<>> answers_;
};

// The table the service has without a knowledge file.
const std::shared_ptr<const Table>& BuiltIn();
// The draft BuiltIn() is made of.
Draft BuiltInDraft();

}  // namespace tolvane::knowledge
