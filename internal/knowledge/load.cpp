/*
 * Turns the bytes of a YAML knowledge file into a Table, or into an error text that names the file
 * and, where it is known, the line. LoadFile reads the whole file and hands it to Parse, which
 * checks the encoding, lets yaml-cpp build the node tree, has Reader copy the nodes into a Draft,
 * and passes the Draft to Table::Make. Reader stops at the first field it cannot use. It also
 * remembers the line of each field it meets, so it must outlive the call to Make, whose faults
 * carry a field name but no line.
 */
#include "internal/knowledge/load.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/domain/text/utf8.h"
#include "internal/knowledge/field_name.h"

namespace tolvane::knowledge {
namespace {

using detail::Indexed;

// A field whose value cannot be used, with the line it is on.
struct Problem {
  // 0 stands for no known line; located() then leaves the line out of the message.
  int line = 0;
  std::string field;
  std::string what;
};

// The 1-based line of `node`, or 0 when it has none.
int lineOf(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  return mark.line >= 0 ? mark.line + 1 : 0;
}

// The root's path is empty, so its keys stand alone: "" and "version" give "version", while
// "fallback" and "intent" give "fallback.intent". The literals passed in Read must be spelled the
// same way.
std::string join(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return std::string(path) + "." + std::string(key);
}

// Reads the file's nodes into a Draft, noting the line of every field, so that
// a fault Check finds later can be told with its line.
class Reader {
 public:
  // Returns the first problem found, or none once the whole draft is filled. On a problem the
  // draft is left partly filled and must not be used.
  std::optional<Problem> Read(const YAML::Node& root, Draft& draft) {
    std::map<std::string, YAML::Node> top;
    if (auto p = fields(root, "", {"version", "intents", "fallback", "answers", "handoff", "texts"},
                        top)) {
      return p;
    }
    // fields() has made sure that each listed key is present, so the lookups by operator[] here
    // and below find an entry and never add an empty one.
    if (auto p = text(top["version"], "version", draft.Version)) return p;
    if (auto p = rules(top["intents"], draft.Rules)) return p;

    std::map<std::string, YAML::Node> fallback;
    if (auto p =
            fields(top["fallback"], "fallback", {"intent", "confidence", "answer"}, fallback)) {
      return p;
    }
    if (auto p = text(fallback["intent"], "fallback.intent", draft.FallbackIntent)) return p;
    if (auto p = number(fallback["confidence"], "fallback.confidence", draft.FallbackConfidence)) {
      return p;
    }
    if (auto p = text(fallback["answer"], "fallback.answer", draft.FallbackAnswer)) return p;

    if (auto p = answers(top["answers"], draft.Answers)) return p;

    std::map<std::string, YAML::Node> handoff;
    if (auto p = fields(top["handoff"], "handoff", {"low_confidence", "priorities"}, handoff)) {
      return p;
    }
    std::map<std::string, YAML::Node> low;
    if (auto p = fields(handoff["low_confidence"], "handoff.low_confidence", {"min_turns", "below"},
                        low)) {
      return p;
    }
    if (auto p = number(low["min_turns"], "handoff.low_confidence.min_turns",
                        draft.Handoff.LowConfidenceMinTurns)) {
      return p;
    }
    if (auto p = number(low["below"], "handoff.low_confidence.below",
                        draft.Handoff.LowConfidenceThreshold)) {
      return p;
    }
    std::map<std::string, YAML::Node> priorities;
    if (auto p = fields(handoff["priorities"], "handoff.priorities",
                        {"needs_human", "low_confidence", "none"}, priorities)) {
      return p;
    }
    if (auto p = text(priorities["needs_human"], "handoff.priorities.needs_human",
                      draft.Handoff.HumanPriority)) {
      return p;
    }
    if (auto p = text(priorities["low_confidence"], "handoff.priorities.low_confidence",
                      draft.Handoff.LowConfidencePriority)) {
      return p;
    }
    if (auto p =
            text(priorities["none"], "handoff.priorities.none", draft.Handoff.NoHandoffPriority)) {
      return p;
    }

    std::map<std::string, YAML::Node> texts;
    if (auto p = fields(top["texts"], "texts", {"handoff", "duplicate"}, texts)) return p;
    if (auto p = text(texts["handoff"], "texts.handoff", draft.HandoffReply)) return p;
    if (auto p = text(texts["duplicate"], "texts.duplicate", draft.DuplicateReply)) return p;
    return std::nullopt;
  }

  // The line of a field read, or 0.
  int LineOf(const std::string& field) const {
    // The match is on the exact spelling, so a fault is placed only when its field name equals the
    // one noted while reading; otherwise the message goes out without a line.
    auto it = lines_.find(field);
    return it == lines_.end() ? 0 : it->second;
  }

