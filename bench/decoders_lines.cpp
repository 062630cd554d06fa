// Throughput of the decode-only formats the verifier reads (QBSHR, QBLOG,
// "[fl]", "[dict]", "[lines]") on wires of about 1 MB, with 1/4 and 4 times
// that to show that the cost grows linearly; and, as a yardstick, counting
// the cl100k tokens of the same amount of decoded text.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <type_traits>

#include "core/tokens.h"
#include "platform/json.h"
#include "wires/dict.h"
#include "wires/frontlines.h"
#include "wires/lines.h"
#include "wires/log.h"
#include "wires/shred.h"
#include "warm_heap.h"

namespace {

using namespace qb;

// Concatenation by appending (g++ 12 warns falsely on "literal" + string).
template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  (out += ... += parts);
  return out;
}

// Records {"id", "name", "note" (every third), "tags" (0 to 2)} shredded:
// json, str and dict leaves under an object node with a sparse mask and an
// array node.
std::string shred_wire(std::size_t rows) {
  // Lists the rows that have no note, after a leading "-"; a size above 1 means a row number is
  // already written and a comma must come first. For 4 rows, rows 0 and 3 carry notes and the mask
  // ends as "-1,2".
  std::string note_mask = "-";
  // Each column begins with its own separator character except lengths, which starts empty and
  // receives its commas only between rows.
  std::string ids = "|", names = ",", notes = ",", lengths, tags = ",";
  std::size_t n_notes = 0, n_tags = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    // Columns with one entry per row get a separator before every row but the first; notes and
    // tags hold fewer entries, so they count their own entries instead.
    if (r) {
      ids += '|';
      names += ',';
      lengths += ',';
    }
    ids += std::to_string(r * 37);
    names += cat("user ", std::to_string(r * 7919 % 100000));
    if (r % 3 == 0) {
      if (n_notes++) notes += ',';
      notes += cat("checked on day ", std::to_string(r % 365));
    } else {
      if (note_mask.size() > 1) note_mask += ',';
      note_mask += std::to_string(r);
    }
    // Each row has 0 to 2 tags, and lengths records the count for every row. Tag values (r+t)%4
    // index the four dictionary words: row 5 has k=2 and adds tags 1 and 2.
    const std::size_t k = r % 3;
    lengths += std::to_string(k);
    for (std::size_t t = 0; t < k; ++t) {
      if (n_tags++) tags += ',';
      tags += std::to_string((r + t) % 4);
    }
  }
  // Joins the pieces in the key order of the object node: "*" marks keys present in every row, and
  // note takes the sparse mask. The leaves follow, and tags is an array node of lengths over the
  // dictionary leaf.
  return cat("QBSHR A ", std::to_string(rows), "\nO\n4\n",                                //
             "\"id\"\t*\n\"name\"\t*\n\"note\"\t", note_mask, "\n\"tags\"\t*\n",                //
             "L\njson\n", ids, "\nL\nstr\n", names, "\nL\nstr\n", notes, "\n",                 //
             "A\n", lengths, "\nL\ndict\t4\t\"red\"\t\"green\"\t\"blue\"\t\"amber\"\n", tags);
}

std::string log_wire(std::size_t bytes) {
  static const char* templates[] = {
      "\"GET \\u0000 took \\u0000 ms\"",
      "\"user \\u0000 logged in from \\u0000\"",
      "\"cache miss for key \\u0000\"",
      "\"worker \\u0000 finished batch \\u0000 of \\u0000\"",
  };
  // Each entry must equal the number of placeholders in the matching template, because every body
  // line carries that many tab-separated values.
  static const int slots[] = {2, 2, 1, 3};
  std::string body;
  std::size_t n = 0;
  // Stops at the first line that brings the body to bytes, so n ends as the count of lines
  // written.
  for (; body.size() < bytes; ++n) {
    const std::size_t t = n % 4;
    body += '\n';
    body += std::to_string(t);
    for (int s = 0; s < slots[t]; ++s) body += cat("\t/api/v", std::to_string((n + s) % 97));
  }
  // Written after the body, because the line count is known only once the loop ends; 4 is the
  // number of templates.
  std::string wire = cat("QBLOG ", std::to_string(n), "\n4");
  for (const char* t : templates) wire += cat("\n", t);
  return wire + body;
}

