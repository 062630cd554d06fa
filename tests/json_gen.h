// Deterministic generators of JSON values shaped like tool outputs (records
// with side collections, documents mixing tables and scalars), with the
// awkward texts and numbers that wires must carry, and a byte mutator for
// decoder robustness loops.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace qb::testgen {

class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }

  std::string text() {
    static const char* const pieces[] = {
        "",  "a",        "tab\there", "nl\nx", "q\"uote", "back\\slash", "\001ctl", "\x1f",
        "é", "日本語",   "😀",        "a.b",   " ",       "\x7f",        "key",         "_fk",
        "x", "\r\n",     "\b\f",      "1",     "true",    "null",        "[1]",         "QBNEST 1 0 0"};
    std::string s;
    const std::size_t n = below(3) + (chance(80) ? 1 : 0);
    for (std::size_t i = 0; i < n; ++i) s += pieces[below(std::size(pieces))];
    return s;
  }

  std::string key() {
    static const char* const keys[] = {"id",    "name", "a.b",  "key",  "value", "_fk", "__fk", "",
                                       "é",     "t\tb", "x",    "y",    "status", "tags", "meta",
                                       "_key",  "code", "n\nl", "q\"k"};
    return keys[below(std::size(keys))];
  }

  json::Value number() {
    static const char* const numbers[] = {"0", "1", "-0", "1.0", "1e2", "1E+2", "-3.5", "7",
                                          "123456789012345678901234567890",
                                          "18446744073709551615", "-9223372036854775808", "0.10"};
    return json::Value::number_literal(numbers[below(std::size(numbers))]);
  }

  json::Value scalar() {
    switch (below(6)) {
      case 0: return json::Value::null();
      case 1: return json::Value::boolean(chance(50));
      case 2:
      case 3: return number();
      default: return json::Value::string(text());
    }
  }

  json::Value value(int depth) {
    if (depth <= 0 || chance(60)) return scalar();
    if (chance(50)) {
      json::Value a = json::Value::array();
      for (std::size_t i = below(4); i > 0; --i) a.push(value(depth - 1));
      return a;
    }
    return object(below(5), depth - 1);
  }

  json::Value object(std::size_t members, int depth) {
    json::Value o = json::Value::object();
    for (std::size_t i = 0; i < members; ++i) o.set(key(), value(depth));
    return o;
  }

  // A field value that is often a side collection: an array of objects, an
  // object of 3 to 6 entries, or something ordinary.
  json::Value side_value() {
    switch (below(5)) {
      case 0:
      case 1: {
        json::Value a = json::Value::array();
        for (std::size_t i = below(4); i > 0; --i) a.push(object(1 + below(3), 1));
        return a;
      }
      case 2: return object(3 + below(4), 1);
      default: return value(1);
    }
  }

  // An array of records, each with a usually unique id, some plain fields and
  // some fields holding collections.
  json::Value records() {
    json::Value a = json::Value::array();
    const std::size_t n = 2 + below(7);
    const bool string_ids = chance(30);
    for (std::size_t i = 0; i < n; ++i) {
      json::Value r = json::Value::object();
      if (!chance(5)) {
        const std::size_t id = chance(95) ? i : 0;
        r.set("id", string_ids ? json::Value::string(label("u", id))
                               : json::Value::number(static_cast<std::uint64_t>(id)));
      }
      r.set("name", json::Value::string(text()));
      if (chance(70)) r.set("items", side_value());
      if (chance(40)) r.set("attrs", side_value());
      for (std::size_t k = below(3); k > 0; --k) r.set(key(), value(2));
      a.push(std::move(r));
    }
    return a;
  }

  // A document: some scalars and small values, a table of records, an object
  // of objects and an object of mixed entries.
  json::Value document() {
    json::Value d = json::Value::object();
    for (std::size_t k = below(3); k > 0; --k) d.set(key(), value(2));
    if (chance(70)) d.set("rows", records());
    if (chance(40)) {
      json::Value o = json::Value::object();
      for (std::size_t i = 7 + below(4); i > 0; --i)
        o.set(label("k", i) + text(), object(1 + below(3), 1));
      d.set("byName", std::move(o));
    }
    if (chance(40)) {
      json::Value o = json::Value::object();
      for (std::size_t i = 7 + below(4); i > 0; --i) o.set(label("e", i), value(1));
      d.set("settings", std::move(o));
    }
    if (chance(20)) d.set("one", records().items().front());
    return d;
  }

  // One random edit of a wire: a byte changed, removed or inserted, a line
  // duplicated, or a number swapped for a huge one.
  void mutate(std::string& w) {
    static const char bytes[] = {'\n', '\t', '0', '9', '"', '\\', '{', 'x', ' ', 'j', 's', '\xff', '.'};
    if (w.empty()) {
      w.push_back(bytes[below(sizeof bytes)]);
      return;
    }
    const std::size_t at = below(w.size());
    switch (below(6)) {
      case 0: w[at] = bytes[below(sizeof bytes)]; break;
      case 1: w.erase(at, 1); break;
      case 2: w.insert(at, 1, bytes[below(sizeof bytes)]); break;
      case 3: {
        const std::size_t start = w.rfind('\n', at) == std::string::npos ? 0 : w.rfind('\n', at) + 1;
        std::size_t end = w.find('\n', at);
        if (end == std::string::npos) end = w.size();
        w.insert(start, w.substr(start, end - start) + "\n");
        break;
      }
      case 4:
        if (w[at] >= '0' && w[at] <= '9') w.insert(at, "1844674407370955161");
        break;
      default: w.resize(at); break;
    }
  }

 private:
  // A prefix and a number (built by appending, which keeps g++ 12's
  // -Wrestrict false positive on "literal" + std::string away).
  static std::string label(std::string_view prefix, std::size_t n) {
    std::string s(prefix);
    s += std::to_string(n);
    return s;
  }

  std::mt19937_64 rng_;
};

}  // namespace qb::testgen
