#include "wires/shred.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <unordered_map>
#include <utility>

namespace qb::shred {

namespace {

using json::Value;
using Values = std::vector<Value>;

// The decoded value stays as deep as the JSON reader accepts (127), so that
// its canonical text reads back; the node chain may be deeper only by "N"
// nodes, which add no level of their own.
constexpr int kMaxValueDepth = json::kMaxDepth - 1;
constexpr int kMaxNodeDepth = 2 * json::kMaxDepth;

// Every value a node hands up occupies one slot of its node's list.
constexpr std::uint64_t kSlot = sizeof(Value);
constexpr std::uint64_t kMember = sizeof(json::Member);

// Charges count copies of cost bytes at once, so that a count of 2^64 - 1
// refuses before a single value is built.
bool charge_each(wire::CopyBudget& budget, std::uint64_t count, std::uint64_t cost) {
  if (cost != 0 && count > UINT64_MAX / cost) return false;
  return budget.charge(count * cost);
}

// Levels of arrays and objects in a value read by the JSON reader (so at most
// 127: the recursion is bounded by the reader's limit).
int value_depth(const Value& v) {
  int inner = 0;
  if (v.is_array()) {
    for (const Value& item : v.items()) inner = std::max(inner, value_depth(item));
  } else if (v.is_object()) {
    for (const json::Member& m : v.members()) inner = std::max(inner, value_depth(m.value));
  } else {
    return 0;
  }
  return inner + 1;
}

bool fits(const Value& v, int depth) {
  return v.is_scalar() || depth + value_depth(v) <= kMaxValueDepth;
}

// Calls f(position) for every set position of a mask, in increasing order.
// The work is the number of set positions plus the listed ones.
template <class F>
void for_each_set(const Mask& mask, F&& f) {
  if (mask.only_listed) {
    for (std::uint64_t i : mask.indices) f(i);
    return;
  }
  std::uint64_t pos = 0;
  for (std::uint64_t skip : mask.indices) {
    for (; pos < skip; ++pos) f(pos);
    pos = skip + 1;
  }
  for (; pos < mask.n; ++pos) f(pos);
}

class Reader {
 public:
  Reader(wire::LineCursor& lines, wire::CopyBudget& budget) : lines_(lines), budget_(budget) {}

  // `depth`: arrays and objects the node's values sit in; `level`: nodes
  // above this one.
  std::optional<Values> node(std::uint64_t n, int depth, int level) {
    if (level >= kMaxNodeDepth) return std::nullopt;
    auto letter = lines_.next();
    if (!letter || letter->size() != 1) return std::nullopt;
    switch ((*letter)[0]) {
      case 'E':
        return Values();
      case 'L':
        return leaf(n, depth);
      case 'N':
        return nulls(n, depth, level);
      case 'A':
        return arrays(n, depth, level);
      case 'O':
        return objects(n, depth, level);
      default:
        return std::nullopt;
    }
  }

 private:
  std::optional<Values> leaf(std::uint64_t n, int depth) {
    auto header = lines_.next();
    if (!header) return std::nullopt;
    auto codec = column::parse_codec(*header);
    if (!codec) return std::nullopt;
    std::string_view cells;
    if (codec->kind != column::CodecKind::Const) {
      auto line = lines_.next();
      if (!line) return std::nullopt;
      cells = *line;
    }
    return decode_leaf(*codec, cells, n, depth, budget_);
  }

  std::optional<Values> nulls(std::uint64_t n, int depth, int level) {
    auto line = lines_.next();
    if (!line) return std::nullopt;
    auto mask = decode_mask(*line, n);
    if (!mask || !charge_each(budget_, n, kSlot)) return std::nullopt;
    const std::uint64_t clear = n - mask->count_set();
    auto child = node(clear, depth, level + 1);
    if (!child || child->size() < clear) return std::nullopt;  // an "E" child runs out

    // The set positions are null; the clear ones take the child's values in
    // order. `n` is charged and nothing can fail from here on, so the room
    // is taken at once.
    Values out;
    out.reserve(static_cast<std::size_t>(n));
    auto next = child->begin();
    const bool listed_null = mask->only_listed;
    auto put = [&](bool null) {
      if (null) {
        out.emplace_back();
      } else {
        out.push_back(std::move(*next++));
      }
    };
    std::uint64_t pos = 0;
    for (std::uint64_t listed : mask->indices) {
      for (; pos < listed; ++pos) put(!listed_null);
      put(listed_null);
      pos = listed + 1;
    }
    for (; pos < n; ++pos) put(!listed_null);
    return out;
  }

