/*
 * Tests how value columns are read from a line-based text wire. A header line picks the mode: C
 * (constant), D (dictionary), R (raw) or F (front-coded), and the lines after it carry the texts.
 * read_column runs decode_value_column on a LineCursor and then drains a Reader, so each case
 * checks both the texts and how many lines the column took. write_modes writes one set of texts in
 * the raw, dictionary and front-coded forms, so random texts can be round-tripped. Counts passed
 * in are treated as claims that are checked against the wire, and parse_line_map is tested last.
 */
#include "wires/valuecol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/unicode.h"
#include "textwire.h"
#include "wires/text_columnar.h"

namespace {

using qb::test::join;
using qb::valuecol::Column;
using qb::valuecol::Reader;
using Texts = std::vector<std::string>;

// Reads a column from a wire whose first line is its header and hands out
// all its texts; also gives the line that follows the column, so that a test
// sees how many lines the column took.
struct Read {
  // Holds nullopt when the column was refused; next_line holds nullopt when the wire had no line
  // left after the column.
  std::optional<Texts> texts;
  std::optional<std::string> next_line;
};

Read read_column(std::string_view wire, std::uint64_t n) {
  qb::wire::LineCursor lines(wire);
  auto header = lines.next();
  // A LineCursor yields at least one line even on an empty wire, so the header is taken without a
  // check.
  auto column = qb::text_columnar::decode_value_column(*header, lines, n);
  Read result;
  // The following line is read before the refusal check, so it is reported either way; the tests
  // only look at it when the column was accepted.
  if (auto line = lines.next()) result.next_line = std::string(*line);
  if (!column) return result;
  Reader reader(*column);
  Texts texts;
  while (auto text = reader.next()) texts.emplace_back(*text);
  // The reader must hand out exactly n texts; a mismatch fails here, but the texts are still
  // returned for comparison.
  EXPECT_EQ(texts.size(), n);
  result.texts = std::move(texts);
  return result;
}

struct ColumnCase {
  const char* name;
  std::string wire;  // the header line, the column's lines, then "END"
  std::uint64_t n;
  // Holds nullopt when the column must be refused.
  std::optional<Texts> want;
};

TEST(ValueColumn, Modes) {
  // Worked examples: the dictionary index "1 0  1" over entries x and y gives y, x, y, because
  // indexes are split on any run of white space. In front-coded mode "3 p" keeps three characters
  // of "hello" and appends p, giving "help". "99 !" claims more than "help" has, so all of it is
  // kept and "!" is appended. The count is in characters: "2 x" keeps "h" and the two-byte é.
  const std::vector<ColumnCase> cases = {
      {"constant", join({"C\tv w\tx", "END"}), 3, Texts{"v w\tx", "v w\tx", "v w\tx"}},
      {"constant empty", join({"C\t", "END"}), 2, Texts{"", ""}},
      {"constant of none", join({"C\t", "END"}), 0, Texts{}},
      {"dictionary", join({"D\t2", "x", "y", "1 0  1", "END"}), 3, Texts{"y", "x", "y"}},
      {"dictionary spaces at ends", join({"D\t2", "x", "", "  1 +0 ", "END"}), 2, Texts{"", "x"}},
      {"dictionary of none", join({"D\t0", "", "END"}), 0, Texts{}},
      {"dictionary index too big", join({"D\t2", "x", "y", "1 2 0", "END"}), 3, std::nullopt},
      {"dictionary too few indexes", join({"D\t2", "x", "y", "0 1", "END"}), 3, std::nullopt},
      {"dictionary too many indexes", join({"D\t2", "x", "y", "0 1 1", "END"}), 2, std::nullopt},
      {"dictionary tab in index", join({"D\t2", "x", "y", "0\t1", "END"}), 2, std::nullopt},
      {"dictionary without index line", join({"D\t2", "x", "y"}), 0, std::nullopt},
      {"raw", join({"R", "a", "", "c d", "END"}), 3, Texts{"a", "", "c d"}},
      {"raw of none", join({"R", "END"}), 0, Texts{}},
      {"raw runs out", join({"R", "a"}), 2, std::nullopt},
      {"front-coded", join({"F", "0 hello", "3 p", "99 !", "END"}), 3, Texts{"hello", "help", "help!"}},
      {"front-coded spaces in rest", join({"F", "7 a b ", "1 ", "END"}), 2, Texts{"a b ", "a"}},
      {"front-coded counts characters", join({"F", "0 h\xC3\xA9llo", "2 x", "END"}), 2,
       Texts{"h\xC3\xA9llo", "h\xC3\xA9x"}},
      {"front-coded without space", join({"F", "0 a", "1b", "END"}), 2, std::nullopt},
      {"front-coded empty count", join({"F", " a", "END"}), 1, std::nullopt},
      {"front-coded bad count", join({"F", "x a", "END"}), 1, std::nullopt},
      {"front-coded runs out", join({"F", "0 a"}), 2, std::nullopt},
      {"empty header", join({"", "END"}), 0, std::nullopt},
      {"C without tab", join({"C", "END"}), 0, std::nullopt},
      {"D without tab", join({"D2", "END"}), 0, std::nullopt},
      {"D and tab alone", join({"D\t", "END"}), 0, std::nullopt},
      {"R with more", join({"R ", "END"}), 0, std::nullopt},
      {"F with more", join({"Fx", "END"}), 0, std::nullopt},
      {"other letter", join({"X\t1", "END"}), 0, std::nullopt},
  };
  for (const auto& c : cases) {
    const Read got = read_column(c.wire, c.n);
    EXPECT_EQ(got.texts, c.want) << c.name;
    if (c.want) {
      // Seeing END here shows the column used exactly its own lines, no more and no fewer.
      EXPECT_EQ(got.next_line, "END") << c.name << ": took the wrong number of lines";
    }
  }
}

TEST(ValueColumn, CountsAreClaims) {
  // A column announced 2^64 - 1 times is refused as soon as the wire ends, or
  // read lazily when it needs no line per text; nothing is reserved from it.
  EXPECT_FALSE(read_column(join({"R", "a", "b"}), UINT64_MAX).texts);
  EXPECT_FALSE(read_column(join({"F", "0 a"}), UINT64_MAX).texts);
  // The dictionary claims 2^64 - 1 entries but the wire holds only one entry line.
  EXPECT_FALSE(read_column(join({"D\t18446744073709551615", "x"}), 1).texts);
  // The index line holds two indexes while UINT64_MAX texts are claimed.
  EXPECT_FALSE(read_column(join({"D\t1", "x", "0 0"}), UINT64_MAX).texts);
  // Constant mode needs no line per text, so even UINT64_MAX texts are accepted and handed out one
  // at a time.
  qb::wire::LineCursor lines(std::string_view("C\tx"));
  auto column = qb::valuecol::read(*lines.next(), lines, UINT64_MAX);
  ASSERT_TRUE(column);
  Reader reader(*column);
  EXPECT_EQ(reader.next(), "x");
}

// Writes texts (no newlines) as a value column in each mode that can hold
// them, the way an encoder would.
std::vector<std::string> write_modes(const Texts& texts) {
  std::vector<std::string> wires;
  // Raw mode puts one line per text after "R", so texts must not contain newlines.
  std::string raw = "R";
  for (const auto& t : texts) raw.append("\n").append(t);
  wires.push_back(raw);

  std::vector<std::string> entries;
  std::string index;
  for (const auto& t : texts) {
    // Each text is looked up by a linear search among earlier entries and reuses the first match.
    // For example, texts a, b, a give entries a, b and the index "  0  1  0". The double spaces,
    // including the leading ones, check that the reader splits and trims on runs of white space.
    std::size_t i = 0;
    while (i < entries.size() && entries[i] != t) ++i;
    if (i == entries.size()) entries.push_back(t);
    index.append("  ").append(std::to_string(i));
  }
  std::string dict = "D\t";
  dict += std::to_string(entries.size());
  for (const auto& e : entries) dict.append("\n").append(e);
  wires.push_back(dict.append("\n").append(index));

  // Prefixes shared in characters; every other line claims more than there is.
  std::string front = "F";
  // The previous text is kept as code points, so the shared prefix is counted in characters rather
  // than bytes.
  std::u32string previous;
  for (std::size_t k = 0; k < texts.size(); ++k) {
    const std::string& t = texts[k];
    std::size_t bytes = 0, chars = 0;
    std::size_t pos = 0;
    // Each code point of the previous text is compared, in its UTF-8 form, against t at pos until
    // the first mismatch. bytes ends as the byte length of the shared prefix and chars as its
    // character count.
    for (char32_t c : previous) {
      std::string enc;
      qb::unicode::append_utf8(c, enc);
      if (t.compare(pos, enc.size(), enc) != 0) break;
      pos += enc.size();
      bytes = pos;
      ++chars;
    }
    // When all of the previous text is a prefix and k is odd, the count is raised by 1000. For
    // example, previous "ab", t "abc" and k 1 write "1002 c", which tests that a claim beyond the
    // previous text is cut to its length.
    const bool all = chars == previous.size() && k % 2 == 1;
    // append(t, bytes) appends t from byte offset bytes onward, that is, the part after the shared
    // prefix.
    front.append("\n").append(std::to_string(all ? chars + 1000 : chars)).append(" ").append(t, bytes);
    previous.clear();
    // t is built from whole characters, so each decode step yields one code point of it.
    for (std::size_t i = 0; i < t.size();) {
      std::size_t len = 0;
      previous.push_back(qb::unicode::decode(t, i, len));
      i += len;
    }
  }
  wires.push_back(front);
  return wires;
}

TEST(ValueColumn, EveryModeReadsBackWhatWasWritten) {
  // The fixed seed makes every run draw the same texts.
  std::mt19937 rng(7);
  // None of the atoms is a newline, because raw and dictionary modes give each text its own line.
  const std::vector<std::string> atoms = {"a", "b", " ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                          "\t", "\r", "0", "ab"};
  for (int round = 0; round < 300; ++round) {
    // Texts of whole characters that often share a start with the one before.
    Texts texts(rng() % 6);
    std::vector<std::size_t> atoms_of_previous;
    for (std::string& t : texts) {
      std::vector<std::size_t> picked;
      // Half the time the first zero to three atoms of the previous text are reused, so front
      // coding has prefixes to share.
      if (rng() % 2)
        picked.assign(atoms_of_previous.begin(),
                      atoms_of_previous.begin() + std::min<std::size_t>(rng() % 4, atoms_of_previous.size()));
      for (unsigned k = rng() % 4; k > 0; --k) picked.push_back(rng() % atoms.size());
      for (std::size_t a : picked) t += atoms[a];
      atoms_of_previous = std::move(picked);
    }
    for (const std::string& column : write_modes(texts)) {
      const Read got = read_column(column + "\nEND", texts.size());
      ASSERT_TRUE(got.texts) << column;
      EXPECT_EQ(*got.texts, texts) << column;
      EXPECT_EQ(got.next_line, "END") << column;
    }
  }
}

struct MapCase {
  const char* text;
  std::uint64_t n;
  bool ok;
};

// A line map is a run of letter-and-count pairs, T or E followed by decimal digits, whose counts
// must add up to exactly n. For example "T2E1T1" adds up to 4. A sign, lowercase letter,
// separator, missing count or sum above 2^64 - 1 is refused.
TEST(RunMap, Runs) {
  const std::vector<MapCase> cases = {
      {"T2E1T1", 4, true},     {"T2E1T1", 5, false},  {"T2E1T1", 3, false}, {"T2 E1", 3, false},
      {"T-1", 1, false},       {"T0E4", 4, true},     {"", 0, true},        {"", 1, false},
      {"T", 0, false},         {"E1T", 1, false},     {"X1", 1, false},     {"T+1", 1, false},
      {"t1", 1, false},        {"T007", 7, true},     {"T1,E1", 2, false},  {"T1\n", 1, false},
      {"T18446744073709551615", UINT64_MAX, true},
      {"T18446744073709551616", UINT64_MAX, false},  // overflow
      {"T18446744073709551615E1", UINT64_MAX, false},
  };
  for (const auto& c : cases) {
    auto map = qb::text_columnar::parse_line_map(c.text, c.n);
    EXPECT_EQ(map.has_value(), c.ok) << c.text << " / " << c.n;
  }
  auto map = qb::text_columnar::parse_line_map("T2E0E1T1", 4);
  ASSERT_TRUE(map);
  // Of the two E runs, only the E1 run is kept. The totals add up counts by kind: 2 + 1 = 3 for T
  // and 1 for E.
  ASSERT_EQ(map->runs.size(), 3u);  // the run of 0 stands for nothing
  EXPECT_EQ(map->runs[1].kind, 'E');
  EXPECT_EQ(map->totals, (std::vector<std::uint64_t>{3, 1}));
}

}  // namespace
