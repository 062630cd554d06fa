#include "core/atom.h"

#include <algorithm>
#include <unordered_set>

namespace qb::atom {

void write_json_string(std::string_view text, std::string& out) {
  json::write_string(text, out, json::Escapes::Canonical);
}

namespace {

// Writes canonical text into a sink's string. One writer serves both the
// text itself and the comparison with an expected text, so the two can never
// disagree on a byte.
//
// Objects whose keys are already in order (what decoders that write sorted
// keys give back) are written as they stand; the others are sorted through
// `order_`, one vector used as a stack by every object on the way down, so
// that no object allocates its own.
template <typename Sink>
class CanonicalWriter {
 public:
  explicit CanonicalWriter(Sink& sink) : sink_(sink) {}

  void write(const json::Value& value) {
    std::string& out = sink_.out();
    switch (value.kind()) {
      case json::Kind::Null: out.append("null"); break;
      case json::Kind::Bool: out.append(value.as_bool() ? "true" : "false"); break;
      case json::Kind::Number: out.append(value.text()); break;
      case json::Kind::String: write_json_string(value.text(), out); break;
      case json::Kind::Array: {
        out.push_back('[');
        bool first = true;
        for (const json::Value& item : value.items()) {
          if (!first) sink_.out().push_back(',');
          first = false;
          write(item);
          if (sink_.stopped()) return;
        }
        sink_.out().push_back(']');
        break;
      }
      case json::Kind::Object:
        if (!write_object(value.members())) return;
        break;
    }
    sink_.wrote();
  }

 private:
  // False when the sink stopped on the way.
  bool write_object(const json::Value::Object& members) {
    sink_.out().push_back('{');
    // Keys of one object are distinct, so any sort gives the same order;
    // std::string's operator< compares bytes as unsigned char.
    bool sorted = true;
    for (std::size_t i = 1; i < members.size() && sorted; ++i) {
      sorted = json::key_less(members[i - 1].key, members[i].key);
    }
    if (sorted) {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (!member(members[i], i == 0)) return false;
      }
    } else {
      // Indices, not iterators: writing a member below may grow `order_`.
      const std::size_t base = order_.size();
      for (const json::Member& m : members) order_.push_back(&m);
      std::sort(order_.begin() + static_cast<std::ptrdiff_t>(base), order_.end(),
                [](const json::Member* a, const json::Member* b) { return json::key_less(a->key, b->key); });
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (!member(*order_[base + i], i == 0)) return false;
      }
      order_.resize(base);
    }
    sink_.out().push_back('}');
    return true;
  }

  bool member(const json::Member& m, bool first) {
    std::string& out = sink_.out();
    if (!first) out.push_back(',');
    write_json_string(m.key, out);
    out.push_back(':');
    write(m.value);
    return !sink_.stopped();
  }

  Sink& sink_;
  std::vector<const json::Member*> order_;
};

// Writes straight into the caller's string.
class TextSink {
 public:
  explicit TextSink(std::string& out) : out_(out) {}
  std::string& out() { return out_; }
  void wrote() {}
  bool stopped() const { return false; }

 private:
  std::string& out_;
};


}  // namespace

void write_canonical(const json::Value& value, std::string& out) {
  TextSink sink(out);
  CanonicalWriter<TextSink>(sink).write(value);
}

bool canonical_equals(const json::Value& value, std::string_view expected) {
  MatchSink sink(expected);
  CanonicalWriter<MatchSink>(sink).write(value);
  return sink.finish();
}

struct ArrayMatcher::State {
  explicit State(std::string_view expected) : sink(expected), writer(sink) {}
  MatchSink sink;
  CanonicalWriter<MatchSink> writer;  // its sort vector serves every element
};

ArrayMatcher::ArrayMatcher(std::string_view expected)
    : state_(std::make_unique<State>(expected)) {
  state_->sink.out().push_back('[');
}

ArrayMatcher::~ArrayMatcher() = default;

bool ArrayMatcher::item(const json::Value& element) {
  if (state_->sink.stopped()) return false;
  if (!first_) state_->sink.out().push_back(',');
  first_ = false;
  state_->writer.write(element);
  return !state_->sink.stopped();
}

bool ArrayMatcher::finish() {
  if (state_->sink.stopped()) return false;
  state_->sink.out().push_back(']');
  return state_->sink.finish();
}

std::string canonicalize(const json::Value& value) {
  std::string out;
  write_canonical(value, out);
  return out;
}

void walk(const json::Value& value, std::vector<Atom>& atoms) {
  switch (value.kind()) {
    case json::Kind::Null: atoms.push_back({"null", AtomKind::Null}); return;
    case json::Kind::Bool:
      atoms.push_back({value.as_bool() ? "true" : "false", AtomKind::Bool});
      return;
    case json::Kind::Number: atoms.push_back({value.text(), AtomKind::Number}); return;
    case json::Kind::String: atoms.push_back({value.text(), AtomKind::String}); return;
    case json::Kind::Array:
      for (const json::Value& item : value.items()) walk(item, atoms);
      return;
    case json::Kind::Object:
      for (const json::Member& m : value.members()) {
        atoms.push_back({m.key, AtomKind::Key});
        walk(m.value, atoms);
      }
      return;
  }
}

namespace {

// Keeps the keys read so far in each open object. Small objects are scanned
// linearly; a set takes over once an object grows.
class DuplicateKeyFinder final : public json::Visitor {
 public:
  bool found = false;
  bool complete = false;  // the first value has been read to its end

  bool null_value() override { return scalar(); }
  bool bool_value(bool) override { return scalar(); }
  bool number_value(std::string_view) override { return scalar(); }
  bool string_value(std::string_view) override { return scalar(); }
  bool begin_array() override {
    ++depth_;
    return true;
  }
  bool end_array() override { return close(); }
  bool begin_object() override {
    ++depth_;
    if (objects_ == keys_.size()) keys_.emplace_back();
    keys_[objects_++].clear();
    return true;
  }
  bool end_object() override {
    --objects_;
    return close();
  }
  bool key(std::string_view k) override {
    if (!found) found = !keys_[objects_ - 1].insert(k);
    return true;
  }

 private:
  class KeySet {
   public:
    void clear() {
      list_.clear();
      // A fresh set rather than clear(): clearing wipes every bucket, so one
      // huge object followed by many mid-sized siblings would cost the huge
      // object's size again for each sibling.
      if (!set_.empty()) std::unordered_set<std::string>().swap(set_);
    }
    // False when the key was already there.
    bool insert(std::string_view k) {
      if (!set_.empty()) return set_.emplace(k).second;
      for (const std::string& seen : list_)
        if (seen == k) return false;
      list_.emplace_back(k);
      if (list_.size() > 16) set_.insert(list_.begin(), list_.end());
      return true;
    }

   private:
    std::vector<std::string> list_;
    std::unordered_set<std::string> set_;
  };

  bool scalar() {
    if (depth_ == 0) complete = true;
    return !complete;  // stop after the first complete value
  }
  bool close() {
    if (--depth_ == 0) complete = true;
    return !complete;
  }

  std::vector<KeySet> keys_;  // reused across sibling objects at one depth
  std::size_t objects_ = 0;
  std::size_t depth_ = 0;
};

}  // namespace

bool has_duplicate_keys(std::string_view text) {
  DuplicateKeyFinder finder;
  json::visit(text, finder);
  return finder.complete && finder.found;
}

}  // namespace qb::atom