  std::optional<Values> arrays(std::uint64_t n, int depth, int level) {
    auto line = lines_.next();
    if (!line) return std::nullopt;
    auto lengths = decode_arr(*line, n);  // n counts, so n is bounded by the line
    if (!lengths) return std::nullopt;
    if (n != 0 && depth >= kMaxValueDepth) return std::nullopt;
    if (!charge_each(budget_, n, kSlot)) return std::nullopt;
    std::uint64_t total = 0;
    for (std::uint64_t len : *lengths) {
      if (len > UINT64_MAX - total) return std::nullopt;
      total += len;
    }
    auto child = node(total, depth + 1, level + 1);
    if (!child || child->size() < total) return std::nullopt;

    Values out;
    out.reserve(lengths->size());
    auto next = child->begin();
    for (std::uint64_t len : *lengths) {
      auto end = next + static_cast<std::ptrdiff_t>(len);
      out.push_back(Value::array(Value::Array(std::make_move_iterator(next), std::make_move_iterator(end))));
      next = end;
    }
    return out;
  }

  std::optional<Values> objects(std::uint64_t n, int depth, int level) {
    auto count_line = lines_.next();
    if (!count_line) return std::nullopt;
    auto n_keys = wire::parse_count(*count_line);
    if (!n_keys) return std::nullopt;

    struct Key {
      std::string name;
      Mask mask;
    };
    std::vector<Key> keys;  // one per line actually read: the count is a claim
    for (std::uint64_t k = 0; k < *n_keys; ++k) {
      auto line = lines_.next();
      if (!line) return std::nullopt;
      auto halves = wire::split_first_tab(*line);
      if (!halves) return std::nullopt;
      auto name = wire::read_string_token(halves->first);
      if (!name) return std::nullopt;
      auto mask = decode_mask(halves->second, n);
      if (!mask) return std::nullopt;
      keys.push_back(Key{std::move(*name), std::move(*mask)});
    }
    if (n != 0 && depth >= kMaxValueDepth) return std::nullopt;
    if (!charge_each(budget_, n, kSlot)) return std::nullopt;
    for (const Key& key : keys) {
      if (!charge_each(budget_, key.mask.count_set(), kMember + key.name.size())) return std::nullopt;
    }

    std::vector<Values> children;
    children.reserve(keys.size());
    for (const Key& key : keys) {
      const std::uint64_t wanted = key.mask.count_set();
      auto child = node(wanted, depth + 1, level + 1);
      if (!child || child->size() < wanted) return std::nullopt;
      children.push_back(std::move(*child));
    }

    // A key listed twice keeps the position of its first insertion in a row
    // and takes the later value. Only such keys need to find their member
    // again, through a row -> member map held by the key's first occurrence.
    std::vector<std::size_t> first(keys.size());
    std::vector<bool> repeated(keys.size(), false);
    {
      std::unordered_map<std::string_view, std::size_t> seen;
      for (std::size_t k = 0; k < keys.size(); ++k) {
        auto [it, fresh] = seen.try_emplace(keys[k].name, k);
        first[k] = it->second;
        if (!fresh) repeated[it->second] = true;
      }
    }
    std::unordered_map<std::size_t, std::unordered_map<std::uint64_t, std::size_t>> placed;

    // Every child is there, so all n rows will be built: their room, and
    // that of each row's members, is taken once.
    std::vector<std::uint32_t> widths(static_cast<std::size_t>(n), 0);
    for (const Key& key : keys) for_each_set(key.mask, [&](std::uint64_t r) { ++widths[r]; });
    Values rows;
    rows.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t r = 0; r < n; ++r) {
      json::Value::Object members;
      members.reserve(widths[r]);
      rows.push_back(Value::object(std::move(members)));
    }
    // Key by key rather than row by row: each key visits only the rows its
    // mask sets, and rows still receive their keys in key order.
    for (std::size_t k = 0; k < keys.size(); ++k) {
      auto next = children[k].begin();
      const std::size_t group = first[k];
      for_each_set(keys[k].mask, [&](std::uint64_t r) {
        json::Value::Object& members = rows[r].members();
        if (repeated[group]) {
          auto [it, fresh] = placed[group].try_emplace(r, members.size());
          if (!fresh) {
            members[it->second].value = std::move(*next++);
            return;
          }
        }
        members.push_back(json::Member{keys[k].name, std::move(*next++)});
      });
    }
    return rows;
  }

