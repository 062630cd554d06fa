#include "wires/nested.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <unordered_map>

#include "core/atom.h"
#include "platform/unicode.h"

namespace qb {
namespace nested {

namespace {

bool has_full_stop(std::string_view key) { return key.find('.') != std::string_view::npos; }

bool is_nonempty_object(const json::Value& v) { return v.is_object() && !v.members().empty(); }

// Stores a leaf, replacing an existing path in place when paths can repeat.
void put_leaf(FlatRecord& out, std::string path, const json::Value* value) {
  if (out.may_repeat) {
    for (auto& e : out.entries) {
      if (e.path == path) {
        e.value = value;
        return;
      }
    }
  }
  out.entries.push_back(FlatEntry{std::move(path), value});
}

std::string join_path(std::string_view prefix, std::string_view key) {
  std::string path;
  path.reserve(prefix.size() + 1 + key.size());
  path += prefix;
  path.push_back('.');
  path += key;
  return path;
}

// Descends into an object already known to be flattenable, under a non-empty
// prefix: below it every non-empty object is flattenable too, so nothing
// needs checking again.
void descend_flattenable(std::string_view prefix, const json::Value& object, FlatRecord& out) {
  for (const auto& m : object.members()) {
    std::string path = join_path(prefix, m.key);
    if (is_nonempty_object(m.value)) {
      descend_flattenable(path, m.value, out);
    } else {
      put_leaf(out, std::move(path), &m.value);
    }
  }
}

}  // namespace

bool flattenable(const json::Value& value) {
  if (!is_nonempty_object(value)) return false;
  for (const auto& m : value.members()) {
    if (has_full_stop(m.key)) return false;
    if (is_nonempty_object(m.value) && !flattenable(m.value)) return false;
  }
  return true;
}

bool flatten_into(std::string_view prefix, const json::Value& object, FlatRecord& out,
                  const StopSet& stop_set) {
  for (const auto& m : object.members()) {
    std::string path;
    if (prefix.empty()) {
      if (nested::has_full_stop(m.key)) return false;
      path = m.key;
    } else {
      path = join_path(prefix, m.key);
    }
    bool leaf = !flattenable(m.value) ||
                (prefix.empty() && !stop_set.empty() && stop_set.count(m.key) != 0);
    if (leaf) {
      put_leaf(out, std::move(path), &m.value);
    } else {
      if (path.empty()) {
        // The key "" keeps the prefix empty, so its members are treated like
        // top-level ones and may repeat paths already stored.
        out.may_repeat = true;
        if (!flatten_into("", m.value, out, stop_set)) return false;
      } else {
        descend_flattenable(path, m.value, out);
      }
    }
  }
  return true;
}

std::optional<FlatRecord> flatten(const json::Value& object, const StopSet& stop_set) {
  FlatRecord out;
  out.entries.reserve(object.members().size());
  if (!flatten_into("", object, out, stop_set)) return std::nullopt;
  return out;
}

namespace {

// Inserts along pre-split path parts (see insert_path).
bool insert_parts(json::Value& object, const std::vector<std::string_view>& parts,
                  json::Value value) {
  json::Value* current = &object;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    json::Value* next = current->find(parts[i]);
    if (next == nullptr) {
      current->members().push_back(json::Member{std::string(parts[i]), json::Value::object()});
      next = &current->members().back().value;
    }
    if (!next->is_object()) return false;
    current = next;
  }
  json::Value* slot = current->find(parts.back());
  if (slot != nullptr) {
    *slot = std::move(value);
  } else {
    current->members().push_back(json::Member{std::string(parts.back()), std::move(value)});
  }
  return true;
}

// Splits a path at every "."; nothing when it has more parts than a value
// read by the JSON reader could ever have produced.
std::optional<std::vector<std::string_view>> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    if (parts.size() >= static_cast<std::size_t>(json::kMaxDepth)) return std::nullopt;
    std::size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(path.substr(start));
      return parts;
    }
    parts.push_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace

bool insert_path(json::Value& object, std::string_view path, json::Value value) {
  if (!object.is_object()) return false;
  auto parts = split_path(path);
  if (!parts) return false;
  return insert_parts(object, *parts, std::move(value));
}

StopSet sparse_prefixes(const std::vector<FlatRecord>& records) {
  std::unordered_map<std::string_view, std::uint64_t> counts;
  for (const auto& r : records) {
    for (const auto& e : r.entries) ++counts[e.path];
  }
  struct Group {
    std::uint64_t paths = 0;
    std::uint64_t filled = 0;
  };
  std::unordered_map<std::string_view, Group> groups;
  for (const auto& [path, count] : counts) {
    std::size_t dot = path.find('.');
    if (dot == std::string_view::npos) continue;
    Group& g = groups[path.substr(0, dot)];
    g.paths += 1;
    g.filled += count;
  }
  StopSet stop;
  __extension__ using Wide = unsigned __int128;
  const auto n = static_cast<Wide>(records.size());
  for (const auto& [first, g] : groups) {
    if (g.paths >= 4 && Wide{g.filled} * 5 < n * g.paths * 2) stop.insert(std::string(first));
  }
  return stop;
}

}  // namespace nested

