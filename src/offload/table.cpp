#include "offload/table.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <unordered_map>
#include <vector>

#include "analyzers/detectorgate.h"
#include "core/atom.h"
#include "offload/offload.h"

namespace qb::offload {

namespace {

// Columns wider than this (in characters) say too little per byte to show.
constexpr std::uint64_t kMaxWidth = 160;
constexpr std::size_t kMaxColumns = 16;
// Field names that carry links, hashes and pictures: never worth a column.
constexpr std::array<std::string_view, 7> kNoise = {"url",     "href",     "_links", "node_id",
                                                    "gravatar", "avatar", "sha"};

bool is_noise(std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view word : kNoise)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// True when valid UTF-8 text holds more than kMaxWidth Unicode scalar
// values (every byte that is not a continuation byte starts one). Only the
// comparison matters, so counting stops there.
bool too_wide(std::string_view text) {
  if (text.size() <= kMaxWidth) return false;
  std::uint64_t n = 0;
  for (char c : text) {
    n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (n > kMaxWidth) return true;
  }
  return false;
}

struct Column {
  std::string name;
  std::uint64_t frequency = 0;
  bool too_wide = false;  // some cell is wider than kMaxWidth characters
  std::uint64_t distinct = 0;
  // The row that last gave this column a cell, and where that cell sits, so
  // a second cell of the same row replaces it in constant time.
  std::size_t last_row = SIZE_MAX;
  std::size_t last_cell = 0;
};

struct Cell {
  std::uint32_t column;
  std::string_view text;  // into the value, or into Gatherer::owned
};

// The cell of a scalar, as render_scalar makes it, without copying: a view
// into the value itself unless a tab or a line feed had to be replaced.
std::optional<std::string_view> cell_of(const json::Value& value, std::deque<std::string>& owned) {
  switch (value.kind()) {
    case json::Kind::Bool: return value.as_bool() ? std::string_view("true") : std::string_view("false");
    case json::Kind::Number: return std::string_view(value.text());
    case json::Kind::String: {
      const std::string& text = value.text();
      if (text.find('\t') == std::string::npos && text.find('\n') == std::string::npos)
        return std::string_view(text);
      return std::string_view(owned.emplace_back(*render_scalar(value)));
    }
    case json::Kind::Null:
    case json::Kind::Array:
    case json::Kind::Object: break;
  }
  return std::nullopt;
}

// Column statistics and every row's cells, gathered in one pass over the
// rows. Each row's cells are a run of `cells` starting at `row_start[row]`.
class Gatherer {
 public:
  // `sorted`: walk each object's members in canonical (bytewise key) order
  // instead of their order in the value, so that a value read from a raw
  // text gives the table of its canonical text.
  explicit Gatherer(bool sorted) : sorted_(sorted) {}

  // Opens the next row; answers its index.
  std::size_t begin_row() {
    row_start.push_back(cells.size());
    place_ = 0;
    return row_start.size() - 1;
  }

  void add_row(const json::Value& row) {
    const std::size_t index = begin_row();
    for (const json::Member* m : ordered(row, outer_)) {
      if (!m->value.is_object()) {
        if (auto cell = cell_of(m->value, owned_)) add(index, m->key, *cell);
        continue;
      }
      for (const json::Member* child : ordered(m->value, inner_)) {
        auto cell = cell_of(child->value, owned_);
        if (!cell) continue;
        name_.assign(m->key).push_back('.');
        name_.append(child->key);
        add(index, name_, *cell);
      }
    }
  }

  // Gives the row `row` the cell `cell` (which must outlive the gatherer)
  // in the column named `name`.
  void add(std::size_t row, std::string_view name, std::string_view cell) {
    const std::int64_t found = column_of(name);
    if (found < 0) return;
    const auto id = static_cast<std::uint32_t>(found);
    Column& col = columns[id];
    ++col.frequency;
    if (!col.too_wide) col.too_wide = too_wide(cell);
    if (col.last_row == row) {
      cells[col.last_cell].text = cell;
    } else {
      col.last_row = row;
      col.last_cell = cells.size();
      cells.push_back(Cell{id, cell});
    }
  }

  // Keeps a cell that is not a view of the text; pointers stay valid.
  std::string& own(std::string cell) { return owned_.emplace_back(std::move(cell)); }

  std::vector<Column> columns;
  std::vector<Cell> cells;
  std::vector<std::size_t> row_start;