std::string frontlines_wire(std::size_t bytes) {
  std::string wire = "[fl]";
  std::string prev;
  for (std::size_t i = 0; wire.size() < bytes; ++i) {
    const std::string line = cat("src/module", std::to_string(i / 200), "/sub", std::to_string(i / 20 % 10),
                                 "/file_", std::to_string(100000 + i), ".cpp");
    // Each line is written as the length it shares with the previous line, then the rest of the
    // line. For example, file_100000.cpp followed by file_100001.cpp becomes the shared length and
    // then "1.cpp".
    std::size_t shared = 0;
    while (shared < prev.size() && shared < line.size() && prev[shared] == line[shared]) ++shared;
    wire += cat("\n", std::to_string(shared), " ", line.substr(shared));
    prev = line;
  }
  return wire;
}

std::string dict_wire(std::size_t bytes) {
  static const char* words[] = {"the", "request", "failed", "because", "of", "a", "timeout", "in",
                                "upstream", "service", "retrying", "with", "backoff", "and", "jitter"};
  std::string wire = "[dict]\n";
  // Defines $0 to $39 before "--". Body references use i%40, so each one names a defined entry; a
  // line break follows every 12 tokens.
  for (int k = 0; k < 40; ++k) wire += cat("$", std::to_string(k), "=com.example.service.Handler", std::to_string(k), "\n");
  wire += "--\n";
  for (std::size_t i = 0; wire.size() < bytes; ++i) {
    wire += i % 5 == 0 ? cat("$", std::to_string(i % 40)) : std::string(words[i % 15]);
    wire += i % 12 == 11 ? "\n" : " ";
  }
  return wire;
}

std::string lines_wire(std::size_t bytes) {
  std::string wire = "[lines]\n";
  for (int k = 0; k < 20; ++k) {
    wire += cat("%", std::to_string(k), "=    at com.example.runtime.Frame", std::to_string(k), ".invoke(Frame.java:",
                std::to_string(100 + k), ")\n");
  }
  // Body lines begin with their own newline, so no newline follows the separator here. Three lines
  // in four reference %0 to %19.
  wire += "==";
  for (std::size_t i = 0; wire.size() < bytes; ++i) {
    wire += i % 4 == 0 ? cat("\nerror ", std::to_string(i), ": connection reset") : cat("\n%", std::to_string(i % 20));
  }
  return wire;
}

// Rows of the shredded wire that give about `bytes` bytes of wire.
std::size_t shred_rows(std::size_t bytes) {
  // Assumes wire size grows in proportion to rows and scales a 1000-row sample; numbers gain
  // digits as rows grow, so the result is approximate.
  const std::size_t sample = shred_wire(1000).size();
  return bytes * 1000 / sample;
}

template <class Decode>
void run(benchmark::State& state, const std::string& wire, Decode decode) {
  std::size_t out = 0;
  for (auto _ : state) {
    auto v = decode(wire);
    // A refused wire ends the run with an error instead of timing a failure path.
    if (!v) {
      state.SkipWithError("refused");
      break;
    }
    benchmark::DoNotOptimize(v);
    // Only decoders that return a string record an output size; for other decoders out stays 0 and
    // no ratio is reported.
    if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>) out = v->size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
  state.counters["wire_bytes"] = static_cast<double>(wire.size());
  if (out != 0) state.counters["out/wire"] = static_cast<double>(out) / static_cast<double>(wire.size());
}

std::size_t size_arg(const benchmark::State& state) { return static_cast<std::size_t>(state.range(0)); }

void BM_ShredDecode(benchmark::State& s) { run(s, shred_wire(shred_rows(size_arg(s))), shred::decode); }
void BM_LogDecode(benchmark::State& s) { run(s, log_wire(size_arg(s)), qb::log::decode); }
void BM_FrontlinesDecode(benchmark::State& s) { run(s, frontlines_wire(size_arg(s)), frontlines::decode); }
void BM_DictDecode(benchmark::State& s) { run(s, dict_wire(size_arg(s)), dict::decode); }
void BM_LinesDecode(benchmark::State& s) { run(s, lines_wire(size_arg(s)), lines::decode); }

// The yardstick: counting the tokens of the text a 1 MB QBLOG wire decodes to.
void BM_CountDecodedLog(benchmark::State& state) {
  // Dereferences without a check, so this relies on log::decode accepting the generated wire.
  const std::string text = *qb::log::decode(log_wire(size_arg(state)));
  const Tiktoken counter = Tiktoken::cl100k();
  for (auto _ : state) benchmark::DoNotOptimize(counter.count(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Runs each decoder at 256 KB, 1 MB and 4 MB to show linear growth.
#define SIZES ->Arg(256 << 10)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_ShredDecode) SIZES;
BENCHMARK(BM_LogDecode) SIZES;
BENCHMARK(BM_FrontlinesDecode) SIZES;
BENCHMARK(BM_DictDecode) SIZES;
BENCHMARK(BM_LinesDecode) SIZES;
BENCHMARK(BM_CountDecodedLog)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
