#include "platform/tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "core/tokens.h"
#include "platform/unicode.h"
#include "support.h"

namespace qb::tokenizer {
namespace {

using Ids = std::vector<std::uint32_t>;

// ---------------------------------------------------------------------------
// The reference: gpt-tokenizer's cl100k_base run under node.

// Mode "ids": the token ids of each text; mode "pieces": the byte lengths of
// its pre-tokenizer pieces.
std::vector<Ids> reference(const char* mode, const std::vector<std::string>& texts) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() /
                       ("qb_cl100k_" + std::to_string(::getpid()) + "_" + mode + "_" +
                        std::to_string(reinterpret_cast<std::uintptr_t>(&texts)));
  fs::create_directories(dir);
  const fs::path in = dir / "in.bin";
  const fs::path out = dir / "out.bin";
  {
    std::ofstream f(in, std::ios::binary);
    for (const auto& t : texts) {
      const auto len = static_cast<std::uint32_t>(t.size());
      f.write(reinterpret_cast<const char*>(&len), 4);
      f.write(t.data(), static_cast<std::streamsize>(t.size()));
    }
  }
  const std::string cmd = "node '" + test::source_dir() + "/tools/cl100k_reference.mjs' " + mode + " '" + test::npm_dir() +
                          "' '" + in.string() + "' '" + out.string() + "'";
  const int rc = std::system(cmd.c_str());
  std::vector<Ids> result;
  if (rc != 0) {
    ADD_FAILURE() << "reference run failed: " << cmd;
    fs::remove_all(dir);
    return result;
  }
  std::ifstream f(out, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::size_t at = 0;
  const auto word = [&] {
    std::uint32_t v = 0;
    if (at + 4 <= data.size()) std::memcpy(&v, data.data() + at, 4);
    at += 4;
    return v;
  };
  while (at < data.size()) {
    Ids ids(word());
    for (auto& id : ids) id = word();
    result.push_back(std::move(ids));
  }
  fs::remove_all(dir);
  return result;
}

std::string escaped(std::string_view s) {
  std::string out;
  for (const unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out.size() > 300 ? out.substr(0, 300) + "..." : out;
}

// Encodes every text with both tokenizers and reports the first mismatches.
void expect_same_as_reference(const std::vector<std::string>& texts) {
  const auto expected = reference("ids", texts);
  ASSERT_EQ(expected.size(), texts.size());
  const Tokenizer& tok = cl100k();
  int failures = 0;
  for (std::size_t i = 0; i < texts.size() && failures < 5; ++i) {
    const Ids got = tok.encode(texts[i]);
    const std::uint64_t counted = tok.count(texts[i]);
    if (got != expected[i] || counted != expected[i].size()) {
      ++failures;
      ADD_FAILURE() << "text " << i << ": \"" << escaped(texts[i]) << "\"\n  ids " << testing::PrintToString(got)
                    << "\n  reference " << testing::PrintToString(expected[i]) << "\n  count " << counted;
    }
  }
}

// Compares the pre-tokenizer's pieces with the reference's split pattern.
void expect_same_pieces_as_reference(const std::vector<std::string>& texts) {
  const auto expected = reference("pieces", texts);
  ASSERT_EQ(expected.size(), texts.size());
  const Tokenizer& tok = cl100k();
  int failures = 0;
  for (std::size_t i = 0; i < texts.size() && failures < 5; ++i) {
    Ids got;
    for (const auto piece : tok.pieces(texts[i])) got.push_back(static_cast<std::uint32_t>(piece.size()));
    if (got != expected[i]) {
      ++failures;
      std::size_t at = 0, k = 0;
      while (k < got.size() && k < expected[i].size() && got[k] == expected[i][k]) at += got[k++];
      ADD_FAILURE() << "text " << i << " splits differently at byte " << at << ": \""
                    << escaped(std::string_view(texts[i]).substr(at > 20 ? at - 20 : 0, 60)) << "\"";
    }
  }
}

std::string utf8(char32_t c) {
  std::string s;
  unicode::append_utf8(c, s);
  return s;
}

// Deterministic generator; the mapping to a range is ours so the corpus is
// the same with every standard library.
struct Rng {
  std::mt19937_64 engine;
  explicit Rng(std::uint64_t seed) : engine(seed) {}
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(engine() % n); }
  template <typename T>
  const T& pick(const std::vector<T>& v) { return v[below(v.size())]; }
};

// ---------------------------------------------------------------------------
// Corpus.

const std::vector<std::string> kWords = {
    "the", "of", "and", "to", "in", "is", "was", "for", "that", "with", "tokenizer", "compression",
    "Quill", "brook", "request", "JSON", "don't", "I'LL", "they're", "we've", "She'd", "I'm", "it's",
    "can'T", "YOU'RE", "o'clock", "rock'n'roll", "naïve", "café", "Ünïcödé", "straße", "ΟΔΟΣ", "Москва",
    "北京", "東京都", "서울", "नमस्ते", "مرحبا", "שלום", "ﬁne", "İstanbul", "ǅemal", "x²", "Ⅻ", "½",
    "42", "3.14159", "1,000,000", "0x1F", "v2", "CamelCaseWord", "snake_case_name", "kebab-case",
    "<|endoftext|>", "<|im_start|>", "<|fim_prefix|>", "http://example.com/a?b=c", "user@example.org",
    "👍", "👨‍👩‍👧‍👦", "🇫🇷", "❤️", "🏳️‍🌈", "👋🏽", "'s", "'S", "'ſ", "'ll", "'LL", "'Ve", "'re", "'d", "'M",
    "'t", "'x", "''", "...", "—", "«quote»", "“smart”", "¿qué?", "¡hola!"};

std::string prose(Rng& r, std::size_t words) {
  std::string s;
  for (std::size_t i = 0; i < words; ++i) {
    if (i > 0) s += r.below(12) == 0 ? ", " : " ";
    s += r.pick(kWords);
    if (r.below(15) == 0) s += ".\n";
    if (r.below(40) == 0) s += "\n\n";
  }
  return s;
}

std::string json_value(Rng& r, int depth, bool pretty, int indent) {
  const std::string pad = pretty ? std::string(static_cast<std::size_t>(indent) * 2, ' ') : "";
  const std::string nl = pretty ? "\n" : "";
  switch (depth > 3 ? r.below(3) : r.below(5)) {
    case 0:
      return std::to_string(r.engine() % 100000000);
    case 1:
      return "\"" + r.pick(kWords) + " " + r.pick(kWords) + "\"";
    case 2:
      return r.below(2) ? "true" : "null";
    case 3: {
      std::string s = "[" + nl;
      const std::size_t n = r.below(4);
      for (std::size_t i = 0; i < n; ++i) {
        s += pad + (pretty ? "  " : "") + json_value(r, depth + 1, pretty, indent + 1);
        s += (i + 1 < n ? "," : "") + nl;
      }
      return s + pad + "]";
    }
    default: {
      std::string s = "{" + nl;
      const std::size_t n = 1 + r.below(4);
      for (std::size_t i = 0; i < n; ++i) {
        s += pad + (pretty ? "  " : "") + "\"" + r.pick(kWords) + "_" + std::to_string(i) + "\":" +
             (pretty ? " " : "") + json_value(r, depth + 1, pretty, indent + 1);
        s += (i + 1 < n ? "," : "") + nl;
      }
      return s + pad + "}";
    }
  }
}

const char* const kCode = R"(#include <stdio.h>

int main(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        printf("%d: %s\n", i, argv[i]);  // print each argument
    }
    return 0;
}

def fib(n: int) -> int:
	"""Return the n-th Fibonacci number."""
	return n if n < 2 else fib(n - 1) + fib(n - 2)

const x = async () => { await fetch(`/api/v1/items?id=${id}&&limit=100`); };
if (a !== b && c >= 0x7fffffff || d <<= 3) {}
)";