namespace {

bool json_equal(const json::Value& a, const json::Value& b);

bool objects_equal(const json::Value& a, const json::Value& b) {
  const auto& am = a.members();
  const auto& bm = b.members();
  if (am.size() != bm.size()) return false;
  // Same order is the common case; otherwise compare by key.
  bool same_order = true;
  for (std::size_t i = 0; i < am.size() && same_order; ++i) same_order = am[i].key == bm[i].key;
  if (same_order) {
    for (std::size_t i = 0; i < am.size(); ++i) {
      if (!json_equal(am[i].value, bm[i].value)) return false;
    }
    return true;
  }
  std::vector<const json::Member*> as, bs;
  as.reserve(am.size());
  bs.reserve(bm.size());
  for (const auto& m : am) as.push_back(&m);
  for (const auto& m : bm) bs.push_back(&m);
  auto by_key = [](const json::Member* x, const json::Member* y) { return x->key < y->key; };
  std::sort(as.begin(), as.end(), by_key);
  std::sort(bs.begin(), bs.end(), by_key);
  for (std::size_t i = 0; i < as.size(); ++i) {
    if (as[i]->key != bs[i]->key || !json_equal(as[i]->value, bs[i]->value)) return false;
  }
  return true;
}

// Equality for the constant test: numbers by text, objects in any order.
bool json_equal(const json::Value& a, const json::Value& b) {
  if (&a == &b) return true;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::Kind::Null:
      return true;
    case json::Kind::Bool:
      return a.as_bool() == b.as_bool();
    case json::Kind::Number:
    case json::Kind::String:
      return a.text() == b.text();
    case json::Kind::Array: {
      const auto& ai = a.items();
      const auto& bi = b.items();
      if (ai.size() != bi.size()) return false;
      for (std::size_t i = 0; i < ai.size(); ++i) {
        if (!json_equal(ai[i], bi[i])) return false;
      }
      return true;
    }
    case json::Kind::Object:
      return objects_equal(a, b);
  }
  return false;
}

bool is_plain_string(const json::Value& v) {
  return v.is_string() && !wire::has_tab_or_newline(v.text());
}

// The paths met while flattening the records of one array, each written
// once and known by its number. A path is its parent's path (none for a
// top-level key) and one key; keys under a top-level key hold no ".", and a
// top-level "" whose value would be descended into is refused before
// flattening, so distinct paths here are distinct dotted strings, as the
// wire needs.
class PathTable {
 public:
  static constexpr std::uint32_t kTop = UINT32_MAX;  // the parent of a top-level key

  // The path of `key`, the member at `position` of an object under
  // `parent`. Records of one array mostly list the same keys in the same
  // order, so the path met last at this position of this parent is tried
  // first: a key comparison instead of a hash lookup.
  std::uint32_t intern(std::uint32_t parent, std::size_t position, std::string_view key) {
    std::vector<std::uint32_t>& seen = parent == kTop ? top_children_ : paths_[parent].children;
    if (position < seen.size() && paths_[seen[position]].key == key) return seen[position];
    auto [it, fresh] = ids_.try_emplace(Step{parent, key}, static_cast<std::uint32_t>(paths_.size()));
    const std::uint32_t id = it->second;
    if (fresh) {
      Path p;
      p.key = key;
      p.top = parent == kTop ? id : paths_[parent].top;
      if (parent != kTop) {
        p.text.reserve(paths_[parent].text.size() + 1 + key.size());
        p.text = paths_[parent].text;
        p.text.push_back('.');
      }
      p.text += key;
      paths_.push_back(std::move(p));  // `seen` may dangle from here
    }
    // One hint per position an object under this parent has had.
    std::vector<std::uint32_t>& hints = parent == kTop ? top_children_ : paths_[parent].children;
    if (position < hints.size()) {
      hints[position] = id;
    } else if (position == hints.size()) {
      hints.push_back(id);
    }
    return id;
  }

  std::size_t size() const { return paths_.size(); }
  const std::string& text(std::uint32_t id) const { return paths_[id].text; }
  // The path of the top-level key this path starts with.
  std::uint32_t top(std::uint32_t id) const { return paths_[id].top; }

 private:
  struct Path {
    std::string text;
    std::string_view key;  // its last key, into a member key of the records
    std::uint32_t top;
    std::vector<std::uint32_t> children;  // by position, the path met last there
  };
  struct Step {
    std::uint32_t parent;
    std::string_view key;  // into a member key of the records
    friend bool operator==(const Step&, const Step&) = default;
  };
  struct StepHash {
    std::size_t operator()(const Step& s) const {
      return std::hash<std::string_view>{}(s.key) ^ (std::size_t{s.parent} * 0x9e3779b97f4a7c15ULL);
    }
  };

  std::vector<Path> paths_;
  std::vector<std::uint32_t> top_children_;  // hints for the top-level keys
  std::unordered_map<Step, std::uint32_t, StepHash> ids_;
};

// One leaf of a flattened record: its path and its value in the input.
struct Leaf {
  std::uint32_t path;
  const json::Value* value;
};

// The leaves of all records, record after record, as `nested::flatten` would
// give them but with numbered paths: `ends[r]` is where record r's leaves end.
struct FlatTable {
  std::vector<Leaf> leaves;
  std::vector<std::size_t> ends;
  std::size_t bytes() const {
    return leaves.capacity() * sizeof(Leaf) + ends.capacity() * sizeof(std::size_t);
  }
};