 private:
  const std::vector<const json::Member*>& ordered(const json::Value& object,
                                                  std::vector<const json::Member*>& buf) const {
    buf.clear();
    for (const json::Member& m : object.members()) buf.push_back(&m);
    const auto by_key = [](const json::Member* a, const json::Member* b) { return a->key < b->key; };
    // A value read from canonical text is in order already: one look at each
    // neighbour spares the sort.
    if (sorted_ && !std::is_sorted(buf.begin(), buf.end(), by_key))
      std::sort(buf.begin(), buf.end(), by_key);
    return buf;
  }

  // The column of a name, -1 for noise. Records mostly repeat one shape, so
  // the name met at the same place of the previous row is tried before the
  // map: `place_` counts the names met so far in the current row.
  std::int64_t column_of(std::string_view name) {
    if (place_ < recent_.size() && recent_[place_].name == name) return recent_[place_++].id;
    lookup_.assign(name);
    auto it = index_.find(lookup_);
    if (it == index_.end()) {
      // Noise names are remembered too, so each distinct name is checked once.
      const std::int64_t id = is_noise(name) ? -1 : static_cast<std::int64_t>(columns.size());
      it = index_.emplace(lookup_, id).first;
      if (id >= 0) columns.push_back(Column{lookup_});
    }
    if (place_ == recent_.size()) recent_.emplace_back();
    recent_[place_].name = name;
    recent_[place_].id = it->second;
    ++place_;
    return it->second;
  }

  struct Recent {
    std::string name;
    std::int64_t id = -1;
  };

  bool sorted_;
  std::unordered_map<std::string, std::int64_t> index_;  // name -> column, -1 for noise
  // The names of the last row that reached each place, with their columns.
  std::vector<Recent> recent_;
  std::size_t place_ = 0;
  std::string lookup_;  // the name being looked up, as the map's key type
  std::vector<const json::Member*> outer_;
  std::vector<const json::Member*> inner_;
  std::string name_;
  std::deque<std::string> owned_;  // cells that differ from their value's text
};

// Counts the distinct cells of each wanted column into Column::distinct.
// The cells are first grouped by column (a counting sort), so that each
// column is counted in an open-addressing table sized to it alone, at most
// half full and small enough to stay in cache, where one table for every
// cell would miss the cache on nearly every probe. Each slot keeps its
// cell's hash beside its place (plus one, 0 for a free slot), so a probe
// compares texts only when their hashes are equal.
void count_distinct(std::vector<Column>& columns, const std::vector<Cell>& cells,
                    const std::vector<bool>& wanted) {
  // start[k]..start[k + 1]: column k's cells in `grouped`.
  std::vector<std::size_t> start(columns.size() + 1, 0);
  for (const Cell& c : cells)
    if (wanted[c.column]) ++start[c.column + 1];
  for (std::size_t k = 0; k < columns.size(); ++k) start[k + 1] += start[k];
  std::vector<std::string_view> grouped(start.back());
  {
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (const Cell& c : cells)
      if (wanted[c.column]) grouped[next[c.column]++] = c.text;
  }

  struct Slot {
    std::size_t hash = 0;
    std::size_t cell = 0;
  };
  std::vector<Slot> slots;
  for (std::size_t k = 0; k < columns.size(); ++k) {
    const std::size_t n = start[k + 1] - start[k];
    if (n == 0) continue;
    std::size_t capacity = 16;
    while (capacity < 2 * n) capacity *= 2;
    slots.assign(capacity, Slot{});
    const std::size_t mask = capacity - 1;
    for (std::size_t i = start[k]; i < start[k + 1]; ++i) {
      const std::size_t hash = std::hash<std::string_view>()(grouped[i]);
      for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        Slot& slot = slots[at];
        if (slot.cell == 0) {
          slot = Slot{hash, i + 1};
          ++columns[k].distinct;
          break;
        }
        if (slot.hash == hash && grouped[slot.cell - 1] == grouped[i]) break;
      }
    }
  }
}

std::optional<std::string> render(Gatherer& g, std::size_t r, std::string_view text);

// Gathers the rows of a JSON array straight from its text, in text order,
// as the value read from that text would give them, without building the
// value. That holds while the keys of every row and of every record inside
// one are strictly ascending, as canonical text has them: then they are
// distinct and the value keeps each member as written. At the first key out
// of order the reader stops with `unordered` set, and the caller reads the
// value instead.
class RowReader final : public json::Visitor {
 public:
  RowReader(std::string_view text, Gatherer& g) : text_(text), g_(g) {}

  bool unordered = false;
  std::size_t elements = 0;  // of the array
  std::size_t rows = 0;      // elements that are objects

