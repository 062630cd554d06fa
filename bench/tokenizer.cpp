// cl100k counting speed on ~1 MB of prose, JSON, code, a build log, CJK
// text and real Chinese/Japanese, Russian/Ukrainian and Greek text (the
// system's translation catalogs, /usr/share/locale/*/LC_MESSAGES/*.mo, or
// text made from word lists where there are none; the label says which), the
// same Russian text with its spaces taken out (every word joined to the next,
// so long pieces), on long runs that the pre-tokenizer keeps as one piece
// (one letter, a repeated two-letter piece, one CJK character, punctuation,
// random letters) or cuts finely (digits), on words of random letters, and
// the cost of the first use.
//
//   bench_tokenizer [--write-texts DIR]
// With --write-texts the texts are also written to DIR (prose.txt, json.txt,
// code.txt, repeated.txt, cjk.txt, cyrillic.txt, greek.txt) so that
// tools/bench_reference.mjs, or another counter, can be timed on the very
// same bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tokenizer.h"
#include "bench_data.h"
#include "warm_heap.h"

namespace {

struct Rng {
  std::mt19937_64 engine{12345};
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(engine() % n); }
};

const std::vector<std::string> kWords = {
    "the", "of", "and", "a", "to", "in", "is", "you", "that", "it", "he", "was", "for", "on", "are", "as",
    "with", "his", "they", "I", "at", "be", "this", "have", "from", "or", "one", "had", "by", "word",
    "but", "not", "what", "all", "were", "we", "when", "your", "can", "said", "there", "use", "an",
    "each", "which", "she", "do", "how", "their", "if", "will", "up", "other", "about", "out", "many",
    "then", "them", "these", "so", "some", "her", "would", "make", "like", "him", "into", "time", "has",
    "look", "two", "more", "write", "go", "see", "number", "no", "way", "could", "people", "my", "than",
    "first", "water", "been", "call", "who", "oil", "its", "now", "find", "long", "down", "day", "did",
    "get", "come", "made", "may", "part", "compression", "tokenizer", "architecture", "nevertheless",
    "don't", "isn't", "we're", "Alexander", "Wednesday", "1984", "3.5", "e.g."};

std::string prose(std::size_t bytes) {
  Rng r;
  std::string s;
  bool start = true;
  while (s.size() < bytes) {
    std::string w = kWords[r.below(kWords.size())];
    if (start && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 32);
    s += w;
    start = false;
    const std::size_t p = r.below(20);
    if (p == 0) {
      s += ". ";
      start = true;
    } else if (p == 1) {
      s += ", ";
    } else if (p == 2 && r.below(8) == 0) {
      s += ".\n\n";
      start = true;
    } else {
      s += ' ';
    }
  }
  return s;
}

std::string json(std::size_t bytes) {
  Rng r;
  std::string s = "[\n";
  int id = 0;
  while (s.size() < bytes) {
    s += "  {\n    \"id\": " + std::to_string(++id) + ",\n    \"name\": \"" + kWords[r.below(kWords.size())] + "_" +
         kWords[r.below(kWords.size())] + "\",\n    \"email\": \"user" + std::to_string(r.below(100000)) +
         "@example.com\",\n    \"active\": " + (r.below(2) ? "true" : "false") + ",\n    \"score\": " +
         std::to_string(r.below(1000)) + "." + std::to_string(r.below(100)) + ",\n    \"tags\": [\"" +
         kWords[r.below(kWords.size())] + "\", \"" + kWords[r.below(kWords.size())] +
         "\"],\n    \"created_at\": \"2024-0" + std::to_string(1 + r.below(9)) + "-1" + std::to_string(r.below(10)) +
         "T12:34:56Z\"\n  },\n";
  }
  return s + "]\n";
}

std::string code(std::size_t bytes) {
  Rng r;
  const char* const names[] = {"buffer", "count", "index", "result", "value", "node", "parent", "offset", "size"};
  std::string s;
  int fn = 0;
  while (s.size() < bytes) {
    const std::string a = names[r.below(9)];
    const std::string b = names[r.below(9)];
    s += "// Computes the " + a + " of the " + b + " when the tree is balanced.\n";
    s += "static std::size_t compute_" + a + "_" + std::to_string(++fn) + "(const Node* " + b +
         ", std::size_t limit) {\n";
    s += "    if (" + b + " == nullptr || limit == 0) {\n        return 0;\n    }\n";
    s += "    std::size_t " + a + " = " + std::to_string(r.below(4096)) + ";\n";
    s += "    for (std::size_t i = 0; i < limit; ++i) {\n        " + a + " += " + b + "->children[i % 8]->" +
         names[r.below(9)] + " * 31 + (i << 2);\n    }\n";
    s += "    return " + a + " > limit ? " + a + " - limit : " + a + ";\n}\n\n";
  }
  return s;
}