// The flat table of one encoding, lent from a per-thread one kept across
// calls: a fresh table of a megabyte would be paid again on every call in
// page faults as it is first written. Only a table up to kKeepBytes is kept;
// a larger one is released once used. A nested use on the same thread (none
// today) gets a table of its own.
class FlatLease {
 public:
  static constexpr std::size_t kKeepBytes = std::size_t{4} << 20;

  FlatLease() {
    if (!kept_.busy) {
      kept_.busy = true;
      table_ = &kept_.table;
    }
  }
  ~FlatLease() {
    if (table_ != &kept_.table) return;
    // Its leaves point into this call's input: none is left behind.
    table_->leaves.clear();
    table_->ends.clear();
    release_if_large();
    kept_.busy = false;
  }
  FlatLease(const FlatLease&) = delete;
  FlatLease& operator=(const FlatLease&) = delete;

  FlatTable& table() { return *table_; }
  // Gives back the memory of a table too large to keep, now rather than at
  // the end of the call.
  void release_if_large() {
    if (table_->bytes() > kKeepBytes) *table_ = FlatTable();
  }

 private:
  struct Kept {
    FlatTable table;
    bool busy = false;
  };
  static thread_local Kept kept_;

  FlatTable own_;
  FlatTable* table_ = &own_;
};

thread_local FlatLease::Kept FlatLease::kept_;

// Below a flattenable object every non-empty object is flattenable too, so
// nothing needs checking again on the way down.
void descend_numbered(std::uint32_t parent, const json::Value& object, PathTable& paths,
                      std::vector<Leaf>& out) {
  const auto& members = object.members();
  for (std::size_t i = 0; i < members.size(); ++i) {
    const json::Member& m = members[i];
    const std::uint32_t id = paths.intern(parent, i, m.key);
    if (nested::is_nonempty_object(m.value)) {
      descend_numbered(id, m.value, paths, out);
    } else {
      out.push_back(Leaf{id, &m.value});
    }
  }
}

// Flattens every record (objects without a top-level "" to descend into);
// a top-level key whose path is in `stopped` stays whole. False when a
// top-level key holds a ".".
bool flatten_all(const json::Value::Array& records, PathTable& paths,
                 const std::vector<bool>& stopped, FlatTable& out) {
  out.leaves.clear();
  out.ends.clear();
  out.ends.reserve(records.size());
  // Every top-level member gives at least one leaf: room for that many (a
  // count of what the input holds, not a claim) spares most of the growth.
  std::size_t top_level = 0;
  for (const json::Value& record : records) top_level += record.members().size();
  out.leaves.reserve(std::max(top_level, out.leaves.capacity()));
  for (const json::Value& record : records) {
    const auto& members = record.members();
    for (std::size_t i = 0; i < members.size(); ++i) {
      const json::Member& m = members[i];
      if (nested::has_full_stop(m.key)) return false;
      const std::uint32_t id = paths.intern(PathTable::kTop, i, m.key);
      const bool stop = id < stopped.size() && stopped[id];
      if (!stop && nested::flattenable(m.value)) {
        descend_numbered(id, m.value, paths, out.leaves);
      } else {
        out.leaves.push_back(Leaf{id, &m.value});
      }
    }
    out.ends.push_back(out.leaves.size());
  }
  return true;
}

// The top-level paths whose groups are sparse, as `nested::sparse_prefixes`
// finds them: at least 4 paths below the key, fewer than 40 % of whose
// record-by-path slots are filled. Paths of one record are distinct, so a
// path's count is the number of records holding it.
std::vector<bool> sparse_tops(const FlatTable& flat, const PathTable& paths,
                              std::size_t n_records) {
  std::vector<std::uint64_t> counts(paths.size(), 0);
  for (const Leaf& leaf : flat.leaves) ++counts[leaf.path];
  struct Group {
    std::uint64_t paths = 0;
    std::uint64_t filled = 0;
  };
  std::vector<Group> groups(paths.size());
  for (std::uint32_t id = 0; id < paths.size(); ++id) {
    const std::uint32_t top = paths.top(id);
    if (counts[id] == 0 || top == id) continue;  // unused, or a top-level leaf
    groups[top].paths += 1;
    groups[top].filled += counts[id];
  }
  std::vector<bool> stopped(paths.size(), false);
  bool any = false;
  __extension__ using Wide = unsigned __int128;
  const auto n = static_cast<Wide>(n_records);
  for (std::uint32_t id = 0; id < paths.size(); ++id) {
    const Group& g = groups[id];
    if (g.paths >= 4 && Wide{g.filled} * 5 < n * g.paths * 2) stopped[id] = any = true;
  }
  if (!any) stopped.clear();
  return stopped;
}

struct Column {
  std::string_view path;
  const json::Value* first = nullptr;  // value in the first record, if present
  std::uint64_t present = 0;           // records holding the path
  bool equal = true;                   // every present value equals `first`
  bool plain_strings = true;           // every present value is a plain string
};

}  // namespace

