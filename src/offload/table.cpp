#include "offload/table.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <span>
#include <unordered_map>
#include <vector>

#include "analyzers/detectorgate.h"
#include "core/atom.h"
#include "offload/offload.h"
#include "wires/wire.h"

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

// One cell of a column: a view of its text and the row it belongs to. The
// size fits 32 bits because a longer cell is too wide to be kept at all.
struct Cell {
  const char* data;
  std::uint32_t size;
  std::uint32_t row;
  std::string_view text() const { return {data, size}; }
};

struct Column {
  std::string name;
  std::uint64_t frequency = 0;
  bool too_wide = false;  // some cell is wider than kMaxWidth characters
  std::uint64_t distinct = 0;
  // The column's cells in row order, at most one per row. A column that is
  // too wide is never shown or counted, so it keeps none.
  std::vector<Cell> cells;
};

// The cell of a scalar, as render_scalar makes it, without copying: a view
// into the value itself unless a tab or a line feed had to be replaced.
std::optional<std::string_view> cell_of(const json::Value& value, std::deque<std::string>& owned) {
  switch (value.kind()) {
    case json::Kind::Bool: return value.as_bool() ? std::string_view("true") : std::string_view("false");
    case json::Kind::Number: return std::string_view(value.text());
    case json::Kind::String: {
      const std::string& text = value.text();
      if (!wire::has_tab_or_newline(text)) return std::string_view(text);
      return std::string_view(owned.emplace_back(*render_scalar(value)));
    }
    case json::Kind::Null:
    case json::Kind::Array:
    case json::Kind::Object: break;
  }
  return std::nullopt;
}

// Column statistics and every row's cells, gathered in one pass over the
// rows. The cells are kept by column, as counting distinct cells wants
// them; rendering walks the columns side by side, row by row.
class Gatherer {
 public:
  // `sorted`: walk each object's members in canonical (bytewise key) order
  // instead of their order in the value, so that a value read from a raw
  // text gives the table of its canonical text. `rows` (0 when unknown) and
  // `text_size` let a column reserve room for a cell in every row still to
  // come; since every cell takes at least four bytes of the text, no more
  // than text_size / 4 cells are ever reserved in all.
  Gatherer(bool sorted, std::size_t rows, std::size_t text_size)
      : sorted_(sorted), expected_rows_(rows), reserve_left_(text_size / 4) {}

  // Opens the next row; answers its index.
  std::size_t begin_row() {
    place_ = 0;
    // Row indices are kept in 32 bits; a text of four billion rows (over
    // ten gigabytes) gives no table rather than a wrong one.
    if (rows_ == UINT32_MAX) overflow_ = true;
    return overflow_ ? UINT32_MAX : rows_++;
  }

  std::size_t rows() const { return rows_; }
  bool overflow() const { return overflow_; }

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
  // in the column named `name`; a second cell of the same row replaces the
  // first.
  void add(std::size_t row, std::string_view name, std::string_view cell) {
    const std::int64_t found = column_of(name, row);
    if (found < 0) return;
    Column& col = columns[static_cast<std::size_t>(found)];
    ++col.frequency;
    if (col.too_wide) return;
    if (cell.size() > UINT32_MAX || too_wide(cell)) {
      col.too_wide = true;
      std::vector<Cell>().swap(col.cells);
      return;
    }
    const Cell c{cell.data(), static_cast<std::uint32_t>(cell.size()), static_cast<std::uint32_t>(row)};
    if (!col.cells.empty() && col.cells.back().row == c.row) {
      col.cells.back() = c;
    } else {
      col.cells.push_back(c);
    }
  }

  // Keeps a cell that is not a view of the text; pointers stay valid.
  std::string& own(std::string cell) { return owned_.emplace_back(std::move(cell)); }

  std::vector<Column> columns;

 private:
  // The members of an object in the order walked, in `order.buf`. Rows
  // mostly list their keys in one order: when sorting, the permutation the
  // previous object of the same place needed is tried first, and kept when
  // it gives strictly ascending keys, which only the sorted order does.
  struct Order {
    std::vector<const json::Member*> buf;
    std::vector<std::uint32_t> last;  // member indices in sorted order
  };