  bool null_value() override { return scalar(std::nullopt); }
  bool bool_value(bool b) override {
    return scalar(b ? std::string_view("true") : std::string_view("false"));
  }
  // The value keeps a number's literal, with minus zero written as zero.
  bool number_value(std::string_view literal) override {
    return scalar(literal == "-0" ? std::string_view("0") : literal);
  }
  bool string_value(std::string_view s) override {
    const Context at = parent();
    if (at != Context::Row && at != Context::Record) return scalar(std::nullopt);
    // A string without escapes is a view of the text and holds no tab or
    // line feed (JSON forbids them raw). Any other was unescaped into the
    // reader's scratch, which the next string overwrites: it is kept, with
    // tabs and line feeds replaced as every cell has them.
    if (std::less_equal<const char*>()(text_.data(), s.data()) &&
        std::less_equal<const char*>()(s.data() + s.size(), text_.data() + text_.size())) {
      return scalar(s);
    }
    std::string& kept = g_.own(std::string(s));
    for (char& c : kept)
      if (c == '\t' || c == '\n') c = ' ';
    return scalar(std::string_view(kept));
  }
  bool begin_array() override { return open(false); }
  bool begin_object() override { return open(true); }
  bool end_array() override { return close(); }
  bool end_object() override { return close(); }
  bool key(std::string_view k) override {
    switch (parent()) {
      case Context::Row: return next_key(row_key_, row_keyed_, k);
      case Context::Record: return next_key(record_key_, record_keyed_, k);
      default: return true;
    }
  }

 private:
  // What an open container is to the table.
  enum class Context : std::uint8_t {
    None,    // nothing open yet
    Array,   // the array itself
    Row,     // an object element of the array
    Record,  // an object member of a row: its scalars are "row key.member key" cells
    Other,   // anything else, which gives no cells
  };

  Context parent() const { return open_.empty() ? Context::None : open_.back(); }

  bool scalar(std::optional<std::string_view> cell) {
    switch (parent()) {
      case Context::None: return false;  // not an array
      case Context::Array: ++elements; break;
      case Context::Row:
        if (cell) g_.add(row_, row_key_, *cell);
        break;
      case Context::Record:
        if (cell) {
          name_.assign(row_key_).push_back('.');
          name_.append(record_key_);
          g_.add(row_, name_, *cell);
        }
        break;
      case Context::Other: break;
    }
    return true;
  }

  bool open(bool object) {
    Context inner = Context::Other;
    switch (parent()) {
      case Context::None:
        if (object) return false;  // not an array
        inner = Context::Array;
        break;
      case Context::Array:
        ++elements;
        if (object) {
          ++rows;
          row_ = g_.begin_row();
          row_keyed_ = false;
          inner = Context::Row;
        }
        break;
      case Context::Row:
        if (object) {
          record_keyed_ = false;
          inner = Context::Record;
        }
        break;
      case Context::Record:
      case Context::Other: break;
    }
    open_.push_back(inner);
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  // `last` holds the object's previous key when `any` says it had one.
  bool next_key(std::string& last, bool& any, std::string_view key) {
    if (any && !(std::string_view(last) < key)) {
      unordered = true;
      return false;
    }
    any = true;
    last.assign(key);
    return true;
  }

  std::string_view text_;
  Gatherer& g_;
  std::vector<Context> open_;  // bounded by the reader's nesting limit
  std::size_t row_ = 0;
  std::string row_key_;     // the row's latest key: the name of its next value
  std::string record_key_;  // the same inside a record
  bool row_keyed_ = false;     // the open row has had a key
  bool record_keyed_ = false;  // the open record has had a key
  std::string name_;
};

// The table of an array value whose text is `text` (its length sets the
// byte budgets and the gate compares the table with it).
std::optional<std::string> table_of(const json::Value& root, std::string_view text, bool sorted) {
  if (!root.is_array()) return std::nullopt;
  const json::Value::Array& items = root.items();
  const std::size_t n = items.size();
  std::size_t r = 0;
  for (const json::Value& item : items) r += item.is_object();
  if (r < 2 || 2 * r < n) return std::nullopt;

  Gatherer g(sorted);
  for (const json::Value& item : items)
    if (item.is_object()) g.add_row(item);
  return render(g, r, text);
}

// The table of `r` rows gathered from the array whose text is `text`.
std::optional<std::string> render(Gatherer& g, std::size_t r, std::string_view text) {
  std::vector<std::uint32_t> kept;
  for (std::uint32_t i = 0; i < g.columns.size(); ++i)
    if (!g.columns[i].too_wide) kept.push_back(i);
  if (kept.empty()) return std::nullopt;

  {
    std::vector<bool> wanted(g.columns.size(), false);
    for (std::uint32_t i : kept) wanted[i] = true;
    count_distinct(g.columns, g.cells, wanted);
  }

  std::sort(kept.begin(), kept.end(), [&g](std::uint32_t a, std::uint32_t b) {
    const Column& x = g.columns[a];
    const Column& y = g.columns[b];
    if (x.frequency != y.frequency) return x.frequency > y.frequency;
    if (x.distinct != y.distinct) return x.distinct > y.distinct;
    return x.name < y.name;
  });
  if (kept.size() > kMaxColumns) kept.resize(kMaxColumns);

  // rank[column]: its place among the shown columns, or -1.
  std::vector<int> rank(g.columns.size(), -1);
  for (std::size_t i = 0; i < kept.size(); ++i) rank[kept[i]] = static_cast<int>(i);

  const std::size_t len = text.size();
  const std::size_t budget = std::max<std::size_t>(1024, len / 5);
  std::string table;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) table.push_back('\t');
    table.append(g.columns[kept[i]].name);
  }

