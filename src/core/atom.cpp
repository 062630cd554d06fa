#include "core/atom.h"

#include <algorithm>
#include <unordered_set>

namespace qb::atom {

void write_json_string(std::string_view text, std::string& out) {
  json::write_string(text, out, json::Escapes::Canonical);
}

void write_canonical(const json::Value& value, std::string& out) {
  switch (value.kind()) {
    case json::Kind::Null: out.append("null"); return;
    case json::Kind::Bool: out.append(value.as_bool() ? "true" : "false"); return;
    case json::Kind::Number: out.append(value.text()); return;
    case json::Kind::String: write_json_string(value.text(), out); return;
    case json::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const json::Value& item : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        write_canonical(item, out);
      }
      out.push_back(']');
      return;
    }
    case json::Kind::Object: {
      const auto& members = value.members();
      // Keys of one object are distinct, so any sort gives the same order;
      // std::string's operator< compares bytes as unsigned char.
      std::vector<const json::Member*> sorted;
      sorted.reserve(members.size());
      for (const json::Member& m : members) sorted.push_back(&m);
      std::sort(sorted.begin(), sorted.end(),
                [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
      out.push_back('{');
      bool first = true;
      for (const json::Member* m : sorted) {
        if (!first) out.push_back(',');
        first = false;
        write_json_string(m->key, out);
        out.push_back(':');
        write_canonical(m->value, out);
      }
      out.push_back('}');
      return;
    }
  }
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
