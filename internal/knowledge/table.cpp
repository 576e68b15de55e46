/*
 * Turns a draft of rules, answers, policy figures and texts into an immutable table, or into the
 * first fault found in it. Table::Make runs Check, passes copies of the keywords through Prepare,
 * loads them into KeywordSets and only then calls the private constructor, so a Table in hand has
 * met the rules Check enforces. FirstMatch then finds the rule for a message and Answer the text
 * for an intent. BuiltIn takes the same path with a draft written in code.
 */
#include "internal/knowledge/table.h"

#include <charconv>
#include <set>
#include <string>
#include <utility>

#include "internal/domain/intent/intent.h"
#include "internal/domain/text/utf8.h"
#include "internal/knowledge/field_name.h"
#include "internal/knowledge/fold.h"

namespace tolvane::knowledge {
namespace {

namespace di = domain::intent;
using detail::Indexed;

// The shortest text that reads back as `v`.
std::string number(double v) {
  // The shortest form of a double needs at most 24 characters, so 32 are enough. to_chars adds no
  // terminator, hence the cut at `end`.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "?";
  return std::string(buf, end);
}

std::optional<Fault> checkText(std::string field, const std::string& text) {
  if (domain::text::IsValidUtf8(text)) return std::nullopt;
  return Fault{std::move(field), "not valid UTF-8"};
}

// Both ends are allowed: 0 and 1 pass, while 1.5 gives "must be a number from 0 to 1, not 1.5".
std::optional<Fault> checkConfidence(std::string field, double v) {
  // NaN fails both comparisons.
  if (v >= 0 && v <= 1) return std::nullopt;
  return Fault{std::move(field), "must be a number from 0 to 1, not " + number(v)};
}

// Case matters, so "p1" is refused. The value has not been through checkText, hence ToValidUtf8
// before it is quoted.
std::optional<Fault> checkPriority(std::string field, const std::string& p) {
  if (p == "P0" || p == "P1" || p == "P2" || p == "P3") return std::nullopt;
  return Fault{std::move(field),
               "must be one of P0, P1, P2, P3, not \"" + domain::text::ToValidUtf8(p) + "\""};
}

}  // namespace

std::optional<Fault> Check(const Draft& draft) {
  if (auto f = checkText("version", draft.Version)) return f;
  // Holds views into the draft's own strings, which stay put because the draft is const here.
  std::set<std::string_view> names;
  for (size_t i = 0; i < draft.Rules.size(); ++i) {
    const Rule& rule = draft.Rules[i];
    const std::string at = Indexed("intents", i);
    if (rule.Intent.empty()) return Fault{at + ".name", "empty intent name"};
    if (auto f = checkText(at + ".name", rule.Intent)) return f;
    if (!names.insert(rule.Intent).second) {
      return Fault{at + ".name", "intent \"" + rule.Intent + "\" is named twice"};
    }
    for (size_t k = 0; k < rule.Keywords.size(); ++k) {
      const std::string field = Indexed(at + ".keywords", k);
      if (rule.Keywords[k].empty()) return Fault{field, "empty keyword"};
      if (auto f = checkText(field, rule.Keywords[k])) return f;
    }
    if (auto f = checkConfidence(at + ".confidence", rule.Confidence)) return f;
  }
  if (draft.FallbackIntent.empty()) return Fault{"fallback.intent", "empty intent name"};
  if (auto f = checkText("fallback.intent", draft.FallbackIntent)) return f;
  // Comparing the fallback with the finished set of rule names keeps the list from IntentNames
  // free of repeats.
  if (names.contains(draft.FallbackIntent)) {
    return Fault{"fallback.intent", "intent \"" + draft.FallbackIntent + "\" is named twice"};
  }
  if (auto f = checkConfidence("fallback.confidence", draft.FallbackConfidence)) return f;
  if (auto f = checkText("fallback.answer", draft.FallbackAnswer)) return f;
  std::set<std::string_view> answered;
  for (const auto& [intent, answer] : draft.Answers) {
    // The field path is built before the intent is checked, so invalid bytes are replaced here.
    const std::string field = "answers." + domain::text::ToValidUtf8(intent);
    if (intent.empty()) return Fault{field, "empty intent name"};
    if (auto f = checkText(field, intent)) return f;
    if (intent == draft.FallbackIntent) {
      return Fault{field, "the fallback intent's answer is fallback.answer"};
    }
    // The constructor's emplace would keep the first of two answers and silently drop the second,
    // so a repeat has to stop here.
    if (!answered.insert(intent).second) return Fault{field, "answered twice"};
    if (auto f = checkText(field, answer)) return f;
  }
  const Policy& p = draft.Handoff;
  if (p.LowConfidenceMinTurns < 0) {
    return Fault{"handoff.low_confidence.min_turns",
                 "must not be negative, not " + std::to_string(p.LowConfidenceMinTurns)};
  }
  if (auto f = checkConfidence("handoff.low_confidence.below", p.LowConfidenceThreshold)) return f;
  if (auto f = checkPriority("handoff.priorities.needs_human", p.HumanPriority)) return f;
  if (auto f = checkPriority("handoff.priorities.low_confidence", p.LowConfidencePriority)) {
    return f;
  }
  if (auto f = checkPriority("handoff.priorities.none", p.NoHandoffPriority)) return f;
  if (auto f = checkText("texts.handoff", draft.HandoffReply)) return f;
  if (auto f = checkText("texts.duplicate", draft.DuplicateReply)) return f;
  return std::nullopt;
}

KeywordSets::KeywordSets(const std::vector<std::vector<std::string>>& sets) {
  for (const auto& keywords : sets) {
    // A set is added even when it has no usable keyword, so positions in sets_ equal the caller's.
    // The stored index is the original one: {"", "人工"} keeps only the pair (1, "人工").
    auto& kept = sets_.emplace_back();
    for (size_t k = 0; k < keywords.size(); ++k) {
      // find locates an empty string in any text, so an empty keyword would make its set match
      // everything.
      if (!keywords[k].empty()) kept.emplace_back(k, keywords[k]);
    }
  }
}

// Set order decides, not position in the text. With the built-in rules "quota refund" misses "退款",
// hits "refund" and returns {0, 1}; quota, set 3, is not reached.
Match KeywordSets::FirstMatch(std::string_view text) const {
  for (size_t set = 0; set < sets_.size(); ++set) {
    for (const auto& [index, keyword] : sets_[set]) {
      if (text.find(keyword) != std::string_view::npos) return Match{set, index};
    }
  }
  return Match{};
}

std::expected<std::shared_ptr<const Table>, Fault> Table::Make(Draft draft) {
  if (auto fault = Check(draft)) return std::unexpected(std::move(*fault));
  // One entry per rule, in rule order, so Match.Rule indexes Rules() directly. These are copies;
  // the draft keeps the keywords as written.
  std::vector<std::vector<std::string>> prepared;
  prepared.reserve(draft.Rules.size());
  for (const Rule& rule : draft.Rules) {
    auto& keywords = prepared.emplace_back();
    for (const std::string& keyword : rule.Keywords) keywords.push_back(Prepare(keyword, false));
  }
  KeywordSets sets(prepared);
  // make_shared cannot reach the private constructor, hence the plain new.
  return std::shared_ptr<const Table>(new Table(std::move(draft), std::move(sets)));
}

Table::Table(Draft draft, KeywordSets keywords)
    : draft_(std::move(draft)), keywords_(std::move(keywords)) {
  // The parameter has been moved from by now, so the loop reads draft_. The map's values are views
  // into draft_.Answers, whose strings must therefore stay unchanged for the table's life.
  answers_.reserve(draft_.Answers.size());
  for (const auto& [intent, answer] : draft_.Answers) answers_.emplace(intent, answer);
}

std::vector<std::string> Table::IntentNames() const {
  std::vector<std::string> names;
  names.reserve(draft_.Rules.size() + 1);
  for (const Rule& rule : draft_.Rules) names.push_back(rule.Intent);
  names.push_back(draft_.FallbackIntent);
  return names;
}

std::string_view Table::Answer(std::string_view intent) const {
  // The transparent hash lets find take the view without building a string. The fallback intent
  // has no entry, since Check refuses one, and gets its answer through the miss.
  if (auto it = answers_.find(intent); it != answers_.end()) return it->second;
  return draft_.FallbackAnswer;
}

Draft BuiltInDraft() {
  Draft s;
  s.Version = "built-in";
  // Order is priority: a message with both "人工" and "quota" goes to the handoff rule, which stands
  // earlier.
  s.Rules = {
      {std::string(di::kRefund), {"退款", "refund"}, 0.99, true, true},
      {std::string(di::kSecurity), {"泄露", "安全", "被盗", "攻击"}, 0.99, true, true},
      {std::string(di::kHandoff), {"人工", "客服", "human"}, 0.98, true, false},
      {std::string(di::kQuota), {"额度", "配额", "quota"}, 0.92, false, false},
      {std::string(di::kToken), {"token", "消耗", "用量"}, 0.91, false, false},
      {std::string(di::kError), {"报错", "错误", "error", "异常"}, 0.88, false, false},
  };
  s.FallbackIntent = di::kGeneral;
  s.FallbackConfidence = 0.65;
  s.Answers = {
      {std::string(di::kQuota),
       "当前版本暂未接入实时配额查询，建议先在控制台查看配额页；如需人工协助请回复人工客服。"},
      {std::string(di::kToken),
       "当前版本暂未接入实时 Token 统计，建议先查看控制台用量页；如需人工协助请回复人工客服。"},
      {std::string(di::kError),
       "若您遇到错误，请提供报错时间、请求 ID 和复现步骤，我们会优先协助排查。"},
  };
  s.FallbackAnswer =
      "已收到您的问题。当前系统可处理常见 FAQ；若问题复杂或涉及账户安全，会自动转人工。";
  s.Handoff.LowConfidenceMinTurns = 5;
  s.Handoff.LowConfidenceThreshold = 0.6;
  s.Handoff.HumanPriority = "P1";
  s.Handoff.LowConfidencePriority = "P2";
  s.Handoff.NoHandoffPriority = "P3";
  s.HandoffReply = "已为您转人工客服，请稍候，我们会尽快处理。";
  s.DuplicateReply = "duplicate message ignored";
  return s;
}

const std::shared_ptr<const Table>& BuiltIn() {
  // Built on the first call, once even under concurrent callers; later calls return the same
  // pointer.
  static const std::shared_ptr<const Table> kTable = [] {
    auto made = Table::Make(BuiltInDraft());
    // The built-in draft passes its own checks (a test holds it to that).
    return made ? std::move(*made) : nullptr;
  }();
  return kTable;
}

}  // namespace tolvane::knowledge
