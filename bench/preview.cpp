// Offload previews of ~1 MB texts of every kind (diff, grep output, source
// code, JSON records, a JSON object, prose, other), each beside the time to
// count the same text once with the cl100k tokenizer, which the engine does
// for every block anyway. The label names the preview kind that applied.
#include "offload/preview.h"
#include "offload/table.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/atom.h"
#include "platform/json.h"
#include "platform/tokenizer.h"
#include "prose/prose.h"
#include "bench_data.h"
#include "warm_heap.h"

namespace {

// Each generator appends until its text reaches at least this many bytes (1 << 20 = 1,048,576), so
// a text overshoots by at most one unit: one file's diff, one line, one record or one sentence.
constexpr std::size_t kSize = 1 << 20;

// Each generator constructs its own Rng, so every text comes out the same whichever benchmark runs
// first. below(n) reduces the 64-bit draw modulo n to 0..n-1, and n must not be zero.
struct Rng {
  std::mt19937_64 engine{2024};
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(engine() % n); }
};

// All generators draw words from this list with below(kWords.size()), so editing it changes every
// generated text at once.
const std::vector<std::string> kWords = {
    "the",      "of",       "and",    "parser",  "token",   "stream", "buffer", "value",
    "index",    "node",     "result", "writes",  "reads",   "every",  "input",  "output",
    "module",   "compiler", "linker", "binary",  "quickly", "memory", "cache",  "request",
    "response", "server",   "client", "session", "record",  "table"};

std::string diff_text() {
  Rng r;
  std::string s;
  // The size is checked only between files, so the text always ends with a complete file diff of
  // four hunks.
  for (int file = 0; s.size() < kSize; ++file) {
    const std::string path =
        "src/module_" + std::to_string(file % 97) + "/file_" + std::to_string(file) + ".rs";
    s.append("diff --git a/")
        .append(path)
        .append(" b/")
        .append(path)
        .append("\nindex 1a2b3c..4d5e6f 100644\n");
    s.append("--- a/").append(path).append("\n+++ b/").append(path).append("\n");
    for (int hunk = 0; hunk < 4; ++hunk) {
      s.append("@@ -")
          .append(std::to_string(10 * hunk + 1))
          .append(",7 +")
          .append(std::to_string(10 * hunk + 1));
      s.append(",8 @@ impl Handler").append(std::to_string(hunk)).append(" {\n");
      for (int line = 0; line < 6; ++line) {
        const char sign = line % 3 == 0 ? '-' : (line % 3 == 1 ? '+' : ' ');
        s.push_back(sign);
        if (line % 2 == 0) {
          s.append("    pub fn ")
              .append(kWords[r.below(kWords.size())])
              .append("_")
              .append(std::to_string(r.below(100000)));
          s.append("(&self) -> usize {\n");
        } else {
          s.append("        let ")
              .append(kWords[r.below(kWords.size())])
              .append(" = self.")
              .append(kWords[r.below(kWords.size())]);
          s.append(" + 1;\n");
        }
      }
    }
  }
  return s;
}

std::string grep_text() {
  Rng r;
  std::string s;
  // Each line has the form path:line:content, with the module drawn from 300 and the line number
  // from 1 to 5000.
  while (s.size() < kSize) {
    s.append("src/module_").append(std::to_string(r.below(300))).append("/lib.rs:");
    s.append(std::to_string(1 + r.below(5000)))
        .append(":    let ")
        .append(kWords[r.below(kWords.size())]);
    s.append(" = parser.read(&").append(kWords[r.below(kWords.size())]).append(")?;\n");
  }
  return s;
}

std::string code_text() {
  Rng r;
  std::string s;
  for (int fn = 0; s.size() < kSize; ++fn) {
    // Functions 0 to 19 share one impl block, 20 to 39 the next, and so on. The block opens when
    // fn % 20 is 0 and closes when it is 19.
    if (fn % 20 == 0) s.append("impl Handler").append(std::to_string(fn)).append(" {\n");
    const std::string a = kWords[r.below(kWords.size())];
    s.append("    /// Computes the ").append(a).append(" when the tree is balanced.\n");
    s.append("    pub fn compute_").append(a).append("_").append(std::to_string(fn));
    s.append("(&self, limit: usize) -> usize {\n");
    s.append("        let mut total = ").append(std::to_string(r.below(4096))).append(";\n");
    s.append("        for i in 0..limit {\n            total += self.children[i % 8].").append(a);
    s.append(" * 31 + (i << 2);\n        }\n        total\n    }\n\n");
    if (fn % 20 == 19) s.append("}\n\n");
  }
  return s;
}