const std::size_t kSize = 1 << 20;
const std::size_t kRun = 200 * 1024;

// `unit` repeated up to `bytes` bytes.
std::string repeat(std::string_view unit, std::size_t bytes) {
  std::string s;
  s.reserve(bytes + unit.size());
  while (s.size() < bytes) s += unit;
  return s;
}

// Lower-case letters drawn at random: one piece whose merges vary.
std::string random_letters(std::size_t bytes) {
  Rng r;
  std::string s(bytes, 'a');
  for (auto& c : s) c = static_cast<char>('a' + r.below(26));
  return s;
}

// Chinese and Japanese text: long letter pieces of varied characters up to
// each punctuation mark, which take the long-piece search.
std::string cjk_text(std::size_t bytes) {
  static const char32_t kChars[] = {0x4E2D, 0x6587, 0x672C, 0x6CA1, 0x6709, 0x7A7A, 0x683C, 0x6240, 0x4EE5, 0x8FD9,
                                    0x662F, 0x4E00, 0x4E2A, 0x5F88, 0x957F, 0x7684, 0x7247, 0x6BB5, 0x9700, 0x8981,
                                    0x5408, 0x5E76, 0x6B21, 0x624D, 0x80FD, 0x5B8C, 0x6210, 0x7F16, 0x7801, 0x65E5,
                                    0x8A9E, 0x306E, 0x30C6, 0x30AD, 0x30B9, 0x30C8, 0x3068, 0x30AB, 0x30BF, 0x3072};
  Rng r;
  std::string s;
  const auto append = [&s](char32_t c) {
    s.push_back(static_cast<char>(0xE0 | (c >> 12)));
    s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  };
  while (s.size() < bytes) {
    const std::size_t n = 8 + r.below(33);
    for (std::size_t i = 0; i < n; ++i) append(kChars[r.below(std::size(kChars))]);
    append(r.below(2) ? 0x3002 : 0xFF0C);  // 。 or ，
  }
  return s;
}