 private:
  // The entries of the mapping `node`, which must hold exactly `keys`.
  std::optional<Problem> fields(const YAML::Node& node, const std::string& path,
                                std::initializer_list<std::string_view> keys,
                                std::map<std::string, YAML::Node>& out) {
    // An empty file parses to a null node, which is no mapping, and is refused here as "the file".
    if (!node.IsMap()) {
      return Problem{lineOf(node), path.empty() ? "the file" : path, "must be a mapping"};
    }
    for (auto it = node.begin(); it != node.end(); ++it) {
      // A key that is itself a list or mapping becomes the empty string, which is in none of the
      // key lists, so it is refused below as unknown.
      const std::string key = it->first.IsScalar() ? it->first.Scalar() : "";
      const std::string field = join(path, key);
      bool known = false;
      for (std::string_view k : keys) known = known || k == key;
      if (!known) {
        return Problem{lineOf(it->first), domain::text::ToValidUtf8(field), "unknown field"};
      }
      // Iterating a yaml-cpp mapping yields repeated keys one by one; without this test emplace
      // would silently keep the first value and drop the second.
      if (out.contains(key)) return Problem{lineOf(it->first), field, "given twice"};
      out.emplace(key, it->second);
      // This is the line of the key, even when its value starts further down.
      lines_[field] = lineOf(it->first);
    }
    // An absent key has no line of its own, so the mapping's line is given. The first one absent
    // in the order of `keys` is reported.
    for (std::string_view k : keys) {
      if (!out.contains(std::string(k))) {
        return Problem{lineOf(node), join(path, k), "missing"};
      }
    }
    return std::nullopt;
  }

  // Quoting does not matter here: an unquoted 2 is read as the text "2". A key with nothing after
  // it has a null value, which is not a scalar and is refused.
  std::optional<Problem> text(const YAML::Node& node, const std::string& field, std::string& out) {
    if (!node.IsScalar()) return Problem{lineOf(node), field, "must be text"};
    out = node.Scalar();
    return std::nullopt;
  }

  // A plain (unquoted) scalar, or none.
  static std::optional<std::string> plain(const YAML::Node& node) {
    // yaml-cpp tags a quoted scalar "!", which is how "0.5" in quotes is told from a bare 0.5.
    if (!node.IsScalar() || node.Tag() == "!") return std::nullopt;
    return node.Scalar();
  }

  // A plain scalar that is wholly a T, after an optional "+": a double is
  // "a number", an integer "a whole number".
  template <typename T>
  std::optional<Problem> number(const YAML::Node& node, const std::string& field, T& out) {
    // `v` is a view into `s`, so `s` has to live until the parse is done.
    auto s = plain(node);
    std::string_view v = s ? std::string_view(*s) : std::string_view();
    // std::from_chars accepts a minus sign but no leading plus.
    if (v.starts_with('+')) v.remove_prefix(1);
    const char* end = v.data() + v.size();
    // The parse must stop exactly at the end: for an integer T, "3.0" stops at the dot and is
    // refused. The empty test is needed because an empty range stops at its start, which is also
    // its end, so a lone "+" would pass.
    if (!s || v.empty() || std::from_chars(v.data(), end, out).ptr != end) {
      return Problem{lineOf(node), field,
                     std::is_floating_point_v<T> ? "must be a number" : "must be a whole number"};
    }
    return std::nullopt;
  }

  // Only the exact unquoted words count; "yes", "True" and a quoted "true" all end in the error,
  // as an empty optional equals neither word.
  std::optional<Problem> boolean(const YAML::Node& node, const std::string& field, bool& out) {
    auto s = plain(node);
    if (s == "true") {
      out = true;
    } else if (s == "false") {
      out = false;
    } else {
      return Problem{lineOf(node), field, "must be true or false"};
    }
    return std::nullopt;
  }

  std::optional<Problem> rules(const YAML::Node& node, std::vector<Rule>& out) {
    if (!node.IsSequence()) return Problem{lineOf(node), "intents", "must be a list"};
    for (size_t i = 0; i < node.size(); ++i) {
      const YAML::Node item = node[i];
      const std::string at = Indexed("intents", i);
      // The item gets an entry of its own, besides those fields() adds for its keys, so a fault
      // named after the whole intent can be placed too.
      lines_[at] = lineOf(item);
      std::map<std::string, YAML::Node> f;
      if (auto p =
              fields(item, at, {"name", "keywords", "confidence", "needs_human", "sensitive"}, f)) {
        return p;
      }
      // The reference stays valid while the rule is filled, since nothing more is added to `out`
      // until the next pass.
      Rule& rule = out.emplace_back();
      if (auto p = text(f["name"], at + ".name", rule.Intent)) return p;
      const YAML::Node keywords = f["keywords"];
      if (!keywords.IsSequence()) {
        return Problem{lineOf(keywords), at + ".keywords", "must be a list"};
      }
      for (size_t k = 0; k < keywords.size(); ++k) {
        const std::string field = Indexed(at + ".keywords", k);
        lines_[field] = lineOf(keywords[k]);
        // The new empty keyword is appended first and filled in place, keeping the file's order.
        // An empty list passes this reader.
        if (auto p = text(keywords[k], field, rule.Keywords.emplace_back())) return p;
      }
      if (auto p = number(f["confidence"], at + ".confidence", rule.Confidence)) return p;
      if (auto p = boolean(f["needs_human"], at + ".needs_human", rule.NeedsHuman)) return p;
      if (auto p = boolean(f["sensitive"], at + ".sensitive", rule.Sensitive)) return p;
    }
    return std::nullopt;
  }