// Canonical JSON, as the stores hand it to the preview.
std::string canonical(const std::string& text) {
  // The result is a round trip through parse and canonicalize, so its byte count can differ from
  // the generated text. That is why the JSON benchmarks report throughput over the canonical text.
  return qb::atom::canonicalize(*qb::json::parse(text));
}

std::string records_text() {
  Rng r;
  std::string s = "[";
  // The size check runs on the raw text before canonicalization. Each record nests an owner object
  // and a one-element tags array.
  for (int id = 1; s.size() < kSize; ++id) {
    if (id > 1) s.push_back(',');
    s.append("{\"id\":")
        .append(std::to_string(id))
        .append(",\"name\":\"")
        .append(kWords[r.below(kWords.size())]);
    s.append("_")
        .append(kWords[r.below(kWords.size())])
        .append("\",\"email\":\"user")
        .append(std::to_string(r.below(100000)));
    s.append("@example.com\",\"active\":")
        .append(r.below(2) ? "true" : "false")
        .append(",\"score\":");
    s.append(std::to_string(r.below(1000)))
        .append(",\"owner\":{\"login\":\"")
        .append(kWords[r.below(kWords.size())]);
    s.append("\",\"id\":")
        .append(std::to_string(r.below(500)))
        .append("},\"tags\":[\"")
        .append(kWords[r.below(kWords.size())]);
    s.append("\"]}");
  }
  return canonical(s + "]");
}

std::string object_text() {
  Rng r;
  std::string s = "{";
  for (int k = 0; s.size() < kSize; ++k) {
    if (k > 0) s.push_back(',');
    // The _k suffix keeps every key distinct even when the same word is drawn twice.
    s.append("\"")
        .append(kWords[r.below(kWords.size())])
        .append("_")
        .append(std::to_string(k))
        .append("\":{\"size\":");
    s.append(std::to_string(r.below(100000)))
        .append(",\"path\":\"/srv/")
        .append(kWords[r.below(kWords.size())]);
    s.append("\",\"children\":[1,2,3]}");
  }
  return canonical(s + "}");
}

// Prose of sentences of about 10 to 25 words.
std::string prose_text(std::size_t bytes) {
  Rng r;
  std::string s;
  while (s.size() < bytes) {
    // 10 + below(16) gives 10 to 25 words inclusive.
    const std::size_t words = 10 + r.below(16);
    for (std::size_t w = 0; w < words; ++w) {
      std::string word = kWords[r.below(kWords.size())];
      // Subtracting 32 upper-cases an ASCII lowercase letter, and every entry in kWords starts
      // with one, so "the" becomes "The". About one word in twelve is then replaced by Version<n>.
      if (w == 0) word[0] = static_cast<char>(word[0] - 32);
      if (r.below(12) == 0) word = std::string("Version").append(std::to_string(r.below(50)));
      s.append(word);
      s.push_back(w + 1 < words ? ' ' : '.');
    }
    s.append(r.below(6) == 0 ? "\n\n" : " ");
  }
  return s;
}

// Comma-separated measurements: nothing but the last-resort preview applies.
std::string other_text() {
  Rng r;
  std::string s;
  // Each line has the form <int>,<word>,<a>.<b>.
  while (s.size() < kSize) {
    s.append(std::to_string(r.below(1000000)))
        .append(",")
        .append(kWords[r.below(kWords.size())])
        .append(",");
    s.append(std::to_string(r.below(100)))
        .append(".")
        .append(std::to_string(r.below(100)))
        .append("\n");
  }
  return s;
}

// Takes the text after the first ", " up to the next ',', '(', ':' or ']', then trims trailing
// spaces. For "x, records: 12" it returns "records".
std::string kind_of(const std::string& preview) {
  const std::size_t comma = preview.find(", ");
  const std::size_t end = preview.find_first_of(",(:]", comma + 2);
  std::string kind = preview.substr(comma + 2, end - comma - 2);
  while (!kind.empty() && kind.back() == ' ') kind.pop_back();
  return kind;
}

