#include "wires/lock.h"

#include <memory>

#include "core/tokens.h"
#include "wires/nested.h"
#include "wires/wire.h"

namespace qb::lock {

namespace {

constexpr std::string_view kTag = "QBLOCK";
constexpr std::string_view kOpening = "[[package]]";
constexpr std::string_view kScalarKeys[] = {"name", "version", "source", "checksum"};

void append_block(const json::Value& package, std::string& out) {
  out += kOpening;
  for (std::string_view key : kScalarKeys) {
    if (const json::Value* v = package.find(key)) {
      out.push_back('\n');
      out += key;
      out += " = ";
      wire::write_value_token(*v, out);
    }
  }
  if (const json::Value* deps = package.find("dependencies"); deps && deps->is_array()) {
    out += "\ndependencies = [";
    for (const json::Value& item : deps->items()) {
      out += "\n ";
      wire::write_value_token(item, out);
      out.push_back(',');
    }
    out += "\n]";
  }
}

// The items of a multi-line dependencies list, from the line after its "["
// up to a line that is exactly "]" or the end of the block. False when an
// item is not one JSON string.
bool read_list(wire::LineCursor& lines, json::Value& list) {
  list = json::Value::array();
  while (auto line = lines.next()) {
    if (*line == "]") return true;
    std::string_view item = wire::trim_white_space(*line);
    while (!item.empty() && item.back() == ',') item.remove_suffix(1);
    auto value = json::parse(item);
    if (!value || !value->is_string()) return false;
    list.push(std::move(*value));
  }
  return true;
}

// One "[[package]]" block as a record; nothing when a line does not parse.
std::optional<json::Value> read_block(std::string_view block) {
  wire::LineCursor lines(block);
  if (lines.next() != kOpening) return std::nullopt;
  json::Value record = json::Value::object();
  while (auto line = lines.next()) {
    const std::size_t eq = line->find(" = ");
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = line->substr(0, eq);
    const std::string_view value_text = line->substr(eq + 3);
    json::Value value;
    if (key == "dependencies" && value_text == "[") {
      if (!read_list(lines, value)) return std::nullopt;
    } else {
      auto parsed = json::parse(value_text);
      if (!parsed) return std::nullopt;
      value = std::move(*parsed);
    }
    record.set(std::string(key), std::move(value));
  }
  return record;
}

}  // namespace

std::string build_block(const json::Value& package) {
  std::string out;
  append_block(package, out);
  return out;
}

std::optional<std::string> encode(std::string_view text) {
  const std::size_t start = text.find("[[package]]\n");
  if (start == std::string_view::npos) return std::nullopt;
  const std::string_view preamble = text.substr(0, start);
  const char flag = wire::newline_flag(text);
  std::string_view body = text.substr(start);
  while (!body.empty() && body.back() == '\n') body.remove_suffix(1);

  json::Value records = json::Value::array();
  std::size_t pos = 0;
  for (;;) {
    const std::size_t end = body.find("\n\n", pos);
    auto record = read_block(body.substr(pos, end == std::string_view::npos ? end : end - pos));
    if (!record) return std::nullopt;
    records.push(std::move(*record));
    if (end == std::string_view::npos) break;
    pos = end + 2;
  }
  if (records.items().size() < 3) return std::nullopt;

  const Nested table(std::make_shared<ByteCounter>());
  auto encoded = table.try_encode(records);
  if (!encoded) return std::nullopt;

  std::string out;
  out.reserve(preamble.size() + encoded->wire.size() + 32);
  out += kTag;
  out.push_back(' ');
  out.push_back(flag);
  out.push_back(' ');
  out += std::to_string(preamble.size());
  out.push_back('\n');
  out += preamble;
  out += encoded->wire;

  // Keys outside the five, another order, one-line lists, values not in
  // compact JSON or extra final newlines would come back different: refused.
  // So are bytes that are not UTF-8, which the decoder refuses since a wire
  // is text.
  auto back = decode(out);
  if (!back || *back != text) return std::nullopt;
  return out;
}

std::optional<std::string> decode(std::string_view wire_text) {
  if (wire_text.substr(0, kTag.size()) != kTag || !wire::is_text(wire_text)) return std::nullopt;
  const std::size_t newline = wire_text.find('\n');
  if (newline == std::string_view::npos) return std::nullopt;
  const std::string_view rest = wire_text.substr(newline + 1);

  wire::SplitCursor fields(wire_text.substr(0, newline), ' ');
  if (fields.next() != kTag) return std::nullopt;
  auto flag = fields.next();
  if (!flag) return std::nullopt;
  auto length_field = fields.next();
  if (!length_field) return std::nullopt;
  auto length = wire::parse_count(*length_field);
  if (!length || *length > rest.size()) return std::nullopt;
  const std::size_t cut = static_cast<std::size_t>(*length);
  // A cut inside a character would split it between preamble and table.
  if (cut < rest.size() && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) {
    return std::nullopt;
  }

  // The table's copies and the blocks' copies of its values share one
  // allowance.
  wire::CopyBudget budget;
  auto table = nested::decode_within(rest.substr(cut), budget);
  if (!table || !table->is_array()) return std::nullopt;

  std::string out(rest.substr(0, cut));
  bool first = true;
  for (const json::Value& package : table->items()) {
    if (!package.is_object()) return std::nullopt;
    if (!first) out += "\n\n";
    first = false;
    const std::size_t before = out.size();
    append_block(package, out);
    if (!budget.charge(out.size() - before)) return std::nullopt;
  }
  if (*flag == "1") out.push_back('\n');
  return out;
}

}  // namespace qb::lock