std::optional<Encoded> Nested::try_encode(const json::Value& value) const {
  std::string canonical;
  std::optional<Encoded> encoded = encode(value, canonical, true);
  // The text compared with dies here: a view of it must not outlive it.
  if (encoded) encoded->witnessed = {};
  return encoded;
}

std::optional<Encoded> Nested::try_encode_sharing(const json::Value& value,
                                                  std::string& canonical) const {
  return encode(value, canonical, false);
}

std::optional<Encoded> Nested::encode(const json::Value& value, std::string& canonical,
                                      bool keep_decoded) const {
  std::optional<std::string> text = draft(value, canonical);
  if (!text) return std::nullopt;
  if (keep_decoded) {
    auto decoded = nested::decode(*text);
    if (!decoded || !atom::canonical_equals(*decoded, canonical)) return std::nullopt;
    return Encoded{std::move(*text), std::move(*decoded), canonical};
  }
  return confirm(value, std::move(*text), canonical);
}

std::optional<Encoded> Nested::confirm(const json::Value& value, std::string out,
                                       std::string& canonical) const {
  // The draft wrote the canonical text of a value that suits.
  if (canonical.empty()) atom::write_canonical(value, canonical);
  // The records' canonical text is written from the wire and compared as
  // it goes: the decoded table never takes the input's memory a second time.
  if (!nested::matches_canonical(out, canonical)) return std::nullopt;
  return Encoded{std::move(out), json::Value(), canonical};
}

std::optional<std::string> Nested::draft(const json::Value& value, std::string& canonical) const {
  if (!value.is_array() || value.items().size() < 2) return std::nullopt;
  const auto& elements = value.items();
  for (const auto& e : elements) {
    if (!e.is_object()) return std::nullopt;
    // A top-level key "" whose value is descended into merges that value's
    // members into the top level: the record never reads back (its "" member
    // comes back as, at most, a part of itself), so the check below would
    // refuse it. Refused here, before flattening merges a wide such value
    // leaf by leaf with a search of every path stored so far.
    const json::Value* blank = e.find("");
    if (blank != nullptr && nested::flattenable(*blank)) return std::nullopt;
  }

  PathTable paths;
  FlatLease lease;
  FlatTable& flat = lease.table();
  if (!flatten_all(elements, paths, {}, flat)) return std::nullopt;
  const std::vector<bool> stopped = sparse_tops(flat, paths, elements.size());
  if (!stopped.empty() && !flatten_all(elements, paths, stopped, flat)) return std::nullopt;

  // Columns in order of first appearance in the records as flattened.
  constexpr std::uint32_t kNone = UINT32_MAX;
  std::vector<Column> columns;
  std::vector<std::uint32_t> column_of(paths.size(), kNone);
  for (std::size_t r = 0, begin = 0; r < flat.ends.size(); begin = flat.ends[r++]) {
    for (std::size_t i = begin; i < flat.ends[r]; ++i) {
      const Leaf& leaf = flat.leaves[i];
      std::uint32_t& at = column_of[leaf.path];
      if (at == kNone) {
        at = static_cast<std::uint32_t>(columns.size());
        Column c;
        c.path = paths.text(leaf.path);
        if (r == 0) c.first = leaf.value;
        columns.push_back(c);
      }
      Column& c = columns[at];
      c.present += 1;
      if (c.equal) c.equal = c.first != nullptr && json_equal(*c.first, *leaf.value);
      if (c.plain_strings) c.plain_strings = is_plain_string(*leaf.value);
    }
  }
  if (columns.empty()) return std::nullopt;

  const auto n_records = static_cast<std::uint64_t>(elements.size());
  std::vector<std::uint32_t> constants;
  std::vector<std::uint32_t> varying;
  // Position of each column among the varying ones, kNone for constants.
  std::vector<std::uint32_t> varying_slot(columns.size(), kNone);
  for (std::uint32_t i = 0; i < columns.size(); ++i) {
    const Column& c = columns[i];
    if (c.first != nullptr && c.present == n_records && c.equal) {
      constants.push_back(i);
    } else {
      varying_slot[i] = static_cast<std::uint32_t>(varying.size());
      varying.push_back(i);
    }
  }

  // Every record line holds V - 1 tabs, so a table of many records with
  // columns each present in few of them grows with records times columns,
  // not with the input. Past 32 tabs per byte of the canonical input such a
  // wire holds over 1.6 cl100k tokens per byte of content (a token holds at
  // most 20 tabs), more than any block with that content costs short of
  // padding it with white space; writing it would only exhaust memory.
  if (canonical.empty()) atom::write_canonical(value, canonical);
  const std::string_view expected = canonical;
  if (!varying.empty()) {
    __extension__ using Wide = unsigned __int128;
    const Wide tabs = Wide{n_records} * (varying.size() - 1);
    if (tabs > Wide{expected.size()} * 32) return std::nullopt;
  }

  // Constant columns are written once and plain strings without quotes, so
  // the wire is mostly no larger than the canonical text: room for that
  // spares growing it step by step.
  std::string out;
  out.reserve(expected.size());
  wire::LineWriter lines(out);
  {
    std::string& header = lines.line();
    header += "QBNEST ";
    header += std::to_string(n_records);
    header.push_back(' ');
    header += std::to_string(constants.size());
    header.push_back(' ');
    header += std::to_string(varying.size());
  }
  for (std::uint32_t i : constants) {
    std::string& line = lines.line();
    wire::write_string_token(columns[i].path, line);
    line.push_back('\t');
    wire::write_value_token(*columns[i].first, line);
  }
  {
    std::string& names = lines.line();
    for (std::size_t k = 0; k < varying.size(); ++k) {
      if (k > 0) names.push_back('\t');
      wire::write_string_token(columns[varying[k]].path, names);
    }
  }
  std::vector<bool> is_s(varying.size());
  {
    std::string& types = lines.line();
    for (std::size_t k = 0; k < varying.size(); ++k) {
      const Column& c = columns[varying[k]];
      is_s[k] = c.present == n_records && c.plain_strings;
      types.push_back(is_s[k] ? 's' : 'j');
    }
  }
  std::vector<const json::Value*> row(varying.size(), nullptr);
  for (std::size_t r = 0, begin = 0; r < flat.ends.size(); begin = flat.ends[r++]) {
    for (std::size_t i = begin; i < flat.ends[r]; ++i) {
      const std::uint32_t slot = varying_slot[column_of[flat.leaves[i].path]];
      if (slot != kNone) row[slot] = flat.leaves[i].value;
    }
    std::string& line = lines.line();
    for (std::size_t k = 0; k < varying.size(); ++k) {
      if (k > 0) line.push_back('\t');
      const json::Value* v = row[k];
      if (v == nullptr) continue;
      if (is_s[k]) {
        line += v->text();
      } else {
        wire::write_value_token(*v, line);
      }
      row[k] = nullptr;
    }
  }
  // The flattened records are no longer needed while the wire is decoded
  // back: a large table goes now.
  lease.release_if_large();
  return out;
}