const char* const kLog =
    "2024-03-01T12:00:00.123Z INFO  [main] server started on port 8080\r\n"
    "2024-03-01T12:00:01.456Z WARN  [pool-1-thread-3] retrying request id=7f3a9c (attempt 2/5)\r\n"
    "2024-03-01T12:00:02.789Z ERROR [db] connection refused: 10.0.0.12:5432 after 30000ms\r\n"
    "    at com.example.Db.connect(Db.java:42)\r\n"
    "\tat com.example.Main.run(Main.java:7)\r\n";

std::vector<std::string> fixed_corpus() {
  std::vector<std::string> c = {
      "",
      "a",
      " ",
      "\n",
      "hello world",
      "Hello, World!",
      "don't I'LL they're we've She'd I'm it's can'T YOU'RE",
      "'s 'S 'ſ 'ſa 'll 'lL 'LX 've 'vE 're 'd 'm 't 'x '",
      "don'ſ DON'ſT",
      "<|endoftext|>",
      "before<|endoftext|>after <|im_start|>user<|im_end|>",
      "1 12 123 1234 12345 123456 1234567890123456789",
      "３４５ ٣٤٥ ²³ ½¾ ⅫⅣ 〇〇〇",
      "  leading spaces",
      "trailing spaces   ",
      "trailing newline spaces\n  ",
      "trailing newline\n",
      "\n\n\n",
      "\r\n\r\n\r\n",
      "a\r\n\r\n  b",
      "a \n \n  b",
      "a\t\tb",
      "a\u0085b\u0085\u0085c",
      "a\u00A0b \u00A0c\u3000d\u3000\u3000e",
      "\xEF\xBB\xBF" "BOM at start and \xEF\xBB\xBF in the middle",
      "zero\u200Bwidth",
      "!!! ??? ... --- === *** ###",
      "a.b,c;d:e",
      " (x) [y] {z}",
      "(((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((",
      "============================================================================================",
      "________________________________________________________________________________________________",
      "                                                                                                  x",
      "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\tx",
      "中文文本没有空格所以这是一个很长的片段需要合并很多次才能完成编码这句话还在继续",
      "日本語のテキストとカタカナとひらがな、そして漢字。",
      "한국어 텍스트입니다",
      "👨‍👩‍👧‍👦👨‍👩‍👧‍👦👨‍👩‍👧‍👦 🇫🇷🇩🇪🇯🇵 👋🏽👋🏿 ❤️‍🔥",
      "Ελληνικά ΟΔΟΣ οδός Σίσυφος",
      "Русский текст с пунктуацией — и «кавычками».",
      "e\u0301 combining a\u0308\u0301 marks",
      "ſtraße ﬁnancial ﬀ",
      "İıKkÅ",
      kCode,
      kLog,
  };
  c.push_back(std::string(5000, 'a'));
  c.push_back(std::string(777, 'x') + " " + std::string(300, 'A'));
  c.push_back(std::string(4000, '9'));
  c.push_back(std::string(3000, ' '));
  c.push_back(std::string(3000, ' ') + "x");
  c.push_back(std::string(2000, '\n'));
  std::string crlf;
  for (int i = 0; i < 500; ++i) crlf += i % 3 ? "\r\n" : " \r\n\t";
  c.push_back(crlf);
  std::string cjk;
  for (int i = 0; i < 400; ++i) cjk += utf8(0x4E00 + static_cast<char32_t>((i * 37) % 2000));
  c.push_back(cjk);
  return c;
}

