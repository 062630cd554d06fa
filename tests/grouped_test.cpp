#include "wires/grouped.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "optimize/certificate.h"
#include "support.h"

namespace qb {
namespace {

using std::nullopt;
using Wire = std::optional<std::string>;

TEST(Grouped, GrepLike) {
  struct Case {
    const char* line;
    bool want;
  } cases[] = {
      {"a:b:12:c", true}, {"x:12:", true},  {"src/a.rs:1:x", true}, {"a::1:b", true},
      {"x:12", false},    {"x::y", false},  {"x:1a:", false},       {"12:", false},
      {"", false},        {":", false},     {"::", false},          {"a:b:c:1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(grouped::grep_like(c.line), c.want) << c.line;
}

// Encodes and, for every wire, checks the round trip and the verifier.
TEST(Grouped, Encode) {
  struct Case {
    const char* name;
    std::string text;
    Wire want;
  } cases[] = {
      {"listing", "a/b\na/c\nd", "QBGRP 0\na/\n\tb\n\tc\n\n\td"},
      {"grep with final newline", "src/a.rs:1:x\nsrc/a.rs:2:y\nsrc/b.rs:3:z\n",
       "QBGRP 1\nsrc/\n\ta.rs:1:x\n\ta.rs:2:y\n\tb.rs:3:z"},
      {"directory comes back", "a/x\nb/y\na/z", "QBGRP 0\na/\n\tx\nb/\n\ty\na/\n\tz"},
      {"line that is a directory", "a/\na/x\nb", "QBGRP 0\na/\n\t\n\tx\n\n\tb"},
      // The path ends at the first colon, not at the one before the digits.
      {"grep path at first colon", "d/f:x:1:a\nd/g:2:b\ne:3:c", "QBGRP 0\nd/\n\tf:x:1:a\n\tg:2:b\n\n\te:3:c"},
      {"grep lines may hold tabs", "s/a:1:\tx\ns/b:2:y\ns/c:3:z", "QBGRP 0\ns/\n\ta:1:\tx\n\tb:2:y\n\tc:3:z"},
      {"carriage returns are content", "a/b\r\na/c\r\na/d\r\n", "QBGRP 1\na/\n\tb\r\n\tc\r\n\td\r"},
      {"three directories", "a/x\nb/y\nc/z", nullopt},
      {"two lines", "a/x\na/y", nullopt},
      {"empty", "", nullopt},
      {"newline only", "\n", nullopt},
      {"an empty line", "a/x\n\na/y\na/z", nullopt},
      {"ends in two newlines", "a/x\na/y\na/z\n\n", nullopt},
      {"tab in a listing", "a/x\ta\na/y\na/z", nullopt},
      {"file name that looks like grep", "a/x\na/y:12:z\na/w", nullopt},
      {"no slash, not grep", "one\ntwo\nthree", nullopt},
      // A directory starting with a tab would read back as an entry.
      {"grep path starting with a tab", "\td/a:1:x\n\td/b:2:y\n\td/c:3:z", nullopt},
      {"invalid UTF-8", "a/\xff\na/y\na/z", nullopt},
  };
  for (const Case& c : cases) {
    const Wire wire = grouped::encode(c.text);
    EXPECT_EQ(wire, c.want) << c.name;
    if (!wire) continue;
    EXPECT_EQ(grouped::decode(*wire), c.text) << c.name;
    EXPECT_TRUE(certificate::verify(*wire, certificate::certify(c.text))) << c.name;
  }
}

// The encoder the long way: lines split into an array, the mode read from
// all of them, the directories of the helpers, the wire written whole and
// kept only when the decoder gives the text back.
Wire encode_long_way(std::string_view text) {
  if (text.empty()) return nullopt;
  const bool final_newline = text.back() == '\n';
  const std::string_view body = final_newline ? text.substr(0, text.size() - 1) : text;
  if (body.empty()) return nullopt;
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t nl = body.find('\n', start);
    lines.push_back(body.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  bool listing = true, grep = true, any_slash = false;
  for (std::string_view line : lines) {
    listing = listing && !line.empty() && line.find('\t') == std::string_view::npos && !grouped::grep_like(line);
    grep = grep && grouped::grep_like(line);
    any_slash = any_slash || line.find('/') != std::string_view::npos;
  }
  if (lines.size() < 3 || !((listing && any_slash) || grep)) return nullopt;
  const std::vector<std::string_view> dirs =
      listing ? grouped::encode_listing(lines) : grouped::encode_grep_dirs(lines);
  if (std::set<std::string_view>(dirs.begin(), dirs.end()).size() == dirs.size()) return nullopt;
  std::string wire = std::string("QBGRP ") + (final_newline ? '1' : '0');
  std::optional<std::string_view> last;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (dirs[i] != last) wire.append("\n").append(dirs[i]);
    last = dirs[i];
    wire.append("\n\t").append(lines[i].substr(dirs[i].size()));
  }
  if (grouped::decode(wire) != text) return nullopt;
  return wire;
}

// Texts built from pieces that sit on the encoder's edges: colons with and
// without digits between them, tabs (first in a line too), carriage
// returns, a byte that is not UTF-8, empty lines, and runs long enough that
// a mark falls on either side of a 16-byte step.
TEST(Grouped, EncodeMatchesTheLongWay) {
  static const char* const kPieces[] = {
      "a/", "src/x/", "./s/", "f", "g.c", ":", "::", ":1:", ":12:", ":1a:", "7", "\t", "\r",
      "\xc3\xa9", "\xff", " ", "=5", "0123456789abcde", "0123456789abcdef/", "0123456789abcdefg:",
  };
  std::mt19937_64 rng(20261214);
  const auto below = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::size_t wires = 0;
  for (int round = 0; round < 20000; ++round) {
    // Most texts repeat a few line shapes, as listings do, so that the
    // encoder gets past its early refusals.
    std::vector<std::string> shapes(1 + below(4));
    for (std::string& shape : shapes) {
      const std::size_t n = below(6);
      for (std::size_t i = 0; i < n; ++i) shape += kPieces[below(std::size(kPieces))];
    }
    std::string text;
    const std::size_t n_lines = 1 + below(8);
    for (std::size_t i = 0; i < n_lines; ++i) {
      if (i > 0) text += '\n';
      text += shapes[below(shapes.size())];
      if (below(3) == 0) text += kPieces[below(std::size(kPieces))];
    }
    if (below(3) == 0) text += '\n';
    const Wire want = encode_long_way(text);
    wires += want.has_value();
    ASSERT_EQ(grouped::encode(text), want) << ::testing::PrintToString(text);
  }
  // The sweep must reach the wires, not only the refusals.
  EXPECT_GT(wires, 2000u);

  // Longer texts: a wire longer than its text (short lines whose directory
  // changes on each), and a long text with one directory.
  std::string alternating, one_dir;
  for (int i = 0; i < 500; ++i) {
    alternating += i % 2 == 0 ? "a/x\n" : "b/y\n";
    one_dir += "some/directory/file" + std::to_string(i) + ".txt\n";
  }
  for (const std::string& text : {alternating, one_dir}) {
    const Wire want = encode_long_way(text);
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(grouped::encode(text), want);
  }
}

TEST(Grouped, Decode) {
  struct Case {
    const char* name;
    std::string wire;
    Wire want;
  } cases[] = {
      {"flag 1 alone", "QBGRP 1", "\n"},
      {"flag 0 alone", "QBGRP 0", ""},
      {"entry before any directory", "QBGRP 0\n\tx\nd/\n\ty", "x\nd/y"},
      {"empty line resets the directory", "QBGRP 0\nd/\n\tx\n\n\ty", "d/x\ny"},
      {"directory lines only", "QBGRP 1\na\nb", "\n"},
      {"digit 2", "QBGRP 2\n\tx", nullopt},
      {"two spaces", "QBGRP  1\n\tx", nullopt},
      {"blank behind the digit", "QBGRP 1 \n\tx", nullopt},
      {"no digit", "QBGRP \n\tx", nullopt},
      {"other tag", "QBGRPX1\n\tx", nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(grouped::decode(c.wire), c.want) << c.name;
}

// A directory written once and copied into every entry: a wire of a few
// megabytes must not ask for gigabytes.
TEST(Grouped, CopiesOfADirectoryAreBudgeted) {
  std::string wire = "QBGRP 0\n" + std::string(4u << 20, 'd');
  for (int i = 0; i < 100; ++i) wire += "\n\t";
  EXPECT_EQ(grouped::decode(wire), nullopt);
}

// Real tool output: `find` and `grep -rn` over this repository.
TEST(Grouped, BundledSamplesCompressThroughTheLibrary) {
  test::expect_sample_compressed("listing.txt", "grouped");
  test::expect_sample_compressed("grep.txt", "grouped");
}

// `ls -R` separates its sections by empty lines and heads each with
// "dir:": that fits neither mode, and the text is left alone.
TEST(Grouped, RecursiveLsIsRefused) {
  EXPECT_EQ(grouped::encode("src:\nwires\n\nsrc/wires:\ngrouped.cpp\ngrouped.h\n"), nullopt);
}

}  // namespace
}  // namespace qb
