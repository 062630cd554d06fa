#include "offload/preview.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "offload/matchmap.h"
#include "offload/offload.h"
#include "offload/outline.h"
#include "offload/table.h"
#include "platform/json.h"
#include "platform/linescan.h"
#include "platform/unicode.h"
#include "prose/prose.h"
#include "wires/wire.h"

namespace qb::offload {

namespace {

// Not the outline's lists: the diff summary knows fewer words and takes
// "const " for a declaration rather than a modifier.
constexpr std::array<std::string_view, 12> kModifiers = {
    "pub ",    "pub(crate) ", "pub(super) ", "public ", "private ", "protected ",
    "export ", "default ",    "async ",      "static ", "final ",   "abstract "};

constexpr std::array<std::string_view, 20> kKeywords = {
    "fn ",     "def ",      "class ",  "struct ",    "enum ",    "trait ",  "impl ",
    "func ",   "function ", "type ",   "interface ", "const ",   "var ",    "let ",
    "module ", "use ",      "import ", "from ",      "#include", "package "};

// The first byte settles most lines before any comparison of the rest.
bool opens_with(std::string_view s, std::string_view word) {
  return !s.empty() && s.front() == word.front() && s.starts_with(word);
}

bool is_declaration(std::string_view t) {
  for (bool again = true; again;) {
    again = false;
    for (std::string_view m : kModifiers) {
      if (opens_with(t, m)) {
        t.remove_prefix(m.size());
        again = true;
        break;
      }
    }
  }
  return std::any_of(kKeywords.begin(), kKeywords.end(),
                     [&](std::string_view k) { return opens_with(t, k); });
}

bool is_ascii_space(unsigned char byte) { return byte == ' ' || (byte >= 0x09 && byte <= 0x0d); }

// Trimmed of white space at both ends. Diff lines are mostly ASCII at their
// ends: only a line that starts or ends with another byte takes the full
// Unicode walk.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ascii_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  if (s.empty() || (static_cast<unsigned char>(s.front()) < 0x80 &&
                    static_cast<unsigned char>(s.back()) < 0x80)) {
    return s;
  }
  return wire::trim_white_space(s);
}

// "[{len} bytes offloaded, {what}]\n{body}".
std::string with_header(std::size_t len, std::string_view what, std::string_view body) {
  std::string out = "[";
  out.append(std::to_string(len));
  out.append(" bytes offloaded, ");
  out.append(what);
  out.append("]\n");
  out.append(body);
  return out;
}

// Collects what the JSON index shows while the reader checks the whole text:
// the top-level container, its member or element count, and the keys of the
// object itself or of the array's first object element. Keys are taken once,
// as the parsed value would hold them.
class IndexVisitor final : public json::Visitor {
 public:
  bool null_value() override { return element(); }
  bool bool_value(bool) override { return element(); }
  bool number_value(std::string_view) override { return element(); }
  bool string_value(std::string_view) override { return element(); }
  bool begin_array() override { return open(json::Kind::Array); }
  bool begin_object() override { return open(json::Kind::Object); }
  bool end_array() override { return close(); }
  bool end_object() override { return close(); }
  bool key(std::string_view key) override {
    const bool own = depth_ == 1 && top_ == json::Kind::Object;
    if (own || (depth_ == 2 && collecting_)) add_key(key);
    return true;
  }

  json::Kind top() const { return top_; }
  std::uint64_t count() const { return top_ == json::Kind::Object ? keys_.size() : elements_; }
  bool has_object() const { return has_object_; }
  const std::vector<std::string>& keys() const { return keys_; }

 private:
  bool element() {
    if (depth_ == 0) top_ = json::Kind::Null;  // any scalar: no index
    if (depth_ == 1) ++elements_;
    return true;
  }
  bool open(json::Kind kind) {
    if (depth_ == 0) top_ = kind;
    if (depth_ == 1) {
      ++elements_;
      if (top_ == json::Kind::Array && kind == json::Kind::Object && !has_object_) {
        has_object_ = true;
        collecting_ = true;
      }
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ == 1) collecting_ = false;
    return true;
  }
  // Canonical text has its keys strictly ascending, hence distinct; the set
  // is built only once a key breaks that order.
  void add_key(std::string_view key) {
    if (!unordered_) {
      if (keys_.empty() || std::string_view(keys_.back()) < key) {
        keys_.emplace_back(key);
        return;
      }
      unordered_ = true;
      seen_.insert(keys_.begin(), keys_.end());
    }
    if (seen_.emplace(key).second) keys_.emplace_back(key);
  }