std::vector<std::string> generated_corpus() {
  Rng r(20240601);
  std::vector<std::string> c;
  for (int i = 0; i < 60; ++i) c.push_back(prose(r, 20 + r.below(200)));
  for (int i = 0; i < 40; ++i) c.push_back(json_value(r, 0, i % 2 == 0, 0));
  // Long pieces that take the heap merge: long letter runs of varied content.
  for (int i = 0; i < 30; ++i) {
    std::string w;
    const std::size_t n = 65 + r.below(600);
    for (std::size_t k = 0; k < n; ++k) w.push_back(static_cast<char>((r.below(3) ? 'a' : 'A') + r.below(26)));
    c.push_back(w);
    std::string repeated;
    const std::string unit = r.pick(kWords);
    while (repeated.size() < 200) repeated += unit;
    c.push_back(repeated);
  }
  return c;
}

// Random strings over an alphabet chosen to hit every branch of the splitter.
std::vector<std::string> random_corpus() {
  const std::vector<std::string> alphabet = {
      "a", "b", "s", "t", "l", "e", "v", "r", "d", "m", "S", "T", "L", "E", "V", "R", "D", "M", "Z", "'",
      "0", "1", "9", " ", " ", " ", "\t", "\n", "\r", "\v", "\f", ".", ",", "!", "(", ")", "_", "-", "\"",
      "<|", "|>", "ſ", "é", "É", "ß", "中", "日", "あ", "한", "\u0085", "\u00A0", "\u3000", "\u2028", "\u2029",
      "\xEF\xBB\xBF", "\u200B", "\u0301", "²", "½", "Ⅻ", "٣", "👍", "🏽", "\u200D", "🇫", "€", "©", "\u00AD",
      "\U00010D50", "\U00010D40", "\U0001F130", "\x7F", std::string(1, '\0')};
  Rng r(77);
  std::vector<std::string> c;
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    const std::size_t n = 1 + r.below(i < 2500 ? 12 : 200);
    for (std::size_t k = 0; k < n; ++k) s += r.pick(alphabet);
    c.push_back(s);
  }
  // Mutations of the fixed corpus: characters replaced, inserted or deleted.
  const auto base = fixed_corpus();
  for (int i = 0; i < 600; ++i) {
    std::string s = r.pick(base);
    const std::size_t edits = 1 + r.below(6);
    for (std::size_t e = 0; e < edits; ++e) {
      // Work on character boundaries so the text stays well-formed.
      std::vector<std::size_t> starts;
      for (std::size_t p = 0; p < s.size();) {
        std::size_t len;
        unicode::decode(s, p, len);
        starts.push_back(p);
        p += len;
      }
      starts.push_back(s.size());
      const std::size_t k = r.below(starts.size());
      const std::size_t at = starts[k];
      const std::size_t next = k + 1 < starts.size() ? starts[k + 1] : at;
      switch (r.below(3)) {
        case 0:
          s.insert(at, r.pick(alphabet));
          break;
        case 1:
          s.erase(at, next - at);
          break;
        default:
          s.replace(at, next - at, r.pick(alphabet));
      }
    }
    c.push_back(s);
  }
  return c;
}