namespace nested {

namespace {

struct PathColumn {
  std::vector<std::string_view> parts;  // empty when the path is too deep
  bool ok = false;
};

PathColumn make_column(const std::string& path) {
  PathColumn c;
  if (auto parts = split_path(path)) {
    c.parts = std::move(*parts);
    c.ok = true;
  }
  return c;
}

// Builds one record at a time by path insertions, as `insert_path` does, but
// finds an object's members through a hash index once it has more than a
// few: a wire of thousands of columns would otherwise make every insertion
// scan a record that holds thousands of members. Objects are nodes until the
// record is finished; an object value that a later path walks into is opened
// into a node. Node storage is reused from one record to the next.
class RecordBuilder {
 public:
  void reset() {
    used_ = 0;
    opened_.clear();
    new_node();  // node 0: the record
  }

  // Inserts a value at a path (at least one part); false when the way meets
  // a value that is not an object.
  bool insert(const std::vector<std::string_view>& parts, json::Value value) {
    std::uint32_t node = 0;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      const std::uint32_t at = find(node, parts[i]);
      if (at == kAbsent) {
        const std::uint32_t child = new_node();
        append(node, parts[i], child, json::Value());
        node = child;
        continue;
      }
      Slot& slot = nodes_[node].slots[at];
      if (slot.node != kLeaf) {
        node = slot.node;
        continue;
      }
      if (!slot.leaf.is_object()) return false;
      // Open the object: its members become the child's slots, their keys
      // staying with the value kept in `opened_`.
      opened_.push_back(std::move(slot.leaf));
      const std::uint32_t child = new_node();
      Slot& opened = nodes_[node].slots[at];  // new_node may have moved the nodes
      opened.leaf = json::Value();
      opened.node = child;
      for (json::Member& m : opened_.back().members()) append(child, m.key, kLeaf, std::move(m.value));
      node = child;
    }
    const std::uint32_t at = find(node, parts.back());
    if (at == kAbsent) {
      append(node, parts.back(), kLeaf, std::move(value));
    } else {
      Slot& slot = nodes_[node].slots[at];
      slot.node = kLeaf;
      slot.leaf = std::move(value);
    }
    return true;
  }

  json::Value finish() { return build(0); }

 private:
  static constexpr std::uint32_t kLeaf = UINT32_MAX;
  static constexpr std::uint32_t kAbsent = UINT32_MAX;
  static constexpr std::size_t kLinear = 8;

  struct Slot {
    std::string_view key;  // into a path of the wire or a key of an opened value
    std::uint32_t node = kLeaf;
    json::Value leaf;
  };
  struct Node {
    std::vector<Slot> slots;
    // Key to slot, built once the node outgrows a linear search; then kept
    // complete.
    std::unordered_map<std::string_view, std::uint32_t> index;
  };

  std::uint32_t new_node() {
    if (used_ == nodes_.size()) nodes_.emplace_back();
    Node& n = nodes_[used_];
    n.slots.clear();
    // Dropped rather than cleared: clearing costs the bucket count that a
    // wide object once left, again in every later record that reuses the node.
    if (!n.index.empty()) n.index = {};
    return static_cast<std::uint32_t>(used_++);
  }

