#include "analyzers/extract.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace qb::analyzers::extract {
namespace {

struct ClaimCase {
  std::string text;
  std::vector<Claim> want;
};

TEST(GrepClaims, Lines) {
  const std::vector<ClaimCase> cases = {
      {"src/a.rs:12: let x = 1; \r\n", {{"src/a.rs:12", "let x = 1;"}}},
      {"Makefile:3:all", {}},
      {"a b/c:1:x", {}},
      {"a\tb/c:1:x", {}},
      {"./x:1a:y", {}},
      {"./x::y", {}},
      {":1:y", {}},
      {"./x:7:", {{"./x:7", ""}}},
      {"./x:7:a:b", {{"./x:7", "a:b"}}},
      {"./x:007:a", {{"./x:007", "a"}}},
      {"only one: colon", {}},
      // Unicode white space around the content is trimmed, inner kept.
      {"a.c:1:\xC2\xA0 x \xE3\x80\x80y\xE2\x80\xA8\t", {{"a.c:1", "x \xE3\x80\x80y"}}},
      // A last line without a line feed keeps its carriage return, which the
      // content trim then removes; the path keeps a bare carriage return.
      {"a.c:1:x\r", {{"a.c:1", "x"}}},
      {"a.c:1:x\n\nb/d:2:y\n", {{"a.c:1", "x"}, {"b/d:2", "y"}}},
      {"a.c:1:x\r\r\n", {{"a.c:1", "x"}}},
      // Ill-formed UTF-8 is kept as bytes.
      {"a.c:1:\xFF\xFE", {{"a.c:1", "\xFF\xFE"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(grep_claims(c.text), c.want) << c.text;
  }
}

TEST(GrepClaims, CapAndRepeats) {
  std::string text;
  for (int i = 0; i < 250; ++i) text.append("src/f.c:").append(std::to_string(i)).append(":line\n");
  const auto claims = grep_claims(text);
  ASSERT_EQ(claims.size(), 200u);
  EXPECT_EQ(claims.front().key, "src/f.c:0");
  EXPECT_EQ(claims.back().key, "src/f.c:199");

  const auto twice = grep_claims("a/b:1:x\na/b:1:x\n");
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(twice[0], twice[1]);
}

struct KeyedCase {
  std::string text;
  std::vector<KeyedNumber> want;
};

TEST(KeyedNumbers, Table) {
  const std::vector<KeyedCase> cases = {
      {"count: 12", {{"count", "12"}}},
      {"{\"count\": 12}", {{"count", "12"}}},
      {"timeout='30'", {{"timeout", "30"}}},
      {"9abc=5", {{"abc", "5"}}},
      {"a.b=1", {}},
      {"a b=1", {{"b", "1"}}},
      {"port = 8080, host.port = 9090", {{"port", "8080"}}},
      {"a-b: 3", {{"a-b", "3"}}},
      {"key\t: 5", {}},
      {"x=5.5.5", {{"x", "5.5"}}},
      {"x=5. and x=.5 and x=-5", {}},
      {"x=1e5", {{"x", "1"}}},
      {"x=", {}},
      {"x  ", {}},
      {"x = '", {}},
      {"_a=1 b:2.50", {{"_a", "1"}, {"b", "2.50"}}},
      {"a=1 a=1", {{"a", "1"}, {"a", "1"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keyed_numbers(c.text), c.want) << c.text;
  }
}

TEST(KeyedNumbers, Cap) {
  std::string text;
  for (int i = 0; i < 300; ++i) {
    const std::string n = std::to_string(i);
    text.append("k").append(n).append("=").append(n).append(" ");
  }
  const auto pairs = keyed_numbers(text);
  ASSERT_EQ(pairs.size(), 200u);
  EXPECT_EQ(pairs.back(), (KeyedNumber{"k199", "199"}));
}

struct ListCase {
  std::string text;
  std::size_t cap;
  std::vector<std::string> want;
};

TEST(NumbersCapped, Table) {
  const std::vector<ListCase> cases = {
      {"ab12, x_12, 12px, 1.25", 200, {}},
      {"-12, (12), 12%", 200, {"12"}},
      {"404 404 7 2024", 200, {"404", "2024"}},
      {"404 404 7 2024", 1, {"404"}},
      {"404 2024", 0, {}},
      {"12_ 34a 56.78 90", 200, {"56", "90"}},
      {"007 7 07", 200, {"007", "07"}},
      {"", 200, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(numbers_capped(c.text, c.cap), c.want) << c.text << " cap " << c.cap;
  }
}

TEST(ArtifactsCapped, Table) {
  const std::vector<ListCase> cases = {
      {"(toolu_01abc),", 200, {"toolu_01abc"}},
      {"deadbeefcafe", 200, {"deadbeefcafe"}},
      {"deadbeefcaf", 200, {}},
      {"deadbeefcafg", 200, {}},
      {"req_", 200, {"req_"}},
      {"[src/lib.rs:10]", 200, {"src/lib.rs"}},
      {"a/b:12", 200, {"a/b"}},
      {"///:", 200, {}},
      {"a/b", 200, {}},
      {"https://example.com/x", 200, {}},
      {"`a/b/c`, <d/e/f> a/b/c", 200, {"a/b/c", "d/e/f"}},
      // Tokens split at Unicode white space (no-break and ideographic space).
      {"src/a.c\xC2\xA0toolu_9\xE3\x80\x80req_1", 200, {"src/a.c", "toolu_9", "req_1"}},
      {"x/y1 x/y2 x/y3", 2, {"x/y1", "x/y2"}},
      {"  \t\n ", 200, {}},
      {"", 200, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(artifacts_capped(c.text, c.cap), c.want) << c.text << " cap " << c.cap;
  }
}

TEST(Extract, LongInputs) {
  // Megabyte-sized runs that never complete an item: identifiers without a
  // separator, digits, colons. The scanners resume past what they read.
  const std::string idents(4 << 20, 'a');
  EXPECT_TRUE(keyed_numbers(idents).empty());
  std::string spaced;
  for (int i = 0; i < 200000; ++i) spaced += "ab      ";
  EXPECT_TRUE(keyed_numbers(spaced).empty());
  const std::string colons(1 << 20, ':');
  EXPECT_TRUE(grep_claims(colons).empty());
  const std::string digits(4 << 20, '7');
  EXPECT_EQ(numbers_capped(digits, 200).size(), 1u);
  EXPECT_EQ(artifacts_capped(idents, 200).size(), 1u);  // one long hex token
}

}  // namespace
}  // namespace qb::analyzers::extract

namespace qb::analyzers::extract {
namespace {

TEST(Extract, ArbitraryBytes) {
  // Texts drawn from the bytes the scanners care about plus stray UTF-8
  // lead and continuation bytes. Every item must be copied from the text,
  // the distinct lists must be distinct and every list within its cap.
  const std::string alphabet = "ab_-.:=/ \t\r\n\"'()[]09\xC2\xA0\xE2\x80\xFF";
  std::uint32_t seed = 12345;
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int len = round * 7 % 900;
    for (int i = 0; i < len; ++i) {
      seed = seed * 1664525u + 1013904223u;
      text.push_back(alphabet[(seed >> 16) % alphabet.size()]);
    }
    const auto in_text = [&](const std::string& s) { return text.find(s) != std::string::npos; };
    const auto claims = grep_claims(text);
    EXPECT_LE(claims.size(), kClaimCap);
    for (const auto& c : claims) EXPECT_TRUE(in_text(c.key + ":")) << c.key;
    for (const auto& k : keyed_numbers(text)) {
      EXPECT_TRUE(in_text(k.identifier));
      EXPECT_TRUE(in_text(k.number));
    }
    for (std::size_t cap : {std::size_t{3}, std::size_t{200}}) {
      for (const auto& list : {numbers_capped(text, cap), artifacts_capped(text, cap)}) {
        EXPECT_LE(list.size(), cap);
        std::set<std::string> distinct(list.begin(), list.end());
        EXPECT_EQ(distinct.size(), list.size());
        for (const auto& item : list) EXPECT_TRUE(in_text(item)) << item;
      }
    }
  }
}

// The keyed-number scan leaps to the word run before the next ':' or '='.
// It must find what a scan of every byte finds: here the plain scan, on
// texts of the bytes that decide (word bytes, dots, quotes, spaces, ':' and
// '=', digits), with more pairs than the cap in the longer ones.
std::vector<KeyedNumber> keyed_numbers_byte_by_byte(std::string_view text) {
  const auto letter = [](unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  const auto digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
  const auto word = [&](unsigned char c) { return letter(c) || digit(c) || c == '-' || c == '_'; };
  const auto gap = [](unsigned char c) { return c == ' ' || c == '"' || c == '\''; };
  std::vector<KeyedNumber> pairs;
  const std::size_t n = text.size();
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t p = 0;
  while (p < n && pairs.size() < kKeyedCap) {
    if (!(letter(at(p)) || at(p) == '_')) {
      ++p;
      continue;
    }
    std::size_t e = p;
    while (e < n && word(at(e))) ++e;
    if (p > 0 && at(p - 1) == '.') {
      p = e;
      continue;
    }
    std::size_t q = e;
    while (q < n && gap(at(q))) ++q;
    if (q >= n || (at(q) != ':' && at(q) != '=')) {
      p = e;
      continue;
    }
    ++q;
    while (q < n && gap(at(q))) ++q;
    const std::size_t start = q;
    bool dot = false;
    while (q < n && (digit(at(q)) || (at(q) == '.' && !dot))) {
      if (at(q) == '.') dot = true;
      ++q;
    }
    if (q == start || !digit(at(start)) || at(q - 1) == '.') {
      p = e;
      continue;
    }
    pairs.push_back({std::string(text.substr(p, e - p)), std::string(text.substr(start, q - start))});
    p = q;
  }
  return pairs;
}

TEST(Extract, KeyedNumbersAsTheByteByByteScan) {
  const std::string_view atoms[] = {"a", "Zq", "_x", "9", "12", "3.5", ".", ":", "=", " ", "  ", "\"",
                                    "'", "-", "x.y", "é", "\n", "k=", "k: ", "v = 7", "(", "1e"};
  std::uint64_t seed = 7;
  const auto next = [&seed](std::size_t n) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    return static_cast<std::size_t>((seed >> 33) % n);
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::size_t parts = round < 2900 ? 1 + next(40) : 2000 + next(2000);
    for (std::size_t i = 0; i < parts; ++i) text += atoms[next(std::size(atoms))];
    const auto want = keyed_numbers_byte_by_byte(text);
    const auto got = keyed_numbers(text);
    ASSERT_EQ(got.size(), want.size()) << text;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].identifier, want[i].identifier) << text;
      EXPECT_EQ(got[i].number, want[i].number) << text;
    }
  }
}


// The claim scan goes from colon to colon, past lines without one. It must
// find what reading every line finds: here that reading, on texts of the
// bytes that decide (colons, digits, slashes, dots, blanks, carriage
// returns, line feeds), with more claims than the cap in the longer ones.
std::vector<Claim> grep_claims_line_by_line(std::string_view text) {
  std::vector<Claim> claims;
  std::size_t pos = 0;
  while (pos < text.size() && claims.size() < kClaimCap) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t c1 = line.find(':');
    const std::size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    const std::string_view path = line.substr(0, c1);
    const std::string_view number = line.substr(c1 + 1, c2 - c1 - 1);
    if (path.empty() || path.find_first_of(" \t") != std::string_view::npos ||
        path.find_first_of("/.") == std::string_view::npos || number.empty() ||
        number.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    std::string_view content = line.substr(c2 + 1);
    // Only ASCII white space among the atoms below.
    while (!content.empty() && std::isspace(static_cast<unsigned char>(content.front()))) content.remove_prefix(1);
    while (!content.empty() && std::isspace(static_cast<unsigned char>(content.back()))) content.remove_suffix(1);
    claims.push_back({std::string(path) + ":" + std::string(number), std::string(content)});
  }
  return claims;
}

TEST(Extract, GrepClaimsAsTheLineByLineScan) {
  const std::string_view atoms[] = {"a", "src/x.rs", "b.c", "/", ".", ":", "::", ":12:", "7", " ", "\t",
                                    "\r", "\n", "\r\n", "\n\n", "x", "d e", "\na/b.c:3:x", "\nz.h:40: y\r\n"};
  std::uint64_t seed = 11;
  const auto next = [&seed](std::size_t n) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    return static_cast<std::size_t>((seed >> 33) % n);
  };
  std::size_t found = 0, capped = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::size_t parts = round < 2900 ? 1 + next(40) : 2000 + next(2000);
    for (std::size_t i = 0; i < parts; ++i) text += atoms[next(std::size(atoms))];
    const auto want = grep_claims_line_by_line(text);
    found += want.size();
    capped += want.size() == kClaimCap;
    ASSERT_EQ(grep_claims(text), want) << ::testing::PrintToString(text);
  }
  EXPECT_GT(found, 1000u);
  EXPECT_GT(capped, 10u);
}

}  // namespace
}  // namespace qb::analyzers::extract