// Every scalar value, in groups of 256, each in the contexts that `context`
// builds around it.
template <typename Context>
std::vector<std::string> scalar_corpus(Context context) {
  std::vector<std::string> c;
  std::string text;
  int in_group = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    context(utf8(cp), text);
    if (++in_group == 256) {
      c.push_back(std::move(text));
      text.clear();
      in_group = 0;
    }
  }
  if (!text.empty()) c.push_back(text);
  return c;
}

// ---------------------------------------------------------------------------

TEST(Tokenizer, KnownIds) {
  const Tokenizer& tok = cl100k();
  EXPECT_EQ(tok.vocabulary_size(), 100256u);
  EXPECT_EQ(tok.encode("hello world"), (Ids{15339, 1917}));
  EXPECT_EQ(tok.encode(""), Ids{});
  EXPECT_EQ(tok.count(""), 0u);
  EXPECT_EQ(tok.rank("!"), 0u);
  EXPECT_EQ(tok.rank(" Conveyor"), 100255u);
  EXPECT_EQ(tok.rank(""), std::nullopt);
  EXPECT_EQ(tok.rank("not one token at all"), std::nullopt);
  for (int b = 0; b < 256; ++b) EXPECT_TRUE(tok.rank(std::string(1, static_cast<char>(b))).has_value()) << b;
}

TEST(Tokenizer, Pieces) {
  const Tokenizer& tok = cl100k();
  using V = std::vector<std::string_view>;
  EXPECT_EQ(tok.pieces("don't stop"), (V{"don", "'t", " stop"}));
  EXPECT_EQ(tok.pieces("I'LL 'ſ"), (V{"I", "'LL", " '", "ſ"}));
  EXPECT_EQ(tok.pieces("12345"), (V{"123", "45"}));
  EXPECT_EQ(tok.pieces("a  b"), (V{"a", " ", " b"}));
  EXPECT_EQ(tok.pieces("a \n\n  b"), (V{"a", " \n\n", " ", " b"}));
  EXPECT_EQ(tok.pieces("a\n  "), (V{"a", "\n  "}));  // white space that ends the text stays whole
  EXPECT_EQ(tok.pieces("x !!?\r\n\ny"), (V{"x", " !!?\r\n\n", "y"}));
  EXPECT_EQ(tok.pieces("a\u0085b"), (V{"a", "\u0085b"}));
  EXPECT_EQ(tok.pieces("a\xEF\xBB\xBF b"), (V{"a", "\xEF\xBB\xBF", " b"}));
  EXPECT_EQ(tok.pieces("<|endoftext|>"), (V{"<|", "endoftext", "|>"}));
}

TEST(Tokenizer, IllFormedBytes) {
  const Tokenizer& tok = cl100k();
  using V = std::vector<std::string_view>;
  // Each ill-formed sequence is one non-letter, non-number, non-space character.
  EXPECT_EQ(tok.pieces("a\xFF" "b"), (V{"a", "\xFF" "b"}));
  EXPECT_EQ(tok.pieces("1\xFF\xFE 2"), (V{"1", "\xFF\xFE", " ", "2"}));
  EXPECT_EQ(tok.pieces(" \xE4\xB8 x"), (V{" \xE4\xB8", " x"}));
  EXPECT_EQ(tok.encode("\xFF"), Ids{*tok.rank("\xFF")});
  EXPECT_EQ(tok.encode("\x80\x80"), (Ids{*tok.rank("\x80"), *tok.rank("\x80")}));
  // Random bytes: never fails, pieces cover the text, count agrees with encode.
  Rng r(5);
  for (int i = 0; i < 2000; ++i) {
    std::string s(r.below(300), '\0');
    for (auto& ch : s) ch = static_cast<char>(r.below(256));
    const auto ps = tok.pieces(s);
    std::string joined;
    for (auto p : ps) {
      ASSERT_FALSE(p.empty());
      joined += p;
    }
    ASSERT_EQ(joined, s);
    const Ids ids = tok.encode(s);
    ASSERT_EQ(tok.count(s), ids.size());
    ASSERT_LE(ids.size(), s.size());
  }
}

