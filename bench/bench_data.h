// Request builders and host-call loops shared by the benchmarks, so that
// every figure calls the library the same way. Holds no heap policy: each
// benchmark decides for itself whether to include warm_heap.h.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json.h"
#include "platform/tokenizer.h"
#include "quillbrook.h"

namespace qb::bench {

// Build-log style lines: text that no encoder shrinks.
inline std::string build_log(std::size_t bytes) {
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    out += "2024-05-01T12:";
    out += std::to_string(10 + i % 50);
    out += ":00Z INFO compiling module_";
    out += std::to_string(i % 211);
    out += " (";
    out += std::to_string(i * 37 % 9973);
    out += " lines) with optimisations enabled; cache hit ratio ";
    out += std::to_string(i % 100);
    out += "%\n";
  }
  return out;
}


// The qb_compress request for one block.
inline std::string block_request(std::string_view block) {
  json::Value request = json::Value::object();
  request.set("block", json::Value::string(std::string(block)));
  return json::to_string(request);
}

// A tool_result content block answering the tool call `id`.
inline json::Value tool_result(std::string id, std::string content) {
  json::Value result = json::Value::object();
  result.set("type", json::Value::string("tool_result"));
  result.set("tool_use_id", json::Value::string(std::move(id)));
  result.set("content", json::Value::string(std::move(content)));
  return result;
}

// Appends one turn: the user's message carrying `user_content`, then the
// assistant's short reply.
inline void push_turn(json::Value& messages, json::Value user_content, std::string_view reply) {
  json::Value user = json::Value::object();
  user.set("role", json::Value::string("user"));
  user.set("content", std::move(user_content));
  messages.push(std::move(user));
  json::Value assistant = json::Value::object();
  assistant.set("role", json::Value::string("assistant"));
  assistant.set("content", json::Value::string(std::string(reply)));
  messages.push(std::move(assistant));
}

// A model request over `messages` that declares the resolver tool.
inline std::string resolver_request(json::Value messages) {
  json::Value request = json::Value::object();
  request.set("model", json::Value::string("claude-sonnet-4-5"));
  json::Value tools = json::Value::array();
  json::Value tool = json::Value::object();
  tool.set("name", json::Value::string("quillbrook_resolve"));
  tools.push(std::move(tool));
  request.set("tools", std::move(tools));
  request.set("messages", std::move(messages));
  return json::to_string(request);
}

// One qb_compress call as a host makes it, reply freed.
inline void compress_once(const std::string& request) {
  std::size_t len = 0;
  std::uint8_t* reply =
      qb_compress(reinterpret_cast<const std::uint8_t*>(request.data()), request.size(), &len);
  benchmark::DoNotOptimize(reply);
  qb_free(reply, len);
}

// Counts `text` with the tokenizer, the figure compressors are compared to.
inline void count_tokens(benchmark::State& state, const std::string& text) {
  const auto& tok = tokenizer::cl100k();
  std::uint64_t tokens = 0;
  for (auto _ : state) {
    tokens = tok.count(text);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
}

}  // namespace qb::bench
