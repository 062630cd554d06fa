#include "wires/tree.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "optimize/certificate.h"
#include "support.h"

namespace qb {
namespace {

using std::nullopt;
using Wire = std::optional<std::string>;

// Encodes and, for every wire, checks the round trip and the verifier.
TEST(Tree, Encode) {
  struct Case {
    const char* name;
    std::string text;
    Wire want;
  } cases[] = {
      {"drawing with summary",
       ".\n├── a\n│   ├── b\n│   └── c\n└── d\n    └── e\n\n2 directories, 3 files\n",
       "QBTREE1\n.\n- a\n  - b\n  - c\n- d\n  - e\n\n2 directories, 3 files"},
      {"continuation of two bars", "x\n├── a\n│   ├── b\n│   │   \n│   └── c\n└── d",
       "QBTREE0\nx\n- a\n  - b\n    \n  - c\n- d"},
      {"last connector before a shallower continuation", "x\n├── a\n│   └── b\n│   \n│   └── c\n└── d",
       "QBTREE0\nx\n- a\n  - b\n  \n  - c\n- d"},
      {"carriage returns are content", "x\r\n├── a\r\n│   └── b\r\n└── c\r\n",
       "QBTREE1\nx\r\n- a\r\n  - b\r\n- c\r"},
      {"connector text may start with anything", "x\n├──  a\n├── - b\n└──     c",
       "QBTREE0\nx\n-  a\n- - b\n-     c"},
      // A following continuation of depth 1 makes b the last of its level.
      {"middle connector before a shallower continuation", "x\n├── a\n│   ├── b\n│   \n│   └── c\n└── d",
       nullopt},
      {"bar without its spaces", "x\n├── a\n│\n└── b", nullopt},
      {"continuation text starting with a space", "x\n├── a\n│    y\n└── b", nullopt},
      {"continuation text starting with a mark", "x\n├── a\n│   - y\n└── b", nullopt},
      {"mixed drawing", "x\n├── a\n|-- b\n└── c", nullopt},
      {"three lines", "x\n├── a\n└── b", nullopt},
      {"no prefix", "a\nb\nc\nd", nullopt},
      {"empty", "", nullopt},
      {"newline only", "\n", nullopt},
      {"invalid UTF-8", "x\n├── \xff\n├── b\n└── c", nullopt},
      // What `tree` 2.x prints: its bar is followed by two no-break spaces
      // and a space, which is not a prefix unit. A flat drawing has no bar.
      {"tree 2.x, nested", "src\n├── a\n│\u00a0\u00a0 └── x.h\n└── b.h\n\n1 directory, 2 files\n", nullopt},
      {"tree 2.x, flat", "src\n├── a.h\n├── b.h\n└── c.h\n\n0 directories, 3 files\n",
       "QBTREE1\nsrc\n- a.h\n- b.h\n- c.h\n\n0 directories, 3 files"},
  };
  for (const Case& c : cases) {
    const Wire wire = tree::encode(c.text);
    EXPECT_EQ(wire, c.want) << c.name;
    if (!wire) continue;
    EXPECT_EQ(tree::decode(*wire), c.text) << c.name;
    EXPECT_TRUE(certificate::verify(*wire, certificate::certify(c.text))) << c.name;
  }
}

TEST(Tree, Decode) {
  struct Case {
    const char* name;
    std::string wire;
    Wire want;
  } cases[] = {
      {"flag 1 alone", "QBTREE1", "\n"},
      {"flag 0 alone", "QBTREE0", ""},
      {"empty last line", "QBTREE0\n- a\n", "└── a\n"},
      {"plain line with nothing open", "QBTREE0\nx\n    y", "x\n        y"},
      // A flag pushed on a short stack lands at its end, not at its level.
      {"deep entries with nothing open", "QBTREE0\n    - a\n      - b\n    - c",
       "        ├── a\n│           └── b\n│       └── c"},
      {"a root line closes every level", "QBTREE0\n- a\n  - b\nr\n  - c", "└── a\n    └── b\nr\n    └── c"},
      {"three leading spaces", "QBTREE0\nx\n   - a", nullopt},
      {"one leading space", "QBTREE0\n x", nullopt},
      {"space before the digit", "QBTREE 1\n- a", nullopt},
      {"digit 2", "QBTREE2\n- a", nullopt},
      {"header too long", "QBTREE10\n- a", nullopt},
      {"no digit", "QBTREE\n- a", nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(tree::decode(c.wire), c.want) << c.name;
}

// The encoder as first written: the wire is built line by line, then kept
// only when the decoder gives the text back. The encoder proper settles that
// read-back itself when it can; this one always decodes.
Wire encode_long_way(std::string_view text) {
  constexpr std::string_view kBar = "\xE2\x94\x82   ";
  constexpr std::string_view kBlank = "    ";
  constexpr std::string_view kMiddle = "\xE2\x94\x9C\xE2\x94\x80\xE2\x94\x80 ";
  constexpr std::string_view kLast = "\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 ";
  if (text.empty() || text == "\n") return nullopt;
  const bool final_newline = text.back() == '\n';
  const std::string_view body = final_newline ? text.substr(0, text.size() - 1) : text;
  std::string out = final_newline ? "QBTREE1" : "QBTREE0";
  std::size_t n_lines = 0;
  bool any_prefix = false;
  for (std::size_t at = 0;;) {
    const std::size_t nl = body.find('\n', at);
    std::string_view line = body.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    ++n_lines;
    std::size_t units = 0;
    bool connector = false;
    for (;;) {
      if (line.starts_with(kBar)) {
        line.remove_prefix(kBar.size());
      } else if (line.starts_with(kBlank)) {
        line.remove_prefix(kBlank.size());
      } else if (line.starts_with(kMiddle) || line.starts_with(kLast)) {
        line.remove_prefix(kMiddle.size());
        connector = true;
      } else {
        break;
      }
      ++units;
      if (connector) break;
    }
    any_prefix = any_prefix || units > 0;
    out.push_back('\n');
    out.append(2 * (connector ? units - 1 : units), ' ');
    if (connector) out += "- ";
    out += line;
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  if (n_lines < 4 || !any_prefix) return nullopt;
  if (tree::decode(out) != std::optional<std::string>(text)) return nullopt;
  return out;
}

// Texts built from pieces chosen to reach each way the read-back can end:
// indented code (blank units alone, where the encoder decides by itself)
// and drawings (bars and connectors, where it runs the decoder), with line
// texts that read back as other units or as entries, odd indentation,
// bytes that are not UTF-8 and every ending.
TEST(Tree, EncodeAgreesWithTheLongWay) {
  const std::vector<std::string_view> code_indents = {"", "    ", "        ", "            ", "  ", "      ",
                                                      " ", "\t", "    \t"};
  const std::vector<std::string_view> drawing_units = {"\xE2\x94\x82   ", "    ", "\xE2\x94\x9C\xE2\x94\x80\xE2\x94\x80 ",
                                                       "\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 ", "\xE2\x94\x82", "  "};
  const std::vector<std::string_view> texts = {"x", "int f();", "", "- item", "-x", " y", "  z", "\xff", "\xC3",
                                               "\xC3\xA9t\xC3\xA9", "}", "\xE2\x94\x82", "-"};
  std::mt19937 rng(20261214);
  const auto pick = [&](const std::vector<std::string_view>& from, std::size_t common) {
    // The first `common` pieces come most of the time, so that whole texts
    // pass as often as they fail.
    const bool usual = std::uniform_int_distribution<int>(0, 9)(rng) < 8;
    const std::size_t n = usual ? common : from.size();
    return from[std::uniform_int_distribution<std::size_t>(0, n - 1)(rng)];
  };
  std::size_t wires = 0;
  std::size_t refused = 0;
  for (int round = 0; round < 4000; ++round) {
    const bool drawing = round % 2 == 1;
    const std::size_t n_lines = std::uniform_int_distribution<std::size_t>(1, 9)(rng);
    std::string text;
    for (std::size_t i = 0; i < n_lines; ++i) {
      if (i > 0) text.push_back('\n');
      if (drawing) {
        const std::size_t units = std::uniform_int_distribution<std::size_t>(0, 3)(rng);
        for (std::size_t u = 0; u < units; ++u) text += pick(drawing_units, 4);
      } else {
        text += pick(code_indents, 4);
      }
      text += pick(texts, 3);
    }
    if (rng() % 2 == 0) text.push_back('\n');
    const Wire want = encode_long_way(text);
    ASSERT_EQ(tree::encode(text), want) << text;
    (want ? wires : refused) += 1;
  }
  // Both outcomes are reached often, or the table above no longer tests much.
  EXPECT_GT(wires, 400u);
  EXPECT_GT(refused, 400u);
}

TEST(Tree, IndentedCode) {
  struct Case {
    const char* name;
    std::string text;
    Wire want;
  } cases[] = {
      {"four-space levels", "def f():\n    if x:\n        return 1\n    return 2\n",
       "QBTREE1\ndef f():\n  if x:\n    return 1\n  return 2"},
      {"blank lines and lines of spaces alone", "a\n\n    b\n    \n        \nc",
       "QBTREE0\na\n\n  b\n  \n    \nc"},
      {"two-space level", "a\n    b\n      c\nd", nullopt},
      {"a list item at the margin", "a\n    b\n- c\nd", nullopt},
      {"a list item under a level", "a\n    - b\n    c\nd", nullopt},
      {"one space", "a\n    b\n c\nd", nullopt},
      {"not UTF-8 past the indentation", "a\n    \xff\nb\nc", nullopt},
      {"not UTF-8 at the margin", "a\n    b\n\xC3\nc", nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tree::encode(c.text), c.want) << c.name;
    EXPECT_EQ(encode_long_way(c.text), c.want) << c.name;
  }
}

// Real output of `tree` with plain spaces after its bars (as `tree` 1.x
// and `cargo tree` draw them).
TEST(Tree, BundledSampleCompressesThroughTheLibrary) {
  test::expect_sample_compressed("tree.txt", "tree");
}

}  // namespace
}  // namespace qb