TEST(Tokenizer, CountsAgreeWithIdsWhenPiecesShareTheirBytes) {
  // A thread remembers the counts of short pieces by their bytes, read up to
  // the end of the text: pieces that pack alike (trailing zero bytes, a
  // common first eight bytes, either side of the longest remembered length),
  // each the whole text so that nothing may be read past it, count apart.
  const Tokenizer& tok = cl100k();
  const std::vector<std::string> texts = {
      std::string(" \0", 2), std::string(" \0\0", 3), std::string(" \0\0\0\0\0\0\0\0", 9), "!", "!!",
      "xyzzyplughabcdef", "xyzzyplughabcdeg", "xyzzyplugh", "xyzzyplughabcdefg", "qwertyuiopasdfgh",
      "qwertyuiopasdfghj", " qwertyuiopasdfg", "==============", "===============", "================",
      "=================", "\xF0\x9F\x91\x8D\xF0\x9F\x91\x8D\xF0\x9F\x91\x8D", "\xF0\x9F\x91\x8D"};
  for (int round = 0; round < 3; ++round) {
    for (const auto& t : texts) EXPECT_EQ(tok.count(t), tok.encode(t).size()) << escaped(t);
  }
}

TEST(Tokenizer, LongRunsMergeExactly) {
  // A run far longer than any token: every id is a token made of a's and
  // together they spell the run, including above the piece size whose
  // scratch a thread keeps.
  const Tokenizer& tok = cl100k();
  const std::string run(200000, 'a');
  const Ids ids = tok.encode(run);
  EXPECT_EQ(tok.count(run), ids.size());
  std::uint64_t bytes = 0;
  EXPECT_GT(ids.size(), 0u);
  // Every id is one of the tokens made of a's, in non-increasing length
  // order up to the tail.
  for (std::size_t len = 1; len <= 128; ++len) {
    const auto r = tok.rank(std::string(len, 'a'));
    if (!r) continue;
    for (const auto id : ids) bytes += id == *r ? len : 0;
  }
  EXPECT_EQ(bytes, run.size());
  // A piece above the size whose scratch a thread keeps, twice.
  const std::string huge((1 << 20) + 8, 'a');
  const std::uint64_t once = tok.count(huge);
  EXPECT_EQ(tok.count(huge), once);
  EXPECT_EQ(tok.encode(huge).size(), once);
  EXPECT_EQ(tok.count(run), ids.size());
}

// Byte-pair encoding by its definition, as the oracle for long pieces: join
// the lowest-ranked adjacent pair, the leftmost on ties, with a heap over a
// linked list of parts (stale heap entries are skipped).
Ids merge_by_definition(const Tokenizer& tok, std::string_view piece) {
  constexpr std::uint32_t kNo = ~std::uint32_t{0};
  const auto n = static_cast<std::uint32_t>(piece.size());
  std::vector<std::uint32_t> next(n + 1), rank(n + 1, kNo);
  for (std::uint32_t i = 0; i <= n; ++i) next[i] = i + 1;
  std::vector<std::uint32_t> prev(n + 1);
  for (std::uint32_t i = 1; i <= n; ++i) prev[i] = i - 1;
  const auto pair_rank = [&](std::uint32_t i) {
    if (i >= n || next[i] >= n) return kNo;
    return tok.rank(piece.substr(i, next[next[i]] - i)).value_or(kNo);
  };
  std::priority_queue<std::uint64_t, std::vector<std::uint64_t>, std::greater<>> heap;
  const auto push = [&](std::uint32_t i) {
    rank[i] = pair_rank(i);
    if (rank[i] != kNo) heap.push((std::uint64_t{rank[i]} << 32) | i);
  };
  for (std::uint32_t i = 0; i + 1 < n; ++i) push(i);
  while (!heap.empty()) {
    const std::uint64_t top = heap.top();
    heap.pop();
    const auto i = static_cast<std::uint32_t>(top);
    if (rank[i] != top >> 32) continue;
    const std::uint32_t gone = next[i];
    rank[gone] = kNo;
    next[i] = next[gone];
    if (next[gone] <= n) prev[next[gone]] = i;
    push(i);
    if (i > 0) push(prev[i]);
  }
  Ids ids;
  for (std::uint32_t i = 0; i < n; i = next[i]) ids.push_back(*tok.rank(piece.substr(i, next[i] - i)));
  return ids;
}

// The text's pieces, each merged by the definition.
Ids encode_by_definition(const Tokenizer& tok, std::string_view text) {
  Ids ids;
  for (const auto piece : tok.pieces(text)) {
    const Ids part = merge_by_definition(tok, piece);
    ids.insert(ids.end(), part.begin(), part.end());
  }
  return ids;
}

