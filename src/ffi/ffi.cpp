// The ten exported functions of the library.
#include "ffi/ffi.h"

#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <variant>

#include "ffi/session.h"
#include "platform/buffer.h"
#include "optimize/certificate.h"
#include "quillbrook.h"

namespace qb::ffi {

json::Value error(std::string_view message) {
  json::Value v = json::Value::object();
  v.members().push_back({"kind", json::Value::string("error")});
  v.members().push_back({"error", json::Value::string(std::string(message))});
  return v;
}

namespace {

[[noreturn]] void out_of_memory() { std::abort(); }

std::uint8_t* allocate(std::size_t len, bool zeroed) {
  if (len > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())) out_of_memory();
  void* p = zeroed ? std::calloc(len, 1) : std::malloc(len);
  if (p == nullptr) out_of_memory();
  return static_cast<std::uint8_t*>(p);
}

}  // namespace

std::uint8_t* reply(const json::Value& value, std::size_t* out_len, std::size_t expected) {
  // The text is written once, straight into the block the host receives.
  buffer::Buffer text;
  text.reserve(expected + 1024);
  json::write(value, text);
  const std::size_t len = text.size();
  std::uint8_t* buf = reinterpret_cast<std::uint8_t*>(text.release());
  if (out_len != nullptr) *out_len = len;
  return buf;
}

Optimizer optimizer() {
  return Optimizer::make_default().with_counter(std::make_shared<Tiktoken>(Tiktoken::cl100k()));
}

std::optional<std::string_view> input_text(const std::uint8_t* input, std::size_t len) {
  if (input == nullptr) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(input), len);
}

namespace {

// Parses the request of an export: nothing for NULL or invalid JSON.
std::optional<json::Value> parse_input(const std::uint8_t* input, std::size_t len) {
  auto text = input_text(input, len);
  if (!text) return std::nullopt;
  return json::parse(*text);
}

const std::string* string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->is_string() ? &m->text() : nullptr;
}

json::Value count(std::uint64_t n) { return json::Value::number(n); }

// The unescaped block of a qb_compress request. Each thread keeps its
// buffer between calls, so an ordinary block is written into memory that is
// mapped already rather than into a fresh allocation (and fresh pages) on
// every call; a buffer grown past kKeptBytes is released when its call ends.
class BlockBuffer {
 public:
  static constexpr std::size_t kKeptBytes = std::size_t{4} << 20;

  BlockBuffer() : text_(thread_buffer()) {}
  ~BlockBuffer() {
    if (text_.capacity() > kKeptBytes) {
      std::string().swap(text_);
    } else {
      text_.clear();
    }
  }
  BlockBuffer(const BlockBuffer&) = delete;
  BlockBuffer& operator=(const BlockBuffer&) = delete;

  std::string& text() { return text_; }

 private:
  // One call at a time per thread: qb_compress calls back into nothing that
  // could enter it again.
  static std::string& thread_buffer() {
    thread_local std::string buffer;
    return buffer;
  }
  std::string& text_;
};

// The two fields qb_compress reads, taken while the request is checked: no
// tree of the request is built. A block without escapes is viewed where it
// stands in the request; any other is copied once, out of the reader, into
// the thread's block buffer. As in a parsed object, the last of repeated
// keys wins, and a field of another type counts as absent.
class CompressFields final : public json::Visitor {
 public:
  CompressFields(std::string_view request, std::string& block_buffer)
      : request_(request), block_buffer_(block_buffer) {}

  std::optional<std::string_view> block;  // in the request or the block buffer
  std::optional<std::string> model;
  bool is_object = false;