  std::size_t shown = 0;
  std::string line;
  std::array<const std::string_view*, kMaxColumns> slot{};
  for (std::size_t row = 0; row < g.row_start.size(); ++row) {
    slot.fill(nullptr);
    const std::size_t end = row + 1 < g.row_start.size() ? g.row_start[row + 1] : g.cells.size();
    for (std::size_t c = g.row_start[row]; c < end; ++c) {
      const int at = rank[g.cells[c].column];
      if (at >= 0) slot[static_cast<std::size_t>(at)] = &g.cells[c].text;
    }
    line.clear();
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (i > 0) line.push_back('\t');
      if (slot[i] != nullptr) line.append(*slot[i]);
    }
    if (table.size() + 1 + line.size() > budget) break;
    table.push_back('\n');
    table.append(line);
    ++shown;
  }

  if (!detectorgate::detector_findings(text, table).empty()) return std::nullopt;

  std::string out = "[";
  out.append(std::to_string(len));
  out.append(" bytes offloaded, content table (");
  out.append(std::to_string(shown));
  out.append(" of ");
  out.append(std::to_string(r));
  out.append(" rows");
  if (shown < r) {
    out.append(", ");
    out.append(std::to_string(r - shown));
    out.append(" more rows");
  }
  out.append(", ");
  out.append(std::to_string(kept.size()));
  out.append(
      " fields), call resolve (select=field=value for one record) for omitted fields and full "
      "detail]\n");
  out.append(table);
  return out;
}

}  // namespace

std::optional<std::string> render_scalar(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::Bool: return std::string(value.as_bool() ? "true" : "false");
    case json::Kind::Number: return value.text();
    case json::Kind::String: {
      std::string cell = value.text();
      // A cell stays on its line and in its column.
      for (char& c : cell)
        if (c == '\t' || c == '\n') c = ' ';
      return cell;
    }
    case json::Kind::Null:
    case json::Kind::Array:
    case json::Kind::Object: break;
  }
  return std::nullopt;
}

std::optional<std::string> content_table(std::string_view text) {
  Gatherer g(false);
  RowReader reader(text, g);
  const bool read = json::visit(text, reader);
  if (reader.unordered) {
    const auto value = json::parse(text);
    if (!value) return std::nullopt;
    return table_of(*value, text, false);
  }
  // Not JSON, or not an array.
  if (!read) return std::nullopt;
  if (reader.rows < 2 || 2 * reader.rows < reader.elements) return std::nullopt;
  return render(g, reader.rows, text);
}

std::optional<std::string> content_table(const json::Value& value, std::string_view canonical) {
  // Walked in canonical order, the value reads as its canonical text would.
  return table_of(value, canonical, true);
}

std::optional<std::string> covering_preview(std::string_view text) {
  const auto value = json::parse(text);
  if (!value || !value->is_array()) return std::nullopt;
  std::string canonical;
  atom::write_canonical(*value, canonical);
  return covering_preview(*value, canonical);
}

std::optional<std::string> covering_preview(const json::Value& value, std::string_view canonical) {
  if (canonical.size() < kFloor) return std::nullopt;
  // The value read from the raw text stands for the canonical text once its
  // members are walked in canonical order; no second parse is needed.
  return content_table(value, canonical);
}

bool covers_content(std::string_view text) { return covering_preview(text).has_value(); }

}  // namespace qb::offload