// Long pieces of every shape that stresses the linear search: runs of one
// character of every length, repeated multi-byte units, random letters,
// random bytes (ill-formed sequences make long pieces of class other), CJK
// and emoji. Each must encode, and count, as merging by the definition does.
TEST(Tokenizer, LongPiecesMergeAsByDefinition) {
  const Tokenizer& tok = cl100k();
  std::vector<std::string> texts;
  for (const char c : {'a', '=', 'x'}) {
    for (std::size_t len = 1; len <= 3000; len += c == 'a' ? 1 : 7) texts.emplace_back(len, c);
  }
  for (const std::string unit : {"ab", "abc", "Ab", "=-", "-=", "\u4E2D", "\u00E9", "\U0001F44D", "\u2500",
                                 "\u0928\u092E", "\xFF", "\x80\xC0", "**", "// "}) {
    for (std::size_t reps = 1; reps <= 700; reps += 1 + reps / 50) {
      std::string s;
      for (std::size_t k = 0; k < reps; ++k) s += unit;
      texts.push_back(std::move(s));
    }
  }
  Rng r(4242);
  const std::vector<std::string> cjk = {"\u4E2D", "\u6587", "\u672C", "\u65E5", "\u8A9E", "\u3042", "\u30AB"};
  const std::vector<std::string> emoji = {"\U0001F44D", "\U0001F3FD", "\u200D", "\u2764", "\uFE0F", "\U0001F1EB"};
  for (int i = 0; i < 150; ++i) {
    const std::size_t n = 65 + r.below(3000);
    std::string letters;
    for (std::size_t k = 0; k < n; ++k) letters.push_back(static_cast<char>((r.below(4) ? 'a' : 'A') + r.below(i % 3 ? 26 : 3)));
    texts.push_back(std::move(letters));
    std::string bytes(n, '\0');
    for (auto& ch : bytes) ch = static_cast<char>(i % 2 ? 0x80 + r.below(128) : r.below(256));
    texts.push_back(std::move(bytes));
    std::string wide;
    for (std::size_t k = 0; k < n / 3; ++k) wide += r.pick(i % 2 ? cjk : emoji);
    texts.push_back(std::move(wide));
  }
  int failures = 0;
  for (const auto& text : texts) {
    const Ids expected = encode_by_definition(tok, text);
    const Ids got = tok.encode(text);
    if (got != expected || tok.count(text) != expected.size()) {
      ADD_FAILURE() << "\"" << escaped(text) << "\" (" << text.size() << " bytes): " << got.size() << " tokens, by definition "
                    << expected.size();
      if (++failures == 5) break;
    }
  }
}

// Pieces that open with a long run of a repeated unit are encoded from a
// copy with most of the run taken out: every length and remainder must still
// merge as by the definition, with or without a different tail (one
// character, a line feed, random letters, a run changed in its middle), as
// must runs whose unit is too long to be looked for.
TEST(Tokenizer, LongRepeatedUnitsMergeAsByDefinition) {
  const Tokenizer& tok = cl100k();
  Rng r(31);
  std::string long_unit;
  for (int k = 0; k < 31; ++k) long_unit.push_back(static_cast<char>('a' + r.below(26)));
  std::vector<std::string> units = {"a", "=", "x", "ab", "aab", "abc", "Ab", "=-", "-=", "**", "\u4E2D", "\u00E9",
                                    "\U0001F44D", "\u2500", "\u0928\u092E", "\xFF", "\x80\xC0", "\u4E2D\u6587",
                                    long_unit, long_unit + "q", long_unit + long_unit};
  std::vector<std::string> texts;
  for (const auto& unit : units) {
    for (const std::size_t bytes : {std::size_t{2047}, std::size_t{2048}, std::size_t{2600}, std::size_t{4099},
                                    std::size_t{9000} + r.below(3000), std::size_t{30011}}) {
      std::string run;
      while (run.size() < bytes + unit.size()) run += unit;
      run.resize(bytes - bytes % unit.size() + (unit.size() > 1 ? r.below(unit.size()) : 0));
      texts.push_back(run);
      // The same run with a different tail, and one changed in the middle.
      texts.push_back(run + (unit[0] == 'b' ? "c" : "b"));
      texts.push_back(run + "\n");
      std::string letters;
      for (std::size_t k = 0, n = 1 + r.below(400); k < n; ++k) letters.push_back(static_cast<char>('a' + r.below(26)));
      texts.push_back(run + letters);
      run[run.size() / 2 - run.size() / 2 % unit.size()] = unit[0] == 'z' ? 'y' : 'z';
      texts.push_back(std::move(run));
    }
  }
  int failures = 0;
  for (const auto& text : texts) {
    const Ids expected = encode_by_definition(tok, text);
    const Ids got = tok.encode(text);
    if (got != expected || tok.count(text) != expected.size()) {
      ADD_FAILURE() << "\"" << escaped(text) << "\" (" << text.size() << " bytes): " << got.size()
                    << " tokens, by definition " << expected.size();
      if (++failures == 5) break;
    }
  }
}

