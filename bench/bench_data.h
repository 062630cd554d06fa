// Request builders and host-call loops shared by the benchmarks, so that
// every figure calls the library the same way. Holds no heap policy: each
// benchmark decides for itself whether to include warm_heap.h.
#pragma once

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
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

// A fresh blob directory under the system's temporary directory, private
// as the library wants it (mkdtemp makes it 0700 in sticky /tmp), removed
// with its files when it goes.
class TempBlobDir {
 public:
  TempBlobDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qb-bench-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempBlobDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempBlobDir(const TempBlobDir&) = delete;
  TempBlobDir& operator=(const TempBlobDir&) = delete;

  // A session configuration that keeps blobs here.
  std::string config() const { return R"({"offload_dir":")" + path_ + "\"}"; }

 private:
  std::string path_;
};

// Sentences of issue bodies: free text that no transform shrinks much.
inline constexpr const char* kIssueSentences[] = {
    "Steps to reproduce: start the service with the default settings and send requests.",
    "The stack trace points at the worker pool; the same build worked last week.",
    "We saw this in staging twice today, and restarting helps for about an hour.",
    "Expected the command to finish within a second; it takes several minutes instead.",
    "The error only appears when the cache directory already exists on the host.",
    "Memory grows steadily until the container is killed by the supervisor.",
    "It does not happen with a single worker, so shared state is touched without a lock.",
};

// Words for the generated texts below.
inline std::string bench_word(std::size_t i) {
  static constexpr const char* kWords[] = {"config", "parser", "render", "store", "cache", "index",
                                           "worker", "client", "server", "table", "model", "util"};
  return kWords[i % 12];
}

// `find . -type f`: paths three to five levels deep, a few dozen files per
// directory.
inline std::string find_listing(std::size_t bytes) {
  static constexpr const char* kExts[] = {".cpp", ".h", ".rs", ".py", ".json", ".md"};
  std::string out;
  for (std::size_t d = 0; out.size() < bytes; ++d) {
    std::string dir = "./src/" + bench_word(d) + "/" + bench_word(d / 12) + "_" + std::to_string(d % 7) + "/";
    if (d % 3 == 0) dir += "internal/";
    for (std::size_t f = 0; f < 20 + d % 30 && out.size() < bytes; ++f)
      out += dir + bench_word(f * 7 + d) + "_" + std::to_string(f) + kExts[f % 6] + "\n";
  }
  return out;
}

// `grep -rn`: several matches per file, files grouped by directory.
inline std::string grep_output(std::size_t bytes) {
  std::string out;
  for (std::size_t d = 0; out.size() < bytes; ++d) {
    const std::string dir = "src/" + bench_word(d) + "/" + bench_word(d / 12) + "/";
    for (std::size_t f = 0; f < 8 && out.size() < bytes; ++f) {
      const std::string file = dir + bench_word(f + d) + std::to_string(f) + ".cpp:";
      for (std::size_t m = 0; m < 1 + (f * 5 + d) % 6; ++m)
        out += file + std::to_string(10 + m * 37 + f) + ":  auto " + bench_word(m + f) +
               " = std::make_unique<" + bench_word(d + m) + ">(options);\n";
    }
  }
  return out;
}

// Prose in paragraphs: no encoder applies.
inline std::string prose(std::size_t bytes) {
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    out += "The " + bench_word(i) + " keeps its state between calls, so a second request for the same " +
           bench_word(i + 3) + " returns at once; only a change of configuration clears it. ";
    if (i % 5 == 4) out += "\n\n";
  }
  return out;
}

// A source file: documented functions in impl blocks.
inline std::string source_code(std::size_t bytes) {
  std::string s;
  std::uint64_t seed = 2024;
  auto below = [&seed](std::uint64_t n) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    return static_cast<std::size_t>((seed >> 33) % n);
  };
  for (int fn = 0; s.size() < bytes; ++fn) {
    if (fn % 20 == 0) s.append("impl Handler").append(std::to_string(fn)).append(" {\n");
    const std::string a = bench_word(below(12));
    s.append("    /// Computes the ").append(a).append(" when the tree is balanced.\n");
    s.append("    pub fn compute_").append(a).append("_").append(std::to_string(fn));
    s.append("(&self, limit: usize) -> usize {\n");
    s.append("        let mut total = ").append(std::to_string(below(4096))).append(";\n");
    s.append("        for i in 0..limit {\n            total += self.children[i % 8].").append(a);
    s.append(" * 31 + (i << 2);\n        }\n        total\n    }\n\n");
    if (fn % 20 == 19) s.append("}\n\n");
  }
  return s;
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