// Whether the bytes look like UTF-8 (each lead byte followed by its
// continuation bytes): the catalogs of some languages are in older
// encodings, whose bytes would count as ill-formed sequences.
bool well_formed(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    if (b < 0x80) n = 1;
    else if (b >= 0xC2 && b <= 0xDF) n = 2;
    else if (b >= 0xE0 && b <= 0xEF) n = 3;
    else if (b >= 0xF0 && b <= 0xF4) n = 4;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// The translated messages of the catalogs of the given languages, one per
// line, up to `bytes` bytes (cut at a character boundary); empty without
// catalogs. A catalog is a header of u32s (magic, revision, count, the
// offsets of the original and translated string tables), each table a
// (length, offset) pair per message.
std::string catalog_text(std::initializer_list<const char*> languages, std::size_t bytes) {
  std::string out;
  for (const char* language : languages) {
    const std::filesystem::path dir = std::filesystem::path("/usr/share/locale") / language / "LC_MESSAGES";
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      if (e.path().extension() == ".mo") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      const std::string mo((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto u32 = [&mo](std::size_t at) {
        std::uint32_t v = 0;
        if (at + 4 <= mo.size()) std::memcpy(&v, mo.data() + at, 4);
        return v;
      };
      if (mo.size() < 28 || u32(0) != 0x950412DEu) continue;  // not a little-endian catalog
      const std::uint32_t count = u32(8);
      const std::uint32_t table = u32(16);
      for (std::uint32_t i = 0; i < count && out.size() < bytes; ++i) {
        const std::size_t len = u32(table + 8 * std::size_t{i});
        const std::size_t at = u32(table + 8 * std::size_t{i} + 4);
        if (len == 0 || at + len > mo.size()) continue;
        std::string message = mo.substr(at, len);
        if (message.rfind("Project-Id-Version", 0) == 0 || !well_formed(message)) continue;
        std::replace(message.begin(), message.end(), '\0', '\n');
        out += message;
        out += '\n';
      }
    }
  }
  if (out.size() > bytes) {
    out.resize(bytes);
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  }
  return out;
}

// Sentences of words drawn from a list, for machines without catalogs.
std::string text_from_words(const std::vector<std::string>& words, std::size_t bytes) {
  Rng r;
  std::string s;
  while (s.size() < bytes) {
    for (std::size_t i = 0, n = 4 + r.below(12); i < n; ++i) {
      if (i > 0) s += ' ';
      s += words[r.below(words.size())];
    }
    s += r.below(4) ? ". " : ".\n";
  }
  return s;
}

struct Script {
  std::string text;
  const char* source;
};

Script script_text(std::initializer_list<const char*> languages, const std::vector<std::string>& words) {
  std::string text = catalog_text(languages, kSize);
  if (text.size() >= kSize / 2) return {std::move(text), "catalogs"};
  return {text_from_words(words, kSize), "word list"};
}

const Script& cyrillic() {
  static const Script s = script_text(
      {"ru", "uk"}, {"\u0444\u0430\u0439\u043B", "\u043D\u0435", "\u0443\u0434\u0430\u043B\u043E\u0441\u044C",
                     "\u043E\u0442\u043A\u0440\u044B\u0442\u044C", "\u043F\u0430\u0440\u0430\u043C\u0435\u0442\u0440",
                     "\u0434\u043B\u044F", "\u043A\u043E\u043C\u0430\u043D\u0434\u044B",
                     "\u043F\u0440\u0435\u0434\u0443\u043F\u0440\u0435\u0436\u0434\u0435\u043D\u0438\u0435",
                     "\u0441\u043E\u0435\u0434\u0438\u043D\u0435\u043D\u0438\u0435", "\u043E\u0448\u0438\u0431\u043A\u0430",
                     "\u0432\u044B\u043F\u043E\u043B\u043D\u0435\u043D\u0438\u044F", "\u0438",
                     "\u043F\u043E\u043B\u044C\u0437\u043E\u0432\u0430\u0442\u0435\u043B\u044F",
                     "\u043D\u0435\u0434\u043E\u043F\u0443\u0441\u0442\u0438\u043C\u044B\u0439",
                     "\u0430\u0440\u0433\u0443\u043C\u0435\u043D\u0442", "\u043A\u0430\u0442\u0430\u043B\u043E\u0433"});
  return s;
}

const Script& greek() {
  static const Script s = script_text(
      {"el"}, {"\u03B1\u03C1\u03C7\u03B5\u03AF\u03BF", "\u03B4\u03B5\u03BD", "\u03AE\u03C4\u03B1\u03BD",
               "\u03B4\u03C5\u03BD\u03B1\u03C4\u03CC", "\u03BD\u03B1", "\u03B1\u03BD\u03BF\u03AF\u03BE\u03B5\u03B9",
               "\u03C4\u03BF", "\u03C3\u03C6\u03AC\u03BB\u03BC\u03B1", "\u03BA\u03B1\u03C4\u03AC\u03BB\u03BF\u03B3\u03BF\u03C2",
               "\u03C0\u03B1\u03C1\u03AC\u03BC\u03B5\u03C4\u03C1\u03BF\u03C2",
               "\u03C7\u03C1\u03AE\u03C3\u03C4\u03B7", "\u03BA\u03B1\u03B9",
               "\u03B5\u03BD\u03C4\u03BF\u03BB\u03AE\u03C2", "\u03C3\u03CD\u03BD\u03B4\u03B5\u03C3\u03B7"});
  return s;
}

const Script& cjk_catalogs() {
  static const Script s = [] {
    std::string text = catalog_text({"zh_CN", "ja", "zh_TW"}, kSize);
    if (text.size() >= kSize / 2) return Script{std::move(text), "catalogs"};
    return Script{cjk_text(kSize), "generated"};
  }();
  return s;
}

void count_script(benchmark::State& state, const Script& script) {
  qb::bench::count_tokens(state, script.text);
  state.SetLabel(script.source);
}

void BM_CountCjkCatalogs(benchmark::State& state) { count_script(state, cjk_catalogs()); }
void BM_CountCyrillic(benchmark::State& state) { count_script(state, cyrillic()); }
void BM_CountGreek(benchmark::State& state) { count_script(state, greek()); }
// The Cyrillic text with its spaces taken out: its words join into pieces of
// tens to hundreds of bytes, which must cost no more per byte than the words.
void BM_CountCyrillicJoined(benchmark::State& state) {
  static const Script joined = [] {
    Script s = cyrillic();
    std::erase(s.text, ' ');
    return s;
  }();
  count_script(state, joined);
}

void BM_CountProse(benchmark::State& state) {
  static const std::string text = prose(kSize);
  qb::bench::count_tokens(state, text);
}
void BM_CountJson(benchmark::State& state) {
  static const std::string text = json(kSize);
  qb::bench::count_tokens(state, text);
}
void BM_CountCode(benchmark::State& state) {
  static const std::string text = code(kSize);
  qb::bench::count_tokens(state, text);
}
void BM_CountBuildLog(benchmark::State& state) {
  static const std::string text = qb::bench::build_log(kSize);
  qb::bench::count_tokens(state, text);
}
void BM_CountCjkText(benchmark::State& state) {
  static const std::string text = cjk_text(kSize);
  qb::bench::count_tokens(state, text);
}
void BM_CountRepeatedLetter(benchmark::State& state) {
  static const std::string text(kRun, 'a');
  qb::bench::count_tokens(state, text);
}
void BM_CountRepeatedLetter1M(benchmark::State& state) {
  static const std::string text(kSize, 'a');
  qb::bench::count_tokens(state, text);
}
void BM_CountRepeatedPair(benchmark::State& state) {
  static const std::string text = repeat("ab", kRun);
  qb::bench::count_tokens(state, text);
}
void BM_CountRepeatedCjk(benchmark::State& state) {
  static const std::string text = repeat("\u4E2D", kRun);
  qb::bench::count_tokens(state, text);
}
void BM_CountRepeatedDigit(benchmark::State& state) {
  static const std::string text(kRun, '7');
  qb::bench::count_tokens(state, text);
}
void BM_CountRepeatedPunctuation(benchmark::State& state) {
  static const std::string text(kRun, '=');
  qb::bench::count_tokens(state, text);
}
// Words of 17 to 64 random letters: pieces too long to be one token.
std::string long_words(std::size_t bytes) {
  Rng r;
  std::string s;
  while (s.size() < bytes) {
    const std::size_t n = 17 + r.below(48);
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + r.below(26)));
    s.push_back(' ');
  }
  return s;
}
void BM_CountLongWords(benchmark::State& state) {
  static const std::string text = long_words(kRun);
  qb::bench::count_tokens(state, text);
}
void BM_CountRandomLetters(benchmark::State& state) {
  static const std::string text = random_letters(kRun);
  qb::bench::count_tokens(state, text);
}
void BM_EncodeProse(benchmark::State& state) {
  static const std::string text = prose(kSize);
  const auto& tok = qb::tokenizer::cl100k();
  for (auto _ : state) benchmark::DoNotOptimize(tok.encode(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_CountProse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountCode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountBuildLog)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountCjkText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountCjkCatalogs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountCyrillic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountCyrillicJoined)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountGreek)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountRepeatedLetter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountRepeatedLetter1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountRepeatedPair)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountRepeatedCjk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountRepeatedDigit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountRepeatedPunctuation)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountRandomLetters)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountLongWords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeProse)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The first use, timed before anything else touches the tokenizer.
  const auto t0 = std::chrono::steady_clock::now();
  const auto& tok = qb::tokenizer::cl100k();
  const std::uint64_t first = tok.count("warm up the tokenizer");
  const auto t1 = std::chrono::steady_clock::now();
  std::printf("first use (set-up and one count): %.3f ms (%llu tokens)\n",
              std::chrono::duration<double, std::milli>(t1 - t0).count(), static_cast<unsigned long long>(first));

  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--write-texts") == 0) {
      const std::string dir = argv[i + 1];
      std::ofstream(dir + "/prose.txt", std::ios::binary) << prose(kSize);
      std::ofstream(dir + "/json.txt", std::ios::binary) << json(kSize);
      std::ofstream(dir + "/code.txt", std::ios::binary) << code(kSize);
      std::ofstream(dir + "/repeated.txt", std::ios::binary) << std::string(kRun, 'a');
      std::ofstream(dir + "/cjk.txt", std::ios::binary) << cjk_catalogs().text;
      std::ofstream(dir + "/cyrillic.txt", std::ios::binary) << cyrillic().text;
      std::ofstream(dir + "/greek.txt", std::ios::binary) << greek().text;
      // Leave the remaining arguments to the benchmark library.
      for (int k = i; k + 2 < argc + 0; ++k) argv[k] = argv[k + 2];
      argc -= 2;
      break;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