// A thread remembers the counts of recent short pieces and the answers of
// recent pair checks, and the search remembers its long trie walks. A memo
// that compared or hashed less than its whole key would hand one piece the
// answer of another that shares part of its bytes. Each family below counts
// pieces one call at a time, so every count meets what the calls before it
// left behind, and checks it against merging by the definition, which keeps
// no memo. A family holds more pieces than any memo has entries, so pieces
// that share bytes also meet in the same entries.
TEST(Tokenizer, RememberedAnswersNeverLeakBetweenPieces) {
  const Tokenizer& tok = cl100k();
  Rng r(77);
  const auto letters = [&](std::size_t n) {
    std::string s;
    for (std::size_t k = 0; k < n; ++k) s.push_back(static_cast<char>('a' + r.below(26)));
    return s;
  };
  // Words of every length around the memo's boundaries (8, 16 and 32 bytes),
  // in Latin, Cyrillic, Greek and CJK letters, most one or two tokens.
  const std::vector<std::string> words = {
      "Understanding", "understanding", " Understanding", "international", " internationalization",
      "responsibilities", " responsibilities", "characteristics", " implementation", "straightforward",
      "Configuration", " configuration", "abcdefgh", " abcdefg", "abcdefghi", "\u041F\u043E\u043D\u0438\u043C\u0430\u043D\u0438\u0435",
      " \u0440\u0430\u0437\u0431\u043B\u043E\u043A\u0438\u0440\u043E\u0432\u043A\u0438",
      " \u03BA\u03B1\u03C4\u03B1\u03BD\u03CC\u03B7\u03C3\u03B7", "\u7406\u89E3\u6587\u672C\u7F16\u7801",
      "================", "                        x"};
  std::vector<std::vector<std::string>> families;
  // Each word, then the same word with one byte changed, at every position:
  // a memo that skipped a byte would repeat the word's count.
  {
    std::vector<std::string> f;
    for (const auto& w : words) {
      for (std::size_t at = 0; at < w.size(); ++at) {
        for (const char c : {'q', 'Z', '\xD0', '7'}) {
          std::string v = w;
          if (v[at] == c) continue;
          v[at] = c;
          f.push_back(w);
          f.push_back(v);
        }
      }
    }
    families.push_back(std::move(f));
  }
  // Pieces that keep a word's first or last 8, 16 or 24 bytes and change the
  // rest, at every length up to 40 bytes; and pieces that are the word cut
  // short or grown by a byte (the same bytes up to the shorter length; a
  // zero byte looks like no byte to a key packed with zeros).
  {
    std::vector<std::string> f;
    for (int round = 0; round < 3; ++round) {
      for (const auto& w : words) {
        for (const std::size_t keep : {std::size_t{8}, std::size_t{16}, std::size_t{24}}) {
          if (keep > w.size()) continue;
          for (std::size_t len = keep + 1; len <= 40; ++len) {
            f.push_back(w.substr(0, keep) + letters(len - keep));
            f.push_back(letters(len - keep) + w.substr(w.size() - keep));
          }
        }
        for (std::size_t len = 2; len <= w.size(); ++len) {
          f.push_back(w.substr(0, len));
          f.push_back(w.substr(0, len) + '\0');
        }
        f.push_back(w + "s");
        f.push_back(w + '\0');
      }
    }
    families.push_back(std::move(f));
  }
  // Many pieces that share their first 8 bytes, then their last 8, more than
  // fill a memo: most land on an entry another one of them left.
  for (const std::string& fixed : {std::string("Understa"), std::string("ndingnes")}) {
    std::vector<std::string> f;
    for (int i = 0; i < 20000; ++i) {
      const std::string rest = letters(1 + r.below(12));
      f.push_back(fixed == "Understa" ? fixed + rest : rest + fixed);
    }
    families.push_back(std::move(f));
  }
  // Random words of 2 to 40 letters, and of Cyrillic letters: pairs of
  // tokens beyond any memo's size, each checked by the search.
  {
    const std::vector<std::string> cyrillic = {"\u0430", "\u0435", "\u0438", "\u043E", "\u0443",
                                               "\u043D", "\u0442", "\u0441", "\u0440", "\u043B"};
    std::vector<std::string> f;
    for (int i = 0; i < 15000; ++i) {
      std::string w = letters(2 + r.below(39));
      if (i % 3 == 0) {
        w.clear();
        for (std::size_t k = 0, n = 2 + r.below(20); k < n; ++k) w += r.pick(cyrillic);
      }
      f.push_back(w);
    }
    families.push_back(std::move(f));
  }
  // Long runs of one punctuation mark broken at varying places: trie walks
  // that read 16 bytes or more and share their first 8 with a kept walk.
  {
    std::vector<std::string> f;
    for (int i = 0; i < 300; ++i) {
      std::string s;
      while (s.size() < 200 + r.below(200)) s += std::string(8 + r.below(40), '=') + "-#*"[r.below(3)];
      f.push_back(std::move(s));
    }
    families.push_back(std::move(f));
  }
  int failures = 0;
  for (const auto& family : families) {
    for (const auto& piece : family) {
      const std::size_t expected = encode_by_definition(tok, piece).size();
      if (tok.count(piece) != expected) {
        ADD_FAILURE() << "\"" << escaped(piece) << "\" counts " << tok.count(piece) << ", by definition " << expected;
        if (++failures == 5) return;
      }
    }
  }
}