  std::uint32_t find(std::uint32_t node, std::string_view key) {
    Node& n = nodes_[node];
    if (n.slots.size() <= kLinear) {
      for (std::size_t i = 0; i < n.slots.size(); ++i) {
        if (n.slots[i].key == key) return static_cast<std::uint32_t>(i);
      }
      return kAbsent;
    }
    if (n.index.empty()) {
      for (std::size_t i = 0; i < n.slots.size(); ++i) {
        n.index.emplace(n.slots[i].key, static_cast<std::uint32_t>(i));
      }
    }
    auto it = n.index.find(key);
    return it == n.index.end() ? kAbsent : it->second;
  }

  void append(std::uint32_t node, std::string_view key, std::uint32_t child, json::Value leaf) {
    Node& n = nodes_[node];
    if (!n.index.empty()) n.index.emplace(key, static_cast<std::uint32_t>(n.slots.size()));
    n.slots.push_back(Slot{key, child, std::move(leaf)});
  }

  // Nodes nest no deeper than a path has parts, which `split_path` bounds.
  json::Value build(std::uint32_t node) {
    json::Value::Object members;
    members.reserve(nodes_[node].slots.size());
    for (Slot& s : nodes_[node].slots) {
      members.push_back(
          json::Member{std::string(s.key), s.node == kLeaf ? std::move(s.leaf) : build(s.node)});
    }
    return json::Value::object(std::move(members));
  }

  std::vector<Node> nodes_;
  std::size_t used_ = 0;
  std::deque<json::Value> opened_;
};

}  // namespace

std::optional<json::Value> decode(std::string_view text) {
  wire::CopyBudget budget;
  return decode_within(text, budget);
}

std::optional<json::Value> decode_within(std::string_view text, wire::CopyBudget& budget) {
  json::Value records = json::Value::array();
  const bool ok = decode_each(text, budget, [&records](json::Value&& record) {
    records.push(std::move(record));
    return true;
  });
  if (!ok) return std::nullopt;
  return records;
}

namespace {

// What a QBNEST wire says before its records. The columns' parts are views
// into the paths held here, so a head is filled in place and never moved.
struct Head {
  struct Constant {
    std::string path;
    json::Value value;
  };
  std::uint64_t n_records = 0;
  std::vector<Constant> constants;
  std::vector<std::string> names;
  std::vector<char32_t> types;
  std::vector<PathColumn> constant_cols;
  std::vector<PathColumn> varying_cols;
  std::uint64_t constant_bytes = 0;      // one record's copies of the constants
  std::vector<std::uint64_t> path_bytes;  // one copy of each varying path
};

// Reads the header, constants, names and types; false when they are not
// those of a QBNEST wire.
bool read_head(std::string_view text, wire::LineCursor& lines, Head& head) {
  // The tag first: most texts the verifier offers are not this format.
  if (text.substr(0, 6) != "QBNEST" || !wire::is_text(text)) return false;

  auto header = lines.next();
  if (!header || header->size() < 6 || header->substr(0, 6) != "QBNEST") return false;
  std::uint64_t counts[3];
  {
    wire::WordCursor words(header->substr(6));
    for (auto& c : counts) {
      auto word = words.next();
      if (!word) return false;
      auto n = wire::parse_count(*word);
      if (!n) return false;
      c = *n;
    }
    if (words.next()) return false;
  }
  head.n_records = counts[0];
  const std::uint64_t n_constants = counts[1], n_varying = counts[2];

  for (std::uint64_t i = 0; i < n_constants; ++i) {
    auto line = lines.next();
    if (!line) return false;
    auto halves = wire::split_first_tab(*line);
    if (!halves) return false;
    auto path = wire::read_string_token(halves->first);
    if (!path) return false;
    auto v = wire::read_value_token(halves->second);
    if (!v) return false;
    head.constants.push_back(Head::Constant{std::move(*path), std::move(*v)});
  }

  auto names_line = lines.next();
  if (!names_line) return false;
  if (n_varying != 0) {
    wire::FieldCursor fields(*names_line);
    while (auto field = fields.next()) {
      auto name = wire::read_string_token(*field);
      if (!name) return false;
      head.names.push_back(std::move(*name));
    }
  }

  auto type_line = lines.next();
  if (!type_line) return false;
  for (std::size_t pos = 0; pos < type_line->size();) {
    std::size_t len = 0;
    head.types.push_back(unicode::decode(*type_line, pos, len));
    pos += len == 0 ? 1 : len;
  }
  if (head.names.size() != n_varying || head.types.size() != n_varying) return false;

  head.constant_cols.reserve(head.constants.size());
  for (const auto& c : head.constants) head.constant_cols.push_back(make_column(c.path));
  head.varying_cols.reserve(head.names.size());
  for (const auto& nm : head.names) head.varying_cols.push_back(make_column(nm));

  // Paths and constants are written once and copied into every record: each
  // copy is charged what it takes in memory, every part of a path being one
  // member (a varying cell pays for its own last member in the wire).
  for (std::size_t i = 0; i < head.constants.size(); ++i) {
    head.constant_bytes += head.constants[i].path.size() + wire::copy_size(head.constants[i].value) +
                           wire::kCopyOverhead * head.constant_cols[i].parts.size();
  }
  head.path_bytes.reserve(head.names.size());
  for (std::size_t k = 0; k < head.names.size(); ++k) {
    const std::size_t parts = head.varying_cols[k].parts.size();
    head.path_bytes.push_back(head.names[k].size() +
                              wire::kCopyOverhead * (parts == 0 ? 0 : parts - 1));
  }
  return true;
}

// The value of one varying cell, as the decoder reads it: nothing with
// `absent` set for an empty "j" cell, nothing for a cell that does not read.
std::optional<json::Value> read_cell(char32_t type, std::string_view cell, bool& absent) {
  absent = false;
  if (type == U'j') {
    if (cell.empty()) {
      absent = true;
      return std::nullopt;
    }
    return wire::read_value_token(cell);
  }
  if (type == U's') return json::Value::string(std::string(cell));
  return std::nullopt;
}

// The columns' paths as a tree whose children are kept in canonical (bytewise
// key) order, when no path is a prefix of another or repeats one: then a
// record is the tree pruned to the leaves its line fills, and its canonical
// text can be written straight from the cells. Nothing for any other set of
// paths, whose records only building them tells (a later path replacing an
// earlier value, or walking into an object value).
class PathTree {
 public:
  static constexpr std::uint32_t kNoColumn = UINT32_MAX;

