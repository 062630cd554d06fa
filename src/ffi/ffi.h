// Helpers of the C boundary: replies, error replies and the guard that keeps
// every C++ failure inside the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string_view>

#include "optimize/optimizer.h"
#include "platform/json.h"

namespace qb::ffi {

// The messages of the error replies.
inline constexpr std::string_view kInvalidJson = "input is not valid JSON";
inline constexpr std::string_view kMissingBlock = "missing string field: block";
inline constexpr std::string_view kMissingWireHash = "missing string fields: wire, hash";
inline constexpr std::string_view kNullSession = "null session handle";

// {"kind":"error","error":message}
json::Value error(std::string_view message);

// Writes the reply compactly into a buffer from malloc that starts with it
// (room past its length is never read), which the host releases with qb_free. Stores the length through out_len when given.
// `expected` is the size the text will likely stay under (the request's, for
// a reply that carries the request or its block): room for it is taken at
// once, so that a long reply is not moved each time its buffer would grow.
std::uint8_t* reply(const json::Value& value, std::size_t* out_len, std::size_t expected = 0);

// The engine every export that compresses builds for its call: the defaults
// with cl100k token counts.
Optimizer optimizer();

// The reply of qb_compress for one block compressed by `engine`: the outcome
// with its sizes and token counts, and the block's certificate when it was
// compressed.
json::Value compress_reply(const Optimizer& engine, std::string_view block);

// The input bytes as a view; NULL gives nothing (never valid JSON).
std::optional<std::string_view> input_text(const std::uint8_t* input, std::size_t len);

// Runs an export's body so that nothing unwinds across the C boundary.
// Exhausted memory ends the process, as everywhere in the library; any other
// escaped exception would be a defect and is answered as an internal error.
template <class Body>
std::uint8_t* guarded(std::size_t* out_len, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    std::terminate();
  } catch (...) {
  }
  try {
    return reply(error("internal error"), out_len);
  } catch (...) {
    std::terminate();
  }
}

}  // namespace qb::ffi