// out lives outside the loop, so afterwards it holds the last preview, which feeds the label and
// the preview_bytes counter. Throughput counts input bytes, not preview bytes.
void preview_of(benchmark::State& state, const std::string& text) {
  std::string out;
  for (auto _ : state) {
    out = qb::offload::preview(text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(kind_of(out));
  state.counters["preview_bytes"] = static_cast<double>(out.size());
}

// The macro defines a preview benchmark and a token-count benchmark per kind. Each keeps its own
// function-local static, so the text is generated on each function's first run, before its timing
// loop, and once per function.
#define QB_PREVIEW_BENCH(Name, make)                          \
  void BM_Preview##Name(benchmark::State& state) {            \
    static const std::string text = make;                     \
    preview_of(state, text);                                  \
  }                                                           \
  void BM_Count##Name(benchmark::State& state) {              \
    static const std::string text = make;                     \
    qb::bench::count_tokens(state, text);                     \
  }                                                           \
  BENCHMARK(BM_Preview##Name)->Unit(benchmark::kMillisecond); \
  BENCHMARK(BM_Count##Name)->Unit(benchmark::kMillisecond);

QB_PREVIEW_BENCH(Diff, diff_text())
QB_PREVIEW_BENCH(Grep, grep_text())
QB_PREVIEW_BENCH(Code, code_text())
QB_PREVIEW_BENCH(Records, records_text())
QB_PREVIEW_BENCH(Object, object_text())
QB_PREVIEW_BENCH(Prose, prose_text(kSize))
QB_PREVIEW_BENCH(Other, other_text())

// The preview the engine builds for a JSON block it already holds as a
// value: the same content table, read from the value instead of the text.
void BM_PreviewRecordsFromValue(benchmark::State& state) {
  // Parsing happens before the loop, so only preview(value, text) is timed.
  static const std::string text = records_text();
  const qb::json::Value value = *qb::json::parse(text);
  std::string out;
  for (auto _ : state) {
    out = qb::offload::preview(value, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(kind_of(out));
}
BENCHMARK(BM_PreviewRecordsFromValue)->Unit(benchmark::kMillisecond);

// The engine's question for a JSON block it holds as a value, on an API
// listing of flat records (the most rows per byte): the covering preview,
// beside counting the same canonical text.
std::string flat_records_text() {
  std::string s = "[";
  for (std::size_t i = 0; s.size() < kSize; ++i) {
    if (i > 0) s.push_back(',');
    // Keys are already in sorted order, and the values cycle with periods 100, 7, 97 and 3. For i
    // = 10 this gives cpu 10.3, id 1010, service-10, eu-west-1 and stopped.
    s.append("{\"cpu\":")
        .append(std::to_string(i % 100))
        .append(".")
        .append(std::to_string(i % 7))
        .append(",\"id\":")
        .append(std::to_string(1000 + i))
        .append(",\"name\":\"service-")
        .append(std::to_string(i % 97))
        .append("\",\"region\":\"eu-west-")
        .append(std::to_string(i % 3))
        .append("\",\"status\":\"")
        .append(i % 3 == 0 ? "running" : "stopped")
        .append("\"}");
  }
  return canonical(s + "]");
}

void BM_CoveringPreviewFlatRecords(benchmark::State& state) {
  static const std::string text = flat_records_text();
  const qb::json::Value value = *qb::json::parse(text);
  std::string out;
  for (auto _ : state) {
    // When no covering preview applies, value_or("") leaves out empty, and preview_bytes reports
    // 0.
    out = qb::offload::covering_preview(value, text).value_or("");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["preview_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_CoveringPreviewFlatRecords)->Unit(benchmark::kMillisecond);

void BM_CountFlatRecords(benchmark::State& state) {
  static const std::string text = flat_records_text();
  qb::bench::count_tokens(state, text);
}
BENCHMARK(BM_CountFlatRecords)->Unit(benchmark::kMillisecond);

// The digest proper: a prose text of about 900 sentences, as long as a text
// can be and still be digested whole (only the first 1000 pieces count), so
// the greedy ranking runs at its largest.
void BM_DigestLongestProse(benchmark::State& state) {
  static const std::string text = prose_text(110 * 1000);
  std::string out;
  for (auto _ : state) {
    // The budget is derived from the text's byte length. An empty digest result records
    // digest_bytes as 0.
    out = qb::prose::digest(text, qb::offload::prose_budget(text.size())).value_or("");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["digest_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_DigestLongestProse)->Unit(benchmark::kMillisecond);

}  // namespace