  json::Kind top_ = json::Kind::Null;
  int depth_ = 0;
  std::uint64_t elements_ = 0;
  bool has_object_ = false;
  bool collecting_ = false;
  bool unordered_ = false;
  std::vector<std::string> keys_;
  std::unordered_set<std::string> seen_;
};

std::optional<std::string> json_index(std::string_view text, std::uint64_t budget) {
  IndexVisitor index;
  if (!json::visit(text, index)) return std::nullopt;
  std::string out;
  if (index.top() == json::Kind::Object) {
    out = "object with ";
    out.append(std::to_string(index.count()));
    out.append(" fields: ");
    out.append(key_list(index.keys(), budget));
  } else if (index.top() == json::Kind::Array) {
    out = "array of ";
    out.append(std::to_string(index.count()));
    if (index.has_object()) {
      out.append(" objects, fields: ");
      out.append(key_list(index.keys(), budget));
    } else {
      out.append(" values");
    }
  } else {
    return std::nullopt;
  }
  return out;
}

// The members' keys in canonical (bytewise) order; a value's keys are
// distinct.
std::vector<std::string> sorted_keys(const json::Value& object) {
  std::vector<std::string> keys;
  keys.reserve(object.members().size());
  for (const json::Member& m : object.members()) keys.push_back(m.key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// json_index of the canonical text of an array or object, read from the
// value instead of the text.
std::string json_index(const json::Value& value, std::uint64_t budget) {
  std::string out;
  if (value.is_object()) {
    out = "object with ";
    out.append(std::to_string(value.members().size()));
    out.append(" fields: ");
    out.append(key_list(sorted_keys(value), budget));
    return out;
  }
  const json::Value::Array& items = value.items();
  out = "array of ";
  out.append(std::to_string(items.size()));
  const auto first = std::find_if(items.begin(), items.end(),
                                  [](const json::Value& item) { return item.is_object(); });
  if (first == items.end()) {
    out.append(" values");
  } else {
    out.append(" objects, fields: ");
    out.append(key_list(sorted_keys(*first), budget));
  }
  return out;
}

// A share of the length computed in double precision and truncated toward
// zero, so that 3220 bytes give a preview budget of 161.
std::uint64_t share(std::uint64_t len, double part) {
  return static_cast<std::uint64_t>(static_cast<double>(len) * part);
}

}  // namespace

std::uint64_t preview_budget(std::uint64_t len) {
  return std::max<std::uint64_t>(160, share(len, 0.05));
}

std::uint64_t prose_budget(std::uint64_t len) {
  return std::max<std::uint64_t>(400, share(len, 0.25));
}

namespace {

// FileChange::render over any list of section texts.
template <class Sections>
std::string render_change(std::string_view path, const Sections& sections, std::uint32_t added,
                          std::uint32_t removed, std::uint64_t budget) {
  std::string out(path);
  out.append("  +");
  out.append(std::to_string(added));
  out.append(" -");
  out.append(std::to_string(removed));
  std::size_t shown = 0;
  for (std::string_view section : sections) {
    if (out.size() + 2 + section.size() > budget) break;
    out.append(shown == 0 ? "  " : ", ");
    out.append(section);
    ++shown;
  }
  if (shown < sections.size()) {
    out.append(", +");
    out.append(std::to_string(sections.size() - shown));
    out.append(" more");
  }
  return out;
}

// One changed file as the summary gathers it: views of the diff, which
// outlives it, so no section is copied.
struct Change {
  std::string_view path;
  std::vector<std::string_view> sections;  // each once, first seen first
  std::uint32_t added = 0;
  std::uint32_t removed = 0;
};

// Most files have a handful of sections: those are told apart by looking at
// each, and a set is built only for a file with many.
constexpr std::size_t kFewSections = 16;

void remember_section(Change& change, std::unordered_set<std::string_view>& seen,
                      std::string_view text) {
  std::vector<std::string_view>& list = change.sections;
  if (list.size() < kFewSections) {
    if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
    return;
  }
  if (seen.empty()) seen.insert(list.begin(), list.end());
  if (seen.insert(text).second) list.push_back(text);
}

}  // namespace

std::string FileChange::render(std::uint64_t budget) const {
  return render_change(path, sections, added, removed, budget);
}

std::string key_list(const std::vector<std::string>& keys, std::uint64_t budget) {
  if (keys.empty()) return {};
  std::string out = keys.front();
  for (std::size_t i = 1; i < keys.size(); ++i) {
    if (!out.empty() && out.size() + 2 + keys[i].size() > budget) {
      out.append(", +");
      out.append(std::to_string(keys.size() - i));
      out.append(" more");
      break;
    }
    out.append(", ");
    out.append(keys[i]);
  }
  return out;
}

void remember(std::vector<std::string>& list, std::unordered_set<std::string_view>& seen,
              std::string_view text) {
  if (seen.emplace(text).second) list.emplace_back(text);
}

std::optional<std::string> diff_summary(std::string_view text, std::uint64_t budget) {
  std::vector<Change> files;
  Change current;
  bool open = false;
  // The sections of the current file, once it has many (see remember_section).
  std::unordered_set<std::string_view> seen;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::string_view line = linescan::next_line(text, start);

    if (line.starts_with("diff --git ")) {
      if (open) files.push_back(std::move(current));
      current = Change{};
      // A fresh set rather than clear(): clearing keeps the buckets of the
      // largest file and would cost that much for every small file after it.
      if (!seen.empty()) seen = std::unordered_set<std::string_view>();
      open = true;
      const std::string_view rest = line.substr(11);
      const auto word = wire::WordCursor(rest).next();
      current.path = word ? *word : rest;
      continue;
    }
    if (!open) continue;
    if (line.starts_with("@@")) {
      const std::size_t close = line.find("@@", 2);
      if (close != std::string_view::npos) {
        const std::string_view context = trim(line.substr(close + 2));
        if (!context.empty()) remember_section(current, seen, context);
      }
      continue;
    }
    const bool added = line.starts_with('+') && !line.starts_with("+++");
    const bool removed = line.starts_with('-') && !line.starts_with("---");
    if (!added && !removed) continue;
    ++(added ? current.added : current.removed);
    const std::string_view changed = trim(line.substr(1));
    if (is_declaration(changed)) remember_section(current, seen, changed);
  }
  if (open) files.push_back(std::move(current));
  if (files.empty()) return std::nullopt;

  const std::uint64_t per_file = budget / files.size();
  auto render = [per_file](const Change& c) {
    return render_change(c.path, c.sections, c.added, c.removed, per_file);
  };
  std::string summary = render(files.front());
  for (std::size_t i = 1; i < files.size(); ++i) {
    const std::string line = render(files[i]);
    if (summary.size() + 1 + line.size() > budget) {
      summary.append("\n+");
      summary.append(std::to_string(files.size() - i));
      summary.append(" more files");
      break;
    }
    summary.push_back('\n');
    summary.append(line);
  }
  return summary;
}