  struct Node {
    std::string_view key;
    std::uint32_t parent = 0;
    std::uint32_t column = kNoColumn;  // a leaf's column: constants first, then varying
    std::vector<std::uint32_t> children;
  };

  static std::optional<PathTree> of(const Head& head) {
    PathTree tree;
    tree.nodes_.emplace_back();  // the record
    std::uint32_t column = 0;
    for (const std::vector<PathColumn>* cols : {&head.constant_cols, &head.varying_cols}) {
      for (const PathColumn& c : *cols) {
        if (!c.ok || !tree.add(c.parts, column++)) return std::nullopt;
      }
    }
    tree.leaf_of_.assign(column, 0);
    for (std::uint32_t i = 0; i < tree.nodes_.size(); ++i) {
      Node& n = tree.nodes_[i];
      if (n.column != kNoColumn) tree.leaf_of_[n.column] = i;
      std::sort(n.children.begin(), n.children.end(), [&tree](std::uint32_t a, std::uint32_t b) {
        return tree.nodes_[a].key < tree.nodes_[b].key;
      });
    }
    return tree;
  }

  std::size_t size() const { return nodes_.size(); }
  const Node& node(std::uint32_t i) const { return nodes_[i]; }
  std::uint32_t leaf_of(std::uint32_t column) const { return leaf_of_[column]; }

 private:
  bool add(const std::vector<std::string_view>& parts, std::uint32_t column) {
    std::uint32_t at = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (nodes_[at].column != kNoColumn) return false;  // walks into a leaf
      std::uint32_t next = kNoColumn;
      for (const std::uint32_t c : nodes_[at].children) {
        if (nodes_[c].key == parts[i]) {
          next = c;
          break;
        }
      }
      if (next == kNoColumn) {
        next = static_cast<std::uint32_t>(nodes_.size());
        Node n;
        n.key = parts[i];
        n.parent = at;
        nodes_.push_back(std::move(n));
        nodes_[at].children.push_back(next);
      } else if (i + 1 == parts.size()) {
        return false;  // ends where another path passes or ends
      }
      at = next;
    }
    nodes_[at].column = column;
    return true;
  }

  std::vector<Node> nodes_;
  std::vector<std::uint32_t> leaf_of_;  // column -> its leaf node
};

// One varying cell of a record: a value read from a "j" cell, the raw text
// of an "s" cell (the string it decodes to), or a "j" cell whose canonical
// text is its own (most cells: numbers, plain strings), never read into a
// value.
struct Cell {
  enum class Form : std::uint8_t { Value, Raw, Verbatim };
  json::Value value;
  std::string_view raw;
  Form form = Form::Value;
};

// Writes one record's canonical text from the tree: a node is written when
// some leaf below it is filled, its children in key order.
class TreeWriter {
 public:
  // Each node's key and each constant are the same in every record: their
  // canonical texts are written once here.
  TreeWriter(const PathTree& tree, const Head& head)
      : tree_(tree), filled_(tree.size(), 0), n_constants_(head.constants.size()) {
    member_open_.resize(tree.size());
    for (std::uint32_t i = 1; i < tree.size(); ++i) {
      atom::write_json_string(tree.node(i).key, member_open_[i]);
      member_open_[i].push_back(':');
    }
    constant_text_.resize(n_constants_);
    for (std::size_t i = 0; i < n_constants_; ++i) {
      atom::write_canonical(head.constants[i].value, constant_text_[i]);
    }
  }

  // Marks a leaf filled, and every node above it.
  void fill(std::uint32_t column) {
    std::uint32_t at = tree_.leaf_of(column);
    while (at != 0) {
      ++filled_[at];
      at = tree_.node(at).parent;
    }
  }

  // Writes the record and clears what was filled for the next one.
  void write(const std::vector<Cell>& cells, std::string& out) { write_node(0, cells, out); }