TEST(Tokenizer, LongPiecesCountAlikeOnManyThreads) {
  // Each thread keeps its own scratch and memo of pair answers; threads that
  // interleave pieces of different shapes must not see each other's.
  const Tokenizer& tok = cl100k();
  std::vector<std::string> texts = {std::string(5000, '='), std::string(3001, 'a')};
  std::string mixed;
  Rng r(9);
  for (int i = 0; i < 4000; ++i) mixed.push_back(static_cast<char>('a' + r.below(5)));
  texts.push_back(mixed);
  std::string pair;
  while (pair.size() < 3000) pair += "ab";
  texts.push_back(pair);
  std::vector<std::uint64_t> expected;
  for (const auto& t : texts) expected.push_back(encode_by_definition(tok, t).size());
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) {
        const std::size_t k = static_cast<std::size_t>(round + i) % texts.size();
        if (tok.count(texts[k]) != expected[k]) ++mismatches[static_cast<std::size_t>(i)];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(Tokenizer, MatchesReferenceOnCorpus) {
  auto texts = fixed_corpus();
  for (auto& t : generated_corpus()) texts.push_back(std::move(t));
  expect_same_pieces_as_reference(texts);
  expect_same_as_reference(texts);
}

TEST(Tokenizer, MatchesReferenceOnRandomText) {
  const auto texts = random_corpus();
  expect_same_pieces_as_reference(texts);
  expect_same_as_reference(texts);
}

TEST(Tokenizer, SplitsEveryScalarValueAsReference) {
  // Each character after a letter, doubled, after a space, an apostrophe, a
  // digit, a line feed and a space, and before one.
  expect_same_pieces_as_reference(scalar_corpus([](const std::string& ch, std::string& text) {
    text += ch + "x" + ch + ch + " " + ch + "'" + ch + "1" + ch + "\n " + ch + " ";
  }));
}

TEST(Tokenizer, EncodesEveryScalarValueAsReference) {
  expect_same_as_reference(scalar_corpus([](const std::string& ch, std::string& text) {
    text += "x" + ch + " " + ch;
  }));
}

// ---------------------------------------------------------------------------

TEST(TokenCounters, ByteAndTiktoken) {
  const ByteCounter bytes;
  EXPECT_EQ(bytes.count("\xC3\xA9"), 2u);  // é
  EXPECT_EQ(bytes.count(""), 0u);
  EXPECT_FALSE(bytes.native());
  const Tiktoken tik = Tiktoken::cl100k();
  EXPECT_EQ(tik.count(""), 0u);
  EXPECT_EQ(tik.count("hello world"), 2u);
  EXPECT_TRUE(tik.native());
  const SharedCounter shared = std::make_shared<Tiktoken>(Tiktoken::cl100k());
  EXPECT_EQ(shared->count("don't"), 2u);
}

TEST(TokenCounters, ConcurrentFirstUseSharesOneTokenizer) {
  // Run alone (as ctest does, one process per test), this is the first use.
  const Tokenizer* seen[8] = {};
  std::uint64_t counts[8] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      const Tiktoken t = Tiktoken::cl100k();
      seen[i] = &t.tokenizer();
      counts[i] = t.count("The quick brown fox jumps over the lazy dog.");
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(seen[i], &cl100k());
    EXPECT_EQ(counts[i], 10u);
  }
}

}  // namespace
}  // namespace qb::tokenizer