std::string preview(std::string_view text) {
  const std::size_t len = text.size();
  const std::uint64_t budget = preview_budget(len);
  if (auto summary = diff_summary(text, budget)) {
    return with_header(len, "diff summary, call resolve for the full patch", *summary);
  }
  if (auto map = search::location_map(text, budget)) {
    return with_header(len, "match map, call resolve for the matched lines", *map);
  }
  if (auto outline = outline::outline(text, budget)) {
    return with_header(len, "code outline, call resolve for the full body", *outline);
  }
  // The content table carries its own header line. It previews arrays only,
  // so any other text is spared its full parse.
  const std::size_t first = text.find_first_not_of(" \t\n\r");
  if (first != std::string_view::npos && text[first] == '[') {
    if (auto table = content_table(text)) return std::move(*table);
  }
  if (auto index = json_index(text, budget)) {
    return with_header(len, "json index, values omitted, call resolve for any value", *index);
  }
  if (auto digest = prose::digest(text, prose_budget(len))) {
    return with_header(len, "prose digest, partial and not verbatim, call resolve for exact text",
                       *digest);
  }
  // Last resort: the first 80 characters as they are, line feeds included.
  std::size_t end = 0;
  for (int chars = 0; end < len && chars < 80; ++chars) {
    std::size_t step = 0;
    unicode::decode(text, end, step);
    end += step == 0 ? 1 : step;
  }
  std::string out = "[";
  out.append(std::to_string(len));
  out.append(" bytes offloaded, preview: ");
  out.append(text.substr(0, end));
  out.append(" ...]");
  return out;
}

std::string preview(const json::Value& value, std::string_view canonical) {
  bool covering = false;
  return preview(value, canonical, covering);
}

std::string preview(const json::Value& value, std::string_view canonical, bool& covering) {
  covering = false;
  if (!value.is_array() && !value.is_object()) return preview(canonical);
  // Canonical JSON is one line (its strings escape every line feed) that
  // opens with "[" or "{": no line of it opens a diff, one line cannot make
  // a match map of two matches nor an outline of three declarations. So the
  // preview is the content table where there is one, else the JSON index.
  const std::size_t len = canonical.size();
  if (value.is_array()) {
    if (auto table = content_table(value, canonical)) {
      covering = len >= kFloor;
      return std::move(*table);
    }
  }
  return with_header(len, "json index, values omitted, call resolve for any value",
                     json_index(value, preview_budget(len)));
}

}  // namespace qb::offload