  wire::LineCursor& lines_;
  wire::CopyBudget& budget_;
};

// What one wire may spend on the values it decodes. A line of a few bytes can
// stand for any number of values, so the allowance grows with the wire, up to
// the per-wire allowance of the other decoders: a wire of a few bytes cannot
// keep the verifier busy building millions of values, and any wire of 1 MB
// or more gets the full allowance.
std::uint64_t allowance(std::size_t wire_bytes) {
  constexpr std::uint64_t kFloor = std::uint64_t{16} << 20;
  constexpr std::uint64_t kPerWireByte = 256;
  const std::uint64_t grown = kFloor + kPerWireByte * wire_bytes;
  return grown < wire::kCopyBudgetBytes ? grown : wire::kCopyBudgetBytes;
}

// Bytes of the UTF-8 character that starts with this byte (the text is known
// to be well formed).
std::size_t char_size(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

}  // namespace

std::optional<Mask> decode_mask(std::string_view text, std::uint64_t n) {
  if (text.empty()) return std::nullopt;
  Mask mask;
  mask.n = n;
  const char kind = text.front();
  if (kind == '*') {
    if (text.size() != 1) return std::nullopt;
    return mask;
  }
  if (kind != '+' && kind != '-') return std::nullopt;
  mask.only_listed = kind == '+';
  const std::string_view list = text.substr(1);
  if (list.empty()) return mask;
  wire::SplitCursor pieces(list, ',');
  while (auto piece = pieces.next()) {
    auto index = wire::parse_count(*piece);
    if (!index || *index >= n) return std::nullopt;
    mask.indices.push_back(*index);
  }
  auto& ix = mask.indices;
  if (!std::is_sorted(ix.begin(), ix.end())) std::sort(ix.begin(), ix.end());
  ix.erase(std::unique(ix.begin(), ix.end()), ix.end());
  return mask;
}

std::optional<std::vector<std::uint64_t>> decode_arr(std::string_view line, std::uint64_t n) {
  std::vector<std::uint64_t> lengths;
  if (!line.empty()) {
    wire::SplitCursor pieces(line, ',');
    while (auto piece = pieces.next()) {
      if (lengths.size() == n) return std::nullopt;
      auto len = wire::parse_count(*piece);
      if (!len) return std::nullopt;
      lengths.push_back(*len);
    }
  }
  if (lengths.size() != n) return std::nullopt;
  return lengths;
}

std::optional<std::vector<json::Value>> decode_leaf(const column::DecodedCodec& codec,
                                                    std::string_view cells, std::uint64_t n,
                                                    int depth, wire::CopyBudget& budget) {
  Values out;
  if (codec.kind == column::CodecKind::Const) {
    if (n != 0 && !fits(codec.value, depth)) return std::nullopt;
    if (!charge_each(budget, n, wire::copy_size(codec.value))) return std::nullopt;
    out.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(codec.value);
    return out;
  }
  if (n == 0) {
    if (!cells.empty()) return std::nullopt;
    return out;
  }
  if (cells.empty()) return std::nullopt;
  const std::size_t sep_size = char_size(static_cast<unsigned char>(cells.front()));
  if (sep_size > cells.size()) return std::nullopt;
  const std::string_view sep = cells.substr(0, sep_size);
  const std::string_view rest = cells.substr(sep_size);
  // Room for as many cells as the line can hold, if fewer than n.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, rest.size() / sep_size + 1)));
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = sep_size == 1 ? rest.find(sep.front(), pos) : rest.find(sep, pos);
    if (end == std::string_view::npos) end = rest.size();
    if (out.size() == n) return std::nullopt;  // more cells than values
    auto v = column::decode_cell(codec, rest.substr(pos, end - pos));
    if (!v || !fits(*v, depth) || !budget.charge(wire::copy_size(*v))) return std::nullopt;
    out.push_back(std::move(*v));
    if (end == rest.size()) break;
    pos = end + sep_size;
  }
  if (out.size() != n) return std::nullopt;
  return out;
}

std::optional<std::vector<json::Value>> decode_node(wire::LineCursor& lines, std::uint64_t n,
                                                    wire::CopyBudget& budget) {
  return Reader(lines, budget).node(n, 0, 0);
}

std::optional<std::vector<json::Value>> decode_node(wire::LineCursor& lines, std::uint64_t n) {
  wire::CopyBudget budget;
  return decode_node(lines, n, budget);
}

std::optional<json::Value> decode(std::string_view text) {
  // The tag first: most texts the verifier offers are not this format.
  if (text.substr(0, 5) != "QBSHR" || !wire::is_text(text)) return std::nullopt;
  wire::LineCursor lines(text);
  const std::string_view header = wire::trim_white_space(lines.next()->substr(5));
  std::uint64_t n = 1;
  const bool is_array = header != "V";
  if (is_array) {
    if (header.substr(0, 2) != "A ") return std::nullopt;
    auto count = wire::parse_count(header.substr(2));  // refuses a further space
    if (!count) return std::nullopt;
    n = *count;
  }

  wire::CopyBudget budget(allowance(text.size()));
  // The elements of an "A" wire sit inside its array.
  auto values = Reader(lines, budget).node(n, is_array ? 1 : 0, 0);
  if (!values) return std::nullopt;
  // One empty line may end the wire; what follows it is not read.
  if (auto after = lines.next(); after && !after->empty()) return std::nullopt;
  if (!is_array) {
    if (values->size() != 1) return std::nullopt;
    return std::move(values->front());
  }
  return Value::array(std::move(*values));
}

}  // namespace qb::shred
