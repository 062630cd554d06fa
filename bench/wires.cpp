// Throughput of the nested and columnar transforms and their decoders on
// arrays of records (about 1 MB, with 1/4 and 4 times that to show that the
// cost grows linearly).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/atom.h"
#include "wires/columnar.h"
#include "wires/nested.h"
#include "platform/json.h"
#include "warm_heap.h"

namespace {

using namespace qb;

// Records of about 130 bytes; `nested` adds an address object and a sparse
// metadata object.
std::string records_text(std::size_t bytes, bool nested) {
  static const char* cities[] = {"Lisbon", "Oslo", "Quito", "Hanoi", "Accra", "Perth"};
  std::string out = "[";
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    if (i) out += ",";
    out += "{\"id\":" + std::to_string(i);
    out += ",\"name\":\"user " + std::to_string(i * 7919 % 100000) + "\"";
    out += ",\"email\":\"u" + std::to_string(i) + "@example.org\"";
    out += ",\"active\":";
    out += (i % 3 ? "true" : "false");
    out += ",\"score\":" + std::to_string(i % 1000) + "." + std::to_string(i % 7);
    out += ",\"kind\":\"member\"";
    if (nested) {
      out += ",\"addr\":{\"city\":\"";
      out += cities[i % 6];
      out += "\",\"zip\":\"" + std::to_string(10000 + i % 89999) + "\"}";
      out += ",\"meta\":{";
      if (i % 5 == 0) out += "\"note\":\"tab\\there\"";
      out += "}";
    } else {
      out += ",\"city\":\"";
      out += cities[i % 6];
      out += "\"";
    }
    out += "}";
  }
  return out + "]";
}

template <class T>
void encode(benchmark::State& state, bool nested) {
  std::string text = records_text(static_cast<std::size_t>(state.range(0)), nested);
  json::Value value = *json::parse(text);
  T transform(std::make_shared<ByteCounter>());
  for (auto _ : state) {
    auto e = transform.try_encode(value);
    if (!e) state.SkipWithError("refused");
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

template <class T, auto Decode>
void decode(benchmark::State& state, bool nested) {
  std::string text = records_text(static_cast<std::size_t>(state.range(0)), nested);
  T transform(std::make_shared<ByteCounter>());
  std::string wire = transform.try_encode(*json::parse(text))->wire;
  for (auto _ : state) {
    auto v = Decode(wire);
    if (!v) state.SkipWithError("refused");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
  state.counters["wire/input"] = static_cast<double>(wire.size()) / static_cast<double>(text.size());
}

void BM_NestedEncode(benchmark::State& s) { encode<Nested>(s, true); }
void BM_NestedDecode(benchmark::State& s) { decode<Nested, nested::decode>(s, true); }
void BM_ColumnarEncode(benchmark::State& s) { encode<Columnar>(s, false); }
void BM_ColumnarDecode(benchmark::State& s) { decode<Columnar, columnar::decode>(s, false); }
// The nested transform on a flat table, for comparison with columnar.
void BM_NestedEncodeFlat(benchmark::State& s) { encode<Nested>(s, false); }

// The wire as the optimizer has it: drafted and checked against the
// canonical text written once beforehand (the records' canonical text
// written from the wire and compared as it goes), for nested and flat
// records.
void confirm(benchmark::State& state, bool nested) {
  std::string text = records_text(static_cast<std::size_t>(state.range(0)), nested);
  json::Value value = *json::parse(text);
  const Nested transform(std::make_shared<ByteCounter>());
  std::string canonical;
  atom::write_canonical(value, canonical);
  for (auto _ : state) {
    auto e = transform.try_encode_sharing(value, canonical);
    if (!e) state.SkipWithError("refused");
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
void BM_NestedEncodeSharing(benchmark::State& s) { confirm(s, true); }
void BM_NestedEncodeSharingFlat(benchmark::State& s) { confirm(s, false); }

// Decoding records of many columns (16 records of `range(0)` members, half
// of them under one nested object): the time per cell should not grow with
// the width.
void BM_NestedDecodeWide(benchmark::State& state) {
  const auto width = static_cast<int>(state.range(0));
  std::string text = "[";
  for (int r = 0; r < 16; ++r) {
    text += r ? ",{" : "{";
    for (int c = 0; c < width / 2; ++c) {
      text += c ? ",\"c" : "\"c";
      text += std::to_string(c) + "\":" + std::to_string(r + c);
    }
    text += ",\"o\":{";
    for (int c = 0; c < width / 2; ++c) {
      text += c ? ",\"k" : "\"k";
      text += std::to_string(c) + "\":" + std::to_string(r * c);
    }
    text += "}}";
  }
  text += "]";
  std::string wire = Nested(std::make_shared<ByteCounter>()).try_encode(*json::parse(text))->wire;
  for (auto _ : state) {
    auto v = nested::decode(wire);
    if (!v) state.SkipWithError("refused");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 16 * width);
}
BENCHMARK(BM_NestedDecodeWide)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);

#define SIZES ->Arg(256 << 10)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_NestedEncode) SIZES;
BENCHMARK(BM_NestedDecode) SIZES;
BENCHMARK(BM_ColumnarEncode) SIZES;
BENCHMARK(BM_ColumnarDecode) SIZES;
BENCHMARK(BM_NestedEncodeFlat) SIZES;
BENCHMARK(BM_NestedEncodeSharing) SIZES;
BENCHMARK(BM_NestedEncodeSharingFlat) SIZES;

}  // namespace