  const std::vector<const json::Member*>& ordered(const json::Value& object, Order& order) const {
    std::vector<const json::Member*>& buf = order.buf;
    const json::Value::Object& members = object.members();
    buf.clear();
    const auto by_key = [](const json::Member* a, const json::Member* b) {
      return json::key_less(a->key, b->key);
    };
    const auto ascending = [&buf, &by_key] {
      for (std::size_t i = 1; i < buf.size(); ++i)
        if (!by_key(buf[i - 1], buf[i])) return false;
      return true;
    };
    if (sorted_ && order.last.size() == members.size() && !members.empty()) {
      for (const std::uint32_t i : order.last) buf.push_back(&members[i]);
      if (ascending()) return buf;
      buf.clear();
    }
    for (const json::Member& m : members) buf.push_back(&m);
    // A value read from canonical text is in order already: one look at each
    // neighbour spares the sort.
    if (sorted_ && !std::is_sorted(buf.begin(), buf.end(), by_key)) {
      std::sort(buf.begin(), buf.end(), by_key);
      order.last.clear();
      for (const json::Member* m : buf) order.last.push_back(static_cast<std::uint32_t>(m - members.data()));
    }
    return buf;
  }

  // The column of a name, -1 for noise. Records mostly repeat one shape, so
  // the name met at the same place of the previous row is tried before the
  // map: `place_` counts the names met so far in the current row.
  std::int64_t column_of(std::string_view name, std::size_t row) {
    if (place_ < recent_.size() && recent_[place_].name == name) return recent_[place_++].id;
    lookup_.assign(name);
    auto it = index_.find(lookup_);
    if (it == index_.end()) {
      // Noise names are remembered too, so each distinct name is checked once.
      const std::int64_t id = is_noise(name) ? -1 : static_cast<std::int64_t>(columns.size());
      it = index_.emplace(lookup_, id).first;
      if (id >= 0) {
        Column& col = columns.emplace_back();
        col.name = lookup_;
        // Records mostly share their fields: room for a cell in each row to
        // come spares the regrowth (and the fresh pages) of every column.
        if (expected_rows_ > row) {
          const std::size_t room = std::min(expected_rows_ - row, reserve_left_);
          col.cells.reserve(room);
          reserve_left_ -= room;
        }
      }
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
  std::size_t expected_rows_;
  std::size_t reserve_left_;  // cells that columns may still reserve
  std::uint32_t rows_ = 0;
  bool overflow_ = false;
  std::unordered_map<std::string, std::int64_t> index_;  // name -> column, -1 for noise
  // The names of the last row that reached each place, with their columns.
  std::vector<Recent> recent_;
  std::size_t place_ = 0;
  std::string lookup_;  // the name being looked up, as the map's key type
  Order outer_;
  Order inner_;
  std::string name_;
  std::deque<std::string> owned_;  // cells that differ from their value's text
};

// A cell of up to 16 bytes as two words that together cover every byte:
// the first and the last 8 bytes (or 4, which overlap in the middle), or
// for under 4 bytes the first, middle and last. Two cells of the same size
// are then equal exactly when their words are. Most cells are this short,
// and hashing and comparing the words inline costs a fraction of the
// library's out-of-line hash and memcmp, which dominated counting.
constexpr std::size_t kShortCell = 16;

struct Words {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  bool operator==(const Words&) const = default;
};

Words words_of(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  Words w;
  if (n >= 8) {
    std::memcpy(&w.a, p, 8);
    std::memcpy(&w.b, p + n - 8, 8);
  } else if (n >= 4) {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::memcpy(&x, p, 4);
    std::memcpy(&y, p + n - 4, 4);
    w.a = x;
    w.b = y;
  } else if (n > 0) {
    w.a = static_cast<unsigned char>(p[0]) | static_cast<std::uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8;
    w.b = static_cast<unsigned char>(p[n - 1]);
  }
  return w;
}

std::size_t hash_of(std::string_view s) {
  if (s.size() > kShortCell) return std::hash<std::string_view>()(s);
  const Words w = words_of(s);
  // A multiply-xorshift mix, so that the low bits the table uses depend on
  // every byte.
  std::uint64_t x = w.a ^ std::rotl(w.b * 0xC2B2AE3D27D4EB4Full, 31) ^ s.size();
  x *= 0x9E3779B97F4A7C15ull;
  x ^= x >> 32;
  x *= 0xD6E8FEB86659FD93ull;
  x ^= x >> 32;
  return static_cast<std::size_t>(x);
}

bool same_text(std::string_view x, std::string_view y) {
  if (x.size() != y.size()) return false;
  if (x.size() <= kShortCell) return words_of(x) == words_of(y);
  return x == y;
}

// Counts the distinct cells of a column into Column::distinct, in an
// open-addressing table sized to that column alone, at most half full and
// small enough to stay in cache. Each slot keeps its cell's hash beside its
// place (plus one, 0 for a free slot), so a probe compares texts only when
// their hashes are equal. `slots` is scratch shared by the columns.
struct Slot {
  std::size_t hash = 0;
  std::size_t cell = 0;
};

void count_distinct(Column& column, std::vector<Slot>& slots) {
  const std::vector<Cell>& cells = column.cells;
  const std::size_t n = cells.size();
  if (n == 0) return;
  std::size_t capacity = 16;
  while (capacity < 2 * n) capacity *= 2;
  slots.assign(capacity, Slot{});
  const std::size_t mask = capacity - 1;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view text = cells[i].text();
    const std::size_t hash = hash_of(text);
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      Slot& slot = slots[at];
      if (slot.cell == 0) {
        slot = Slot{hash, i + 1};
        ++column.distinct;
        break;
      }
      if (slot.hash == hash && same_text(cells[slot.cell - 1].text(), text)) break;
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

  Gatherer g(sorted, r, text.size());
  for (const json::Value& item : items)
    if (item.is_object()) g.add_row(item);
  return render(g, r, text);
}

// The table of `r` rows gathered from the array whose text is `text`.
std::optional<std::string> render(Gatherer& g, std::size_t r, std::string_view text) {
  if (g.overflow()) return std::nullopt;
  std::vector<std::uint32_t> kept;
  for (std::uint32_t i = 0; i < g.columns.size(); ++i)
    if (!g.columns[i].too_wide) kept.push_back(i);
  if (kept.empty()) return std::nullopt;

  {
    std::vector<Slot> slots;
    for (std::uint32_t i : kept) count_distinct(g.columns[i], slots);
  }

  std::sort(kept.begin(), kept.end(), [&g](std::uint32_t a, std::uint32_t b) {
    const Column& x = g.columns[a];
    const Column& y = g.columns[b];
    if (x.frequency != y.frequency) return x.frequency > y.frequency;
    if (x.distinct != y.distinct) return x.distinct > y.distinct;
    return x.name < y.name;
  });
  if (kept.size() > kMaxColumns) kept.resize(kMaxColumns);
  std::array<const Column*, kMaxColumns> shown_columns{};
  for (std::size_t i = 0; i < kept.size(); ++i) shown_columns[i] = &g.columns[kept[i]];
  const std::span<const Column* const> columns(shown_columns.data(), kept.size());

  // The shown columns are walked side by side: next[i] is the first cell of
  // columns[i] not yet passed, so row `row` has a cell there exactly when
  // that cell's row is `row`.
  std::array<std::size_t, kMaxColumns> next{};
  const auto cell_at = [&](std::size_t i, std::uint32_t row) -> const Cell* {
    const std::vector<Cell>& cells = columns[i]->cells;
    if (next[i] < cells.size() && cells[next[i]].row == row) return &cells[next[i]++];
    return nullptr;
  };

  // First the sizes: the header, then each row while the table stays
  // within the budget, so that the reply is written once, at its size.
  const std::size_t len = text.size();
  const std::size_t budget = std::max<std::size_t>(1024, len / 5);
  std::size_t size = columns.size() - 1;
  for (const Column* col : columns) size += col->name.size();
  std::size_t shown = 0;
  for (std::uint32_t row = 0; row < g.rows(); ++row) {
    std::size_t line = columns.size() - 1;
    for (std::size_t i = 0; i < columns.size(); ++i)
      if (const Cell* c = cell_at(i, row)) line += c->size;
    if (size + 1 + line > budget) break;
    size += 1 + line;
    ++shown;
  }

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
  out.append(std::to_string(columns.size()));
  out.append(
      " fields), call resolve (select=field=value for one record) for omitted fields and full "
      "detail]\n");
  const std::size_t table_at = out.size();
  out.reserve(table_at + size);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out.push_back('\t');
    out.append(columns[i]->name);
  }
  next.fill(0);
  for (std::uint32_t row = 0; row < shown; ++row) {
    out.push_back('\n');
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) out.push_back('\t');
      if (const Cell* c = cell_at(i, row)) out.append(c->data, c->size);
    }
  }

  if (!detectorgate::passes(text, std::string_view(out).substr(table_at))) return std::nullopt;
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
  Gatherer g(false, 0, text.size());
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