 private:
  void write_node(std::uint32_t at, const std::vector<Cell>& cells, std::string& out) {
    out.push_back('{');
    bool first = true;
    for (const std::uint32_t c : tree_.node(at).children) {
      if (filled_[c] == 0) continue;
      filled_[c] = 0;
      if (!first) out.push_back(',');
      first = false;
      const PathTree::Node& child = tree_.node(c);
      out += member_open_[c];
      if (child.column == PathTree::kNoColumn) {
        write_node(c, cells, out);
      } else if (child.column < n_constants_) {
        out += constant_text_[child.column];
      } else {
        const Cell& cell = cells[child.column - n_constants_];
        switch (cell.form) {
          case Cell::Form::Verbatim: out += cell.raw; break;
          case Cell::Form::Raw: atom::write_json_string(cell.raw, out); break;
          case Cell::Form::Value: atom::write_canonical(cell.value, out); break;
        }
      }
    }
    out.push_back('}');
  }

  const PathTree& tree_;
  std::vector<std::uint32_t> filled_;
  std::size_t n_constants_;
  std::vector<std::string> member_open_;    // node -> its key's canonical text and ':'
  std::vector<std::string> constant_text_;  // constant -> its canonical text
};

}  // namespace

bool decode_each(std::string_view text, wire::CopyBudget& budget,
                 const std::function<bool(json::Value&&)>& record) {
  wire::LineCursor lines(text);
  Head head;
  if (!read_head(text, lines, head)) return false;
  const auto& constants = head.constants;
  const auto& varying_cols = head.varying_cols;
  const std::size_t n_varying = varying_cols.size();

  RecordBuilder builder;
  for (std::uint64_t r = 0; r < head.n_records; ++r) {
    auto line = lines.next();
    if (!line) return false;
    if (!budget.charge(head.constant_bytes)) return false;
    builder.reset();
    for (std::size_t i = 0; i < constants.size(); ++i) {
      if (!head.constant_cols[i].ok) return false;
      if (!builder.insert(head.constant_cols[i].parts, constants[i].value)) return false;
    }
    if (n_varying != 0) {
      wire::FieldCursor fields(*line);
      for (std::size_t k = 0; k < n_varying; ++k) {
        auto cell = fields.next();
        if (!cell) return false;
        bool absent = false;
        std::optional<json::Value> v = read_cell(head.types[k], *cell, absent);
        if (absent) continue;
        if (!v) return false;
        if (!varying_cols[k].ok || !budget.charge(head.path_bytes[k])) return false;
        if (!builder.insert(varying_cols[k].parts, std::move(*v))) return false;
      }
      if (!fields.done()) return false;
    }
    if (!record(builder.finish())) return false;
  }
  return lines.done();
}

bool matches_canonical(std::string_view text, std::string_view expected) {
  wire::CopyBudget budget;
  return matches_canonical(text, expected, budget);
}

bool matches_canonical(std::string_view text, std::string_view expected, wire::CopyBudget& budget) {
  wire::LineCursor lines(text);
  Head head;
  if (!read_head(text, lines, head)) return false;
  std::optional<PathTree> tree = PathTree::of(head);
  if (!tree) {
    // Paths that nest in one another: each record is built, as decoding
    // would, and compared.
    atom::ArrayMatcher matcher(expected);
    return decode_each(text, budget, [&matcher](json::Value&& r) { return matcher.item(r); }) &&
           matcher.finish();
  }

  const std::size_t n_constants = head.constants.size();
  const std::size_t n_varying = head.varying_cols.size();
  std::vector<Cell> cells(n_varying);
  TreeWriter writer(*tree, head);
  atom::MatchSink compare(expected);
  std::string& out = compare.out();
  out.push_back('[');
  for (std::uint64_t r = 0; r < head.n_records; ++r) {
    auto line = lines.next();
    if (!line) return false;
    if (!budget.charge(head.constant_bytes)) return false;
    for (std::size_t i = 0; i < n_constants; ++i) writer.fill(static_cast<std::uint32_t>(i));
    if (n_varying != 0) {
      wire::FieldCursor fields(*line);
      for (std::size_t k = 0; k < n_varying; ++k) {
        auto cell = fields.next();
        if (!cell) return false;
        Cell& out_cell = cells[k];
        const char32_t type = head.types[k];
        if (type == U's') {
          out_cell.raw = *cell;
          out_cell.form = Cell::Form::Raw;
        } else if (type == U'j') {
          if (cell->empty()) continue;
          if (wire::reads_as_itself(*cell)) {
            out_cell.raw = *cell;
            out_cell.form = Cell::Form::Verbatim;
          } else {
            std::optional<json::Value> v = wire::read_value_token(*cell);
            if (!v) return false;
            out_cell.value = std::move(*v);
            out_cell.form = Cell::Form::Value;
          }
        } else {
          return false;
        }
        if (!budget.charge(head.path_bytes[k])) return false;
        writer.fill(static_cast<std::uint32_t>(n_constants + k));
      }
      if (!fields.done()) return false;
    }
    if (r > 0) out.push_back(',');
    writer.write(cells, out);
    compare.wrote();
    if (compare.stopped()) return false;
  }
  if (!lines.done()) return false;
  out.push_back(']');
  return compare.finish();
}

std::optional<json::Value> decode_embedded(wire::LineCursor& lines, std::uint64_t line_count) {
  auto text = lines.take(line_count);
  if (!text) return std::nullopt;
  return decode(*text);
}

}  // namespace nested
}  // namespace qb