  // Intent names are free, so this mapping does not go through fields(). Pairs are kept in file
  // order, and a name given twice is passed on twice.
  std::optional<Problem> answers(const YAML::Node& node,
                                 std::vector<std::pair<std::string, std::string>>& out) {
    if (!node.IsMap()) return Problem{lineOf(node), "answers", "must be a mapping"};
    for (auto it = node.begin(); it != node.end(); ++it) {
      std::string intent;
      if (auto p = text(it->first, "answers", intent)) return p;
      const std::string field = "answers." + domain::text::ToValidUtf8(intent);
      // The first line given wins for a name given twice, which Check refuses.
      lines_.emplace(field, lineOf(it->first));
      std::string answer;
      if (auto p = text(it->second, field, answer)) return p;
      out.emplace_back(std::move(intent), std::move(answer));
    }
    return std::nullopt;
  }

  std::map<std::string, int> lines_;
};

std::string located(std::string_view file, int line, std::string_view rest) {
  std::string out = "knowledge file " + std::string(file) + ": ";
  if (line > 0) out += "line " + std::to_string(line) + ": ";
  out += rest;
  return out;
}

// The line and column of the first byte of `text` that is not part of
// well-formed UTF-8, or none.
std::optional<std::pair<int, size_t>> firstBadByte(std::string_view text) {
  int line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < text.size();) {
    const int n = domain::text::Utf8SequenceAt(text, i);
    if (n < 0) return std::pair<int, size_t>{line, i - line_start + 1};
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
    i += static_cast<size_t>(n);
  }
  return std::nullopt;
}

}  // namespace

domain::Result<std::shared_ptr<const Table>> Parse(std::string_view text, std::string_view file) {
  // Checked on the bytes, before the parser, which would read an ill-formed
  // sequence as something else.
  if (auto bad = firstBadByte(text)) {
    return domain::Fail(located(file, 0,
                                "line " + std::to_string(bad->first) + ", column " +
                                    std::to_string(bad->second) + ": not valid UTF-8"));
  }
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    // Both marks count from 0. `msg` is the bare message, so the position is added here, whereas
    // what(), used further down, already includes it.
    const std::string where = "line " + std::to_string(e.mark.line + 1) + ", column " +
                              std::to_string(e.mark.column + 1) + ": ";
    return domain::Fail(located(file, 0, where + e.msg));
  }
  Draft draft;
  Reader reader;
  std::optional<Problem> problem;
  // Walking the nodes can throw as well; catching it here keeps yaml-cpp's exceptions from
  // reaching callers, who expect a Result.
  try {
    problem = reader.Read(root, draft);
  } catch (const YAML::Exception& e) {
    return domain::Fail(located(file, 0, e.what()));
  }
  if (problem)
    return domain::Fail(located(file, problem->line, problem->field + ": " + problem->what));
  // Reader has checked only shape and type; faults in the values come from Make and get their line
  // through the name in fault.Field.
  auto made = Table::Make(std::move(draft));
  if (!made) {
    const Fault& fault = made.error();
    return domain::Fail(located(file, reader.LineOf(fault.Field), fault.Text()));
  }
  return std::move(*made);
}

domain::Result<std::shared_ptr<const Table>> LoadFile(const std::string& path) {
  // The file is closed on every return; unique_ptr does not call the deleter when fopen gave null.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!in) return domain::Fail(located(path, 0, std::strerror(errno)));
  std::string content;
  char chunk[16384];
  // fread returns 0 at the end and on failure alike, so ferror decides after the loop; a partly
  // read file is never parsed.
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, in.get())) > 0) content.append(chunk, n);
  // A directory opens, and fails at the first read.
  if (std::ferror(in.get())) return domain::Fail(located(path, 0, std::strerror(errno)));
  return Parse(content, path);
}

// Only an empty path selects the built-in table. A path that cannot be loaded returns its error
// and does not fall back.
domain::Result<std::shared_ptr<const Table>> LoadConfigured(const std::string& path) {
  if (path.empty()) return BuiltIn();
  return LoadFile(path);
}

}  // namespace tolvane::knowledge
