// Throughput of the decoders of the plain-text column wires (QBTC, QBKV,
// QBREC, QBGREP) on wires that decode to about 1 MB of text (with 1/4 and 4
// times that to show that the cost grows linearly), each using every kind of
// value column; and how long the worst amplification a short wire can ask
// for takes to refuse. Bytes per second count wire bytes.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "wires/kv.h"
#include "wires/recordcol.h"
#include "wires/search.h"
#include "wires/text_columnar.h"
#include "warm_heap.h"

namespace {

using namespace qb;

// Concatenates texts by appending (no operator+ chains on literals).
template <class... Texts>
std::string cat(const Texts&... texts) {
  std::string out;
  (out.append(std::string_view(texts)), ...);
  return out;
}

const char* const kNames[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta"};

// Appends a column of texts written raw.
void raw(std::string& wire, std::size_t n, auto text) {
  wire += "\nR";
  for (std::size_t i = 0; i < n; ++i) wire += cat("\n", text(i));
}

// Appends a column of n picks from kNames by dictionary.
void names(std::string& wire, std::size_t n, std::size_t stride) {
  wire += "\nD\t6";
  for (const char* name : kNames) wire += cat("\n", name);
  wire += "\n";
  for (std::size_t i = 0; i < n; ++i) wire += cat(std::to_string(i * stride % 6), " ");
}

// Appends a front-coded column of paths sharing their directories.
void paths(std::string& wire, std::size_t n) {
  wire += "\nF";
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 8 == 0)
      wire += cat("\n0 src/module", std::to_string(i / 8), "/file", std::to_string(i % 8), ".cpp");
    else
      wire += cat("\n", std::to_string(15 + std::to_string(i / 8).size()), " ", std::to_string(i % 8), ".cpp");
  }
}

// Rows of ~26 bytes each, one extra line per 50 rows.
std::string text_columnar_wire(std::size_t bytes) {
  const std::size_t rows = bytes / 26, extras = rows / 50;
  std::string wire = cat("QBTC\t", std::to_string(rows + extras), "\t3\t", std::to_string(rows), "\t1\n");
  for (std::size_t i = 0; i < extras; ++i) wire += "T50E1";
  wire += cat("T", std::to_string(rows - extras * 50));
  for (std::size_t i = 0; i < extras; ++i) wire += cat("\n----- page ", std::to_string(i), " -----");
  raw(wire, rows, [](std::size_t i) { return std::to_string(i * 7919 % 1000003); });
  names(wire, rows, 5);
  raw(wire, rows, [](std::size_t i) { return cat(std::to_string(i % 1000), ".", std::to_string(i % 7)); });
  // id left-aligned in 9, score right-aligned in 8, then the tail.
  wire += "\nC\t\nP\t>\t9\nP\t<\t8\nC\t ms";
  return wire;
}

// key=value lines, a comment per 20 lines.
std::string kv_wire(std::size_t bytes) {
  const std::size_t pairs = bytes / 24, comments = pairs / 20;
  std::string wire = cat("QBKV\t", std::to_string(pairs + comments), "\t", std::to_string(pairs), "\n");
  for (std::size_t i = 0; i < comments; ++i) wire += "K20V1";
  wire += cat("K", std::to_string(pairs - comments * 20));
  for (std::size_t i = 0; i < comments; ++i) wire += cat("\n# section ", std::to_string(i));
  paths(wire, pairs);
  raw(wire, pairs, [](std::size_t i) { return std::to_string(i * 31 % 65536); });
  return wire;
}

// Records of three lines: a name, an id, a separator.
std::string recordcol_wire(std::size_t bytes) {
  const std::size_t records = bytes / 14;
  std::string wire = cat("QBREC\t", std::to_string(records * 3), "\t3");
  names(wire, records, 1);
  raw(wire, records, [](std::size_t i) { return cat("id ", std::to_string(i)); });
  wire += "\nC\t--";
  return wire;
}

// Match lines, a path line per 10 matches.
std::string search_wire(std::size_t bytes) {
  const std::size_t matches = bytes / 40, path_lines = matches / 10;
  std::string wire = cat("QBGREP\t", std::to_string(matches + path_lines), "\t", std::to_string(matches), "\t",
                         std::to_string(path_lines), "\n");
  for (std::size_t i = 0; i < path_lines; ++i) wire += "M10P1";
  wire += cat("M", std::to_string(matches - path_lines * 10));
  paths(wire, matches + path_lines);
  raw(wire, matches, [](std::size_t i) { return std::to_string(i % 900 + 1); });
  raw(wire, matches, [](std::size_t i) { return cat("  return value_", std::to_string(i % 97), ";"); });
  wire += "\nC\t-binary file matches";
  return wire;
}

template <auto Decode, auto Make>
void decode(benchmark::State& state) {
  const std::string wire = Make(static_cast<std::size_t>(state.range(0)));
  std::size_t out = 0;
  for (auto _ : state) {
    auto text = Decode(wire);
    if (!text) {
      state.SkipWithError("refused");
      return;
    }
    out = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
  state.counters["wire_bytes"] = static_cast<double>(wire.size());
  state.counters["text_bytes"] = static_cast<double>(out);
}

constexpr std::int64_t kMB = 1 << 20;
BENCHMARK(decode<text_columnar::decode, text_columnar_wire>)->Arg(kMB / 4)->Arg(kMB)->Arg(4 * kMB)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(decode<kv::decode, kv_wire>)->Arg(kMB / 4)->Arg(kMB)->Arg(4 * kMB)->Unit(benchmark::kMillisecond);
BENCHMARK(decode<recordcol::decode, recordcol_wire>)->Arg(kMB / 4)->Arg(kMB)->Arg(4 * kMB)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(decode<search::decode, search_wire>)->Arg(kMB / 4)->Arg(kMB)->Arg(4 * kMB)->Unit(benchmark::kMillisecond);

// The worst a wire of a few bytes can ask for: every decoded piece is empty
// and costs a step, until the copy budget refuses. The time is what one
// hostile wire costs the verifier.
void refuse_amplification(benchmark::State& state) {
  std::string wire = "QBTC\t100000000\t1000\t100000000\nT100000000";
  for (int i = 0; i < 2001; ++i) wire += "\nC\t";
  for (auto _ : state) {
    auto text = text_columnar::decode(wire);
    if (text) state.SkipWithError("accepted");
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(refuse_amplification)->Unit(benchmark::kMillisecond);

// A megabyte written once and copied until the budget refuses.
void refuse_copies(benchmark::State& state) {
  const std::string wire = cat("QBREC\t1000000\t1\nC\t", std::string(1 << 20, 'x'));
  for (auto _ : state) {
    auto text = recordcol::decode(wire);
    if (text) state.SkipWithError("accepted");
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(refuse_copies)->Unit(benchmark::kMillisecond);

}  // namespace