  bool null_value() override { return other(); }
  bool bool_value(bool) override { return other(); }
  bool number_value(std::string_view) override { return other(); }
  bool string_value(std::string_view s) override {
    if (depth_ == 1 && field_ == Field::Block) {
      // Views of the request outlive the reading; the reader's own buffer,
      // holding unescaped text, is reused for the next string.
      const bool in_request = s.data() >= request_.data() &&
                              s.data() + s.size() <= request_.data() + request_.size();
      if (!in_request) s = block_buffer_.assign(s);
      block = s;
    } else if (depth_ == 1 && field_ == Field::Model) {
      model.emplace(s);
    }
    field_ = Field::None;
    return true;
  }
  bool begin_array() override {
    other();
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool begin_object() override {
    if (depth_ == 0) is_object = true;
    other();
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool key(std::string_view k) override {
    if (depth_ == 1) field_ = k == "block" ? Field::Block : k == "model" ? Field::Model : Field::None;
    return true;
  }

 private:
  enum class Field : std::uint8_t { None, Block, Model };  // the top-level field whose value comes next

  // A value that is no string: the field it belongs to, if any, is absent.
  bool other() {
    if (depth_ == 1 && field_ == Field::Block) block.reset();
    if (depth_ == 1 && field_ == Field::Model) model.reset();
    field_ = Field::None;
    return true;
  }

  std::string_view request_;
  std::string& block_buffer_;
  int depth_ = 0;
  Field field_ = Field::None;
};

}  // namespace

json::Value compress_reply(const Optimizer& opt, std::string_view block) {
  Measured measured;
  Outcome outcome = opt.compress_block(block, measured);
  const std::uint64_t input_tokens = measured.block_tokens;

  json::Value answer = json::Value::object();
  auto add = [&answer](const char* key, json::Value v) {
    answer.members().push_back({key, std::move(v)});
  };
  if (Compressed* c = std::get_if<Compressed>(&outcome)) {
    const std::uint64_t output_tokens = *measured.output_tokens;
    // The certificate is the block's: the hash of its canonical form, which
    // the decision has already written when a transform won.
    std::string cert = measured.canonical ? certificate::hash(*measured.canonical)
                                          : certificate::certify(block);
    const std::uint64_t wire_bytes = c->wire.size();
    add("kind", json::Value::string("compressed"));
    add("transform", json::Value::string(std::string(c->id)));
    add("wire", json::Value::string(std::move(c->wire)));
    add("input_bytes", count(block.size()));
    add("wire_bytes", count(wire_bytes));
    add("input_tokens", count(input_tokens));
    add("output_tokens", count(output_tokens));
    add("tokens_saved", count(input_tokens > output_tokens ? input_tokens - output_tokens : 0));
    json::Value certificate = json::Value::object();
    certificate.members().push_back({"hash", json::Value::string(std::move(cert))});
    add("certificate", std::move(certificate));
  } else if (Offloaded* o = std::get_if<Offloaded>(&outcome)) {
    const std::uint64_t output_tokens = *measured.output_tokens;
    add("kind", json::Value::string("offloaded"));
    add("stub", json::Value::string(std::move(o->stub)));
    add("marker", json::Value::string(std::move(o->marker)));
    add("input_bytes", count(block.size()));
    add("input_tokens", count(input_tokens));
    add("output_tokens", count(output_tokens));
    add("tokens_saved", count(input_tokens > output_tokens ? input_tokens - output_tokens : 0));
  } else {
    add("kind", json::Value::string("verbatim"));
    add("input_bytes", count(block.size()));
    add("input_tokens", count(input_tokens));
    add("tokens_saved", count(0));
  }
  return answer;
}

namespace {

// The reply of qb_compress for a well-formed request.
json::Value compress(const std::optional<std::string>& model, std::string_view block) {
  Optimizer opt = optimizer();
  if (model) opt.set_model(*model);
  return compress_reply(opt, block);
}

}  // namespace
}  // namespace qb::ffi

using namespace qb;

extern "C" {

QB_API uint32_t qb_abi_version(void) { return 1; }

QB_API uint8_t* qb_alloc(size_t len) {
  if (len == 0) return nullptr;
  return ffi::allocate(len, true);
}

QB_API void qb_free(uint8_t* ptr, size_t len) {
  if (ptr == nullptr || len == 0) return;
  std::free(ptr);
}

QB_API uint8_t* qb_verify(const uint8_t* input, size_t len, size_t* out_len) {
  return ffi::guarded(out_len, [&] {
    auto request = ffi::parse_input(input, len);
    if (!request) return ffi::reply(ffi::error(ffi::kInvalidJson), out_len);
    const std::string* wire = request->is_object() ? ffi::string_member(*request, "wire") : nullptr;
    const std::string* hash = request->is_object() ? ffi::string_member(*request, "hash") : nullptr;
    if (wire == nullptr || hash == nullptr) return ffi::reply(ffi::error(ffi::kMissingWireHash), out_len);
    json::Value answer = json::Value::object();
    answer.members().push_back({"ok", json::Value::boolean(certificate::verify(*wire, *hash))});
    return ffi::reply(answer, out_len);
  });
}

QB_API uint8_t* qb_compress(const uint8_t* input, size_t len, size_t* out_len) {
  return ffi::guarded(out_len, [&] {
    auto text = ffi::input_text(input, len);
    if (!text) return ffi::reply(ffi::error(ffi::kInvalidJson), out_len);
    ffi::BlockBuffer buffer;
    ffi::CompressFields fields(*text, buffer.text());
    if (!json::visit(*text, fields)) return ffi::reply(ffi::error(ffi::kInvalidJson), out_len);
    if (!fields.is_object || !fields.block) return ffi::reply(ffi::error(ffi::kMissingBlock), out_len);
    return ffi::reply(ffi::compress(fields.model, *fields.block), out_len, fields.block->size());
  });
}

QB_API uint8_t* qb_rewrite(Session* session, const uint8_t* input, size_t len, size_t* out_len) {
  return ffi::guarded(out_len, [&] {
    if (session == nullptr) return ffi::reply(ffi::error(ffi::kNullSession), out_len);
    auto request = ffi::parse_input(input, len);
    if (!request) return ffi::reply(ffi::error(ffi::kInvalidJson), out_len);
    return ffi::reply(ffi::rewrite_reply(*session, std::move(*request)), out_len, len);
  });
}

}  // extern "C"
