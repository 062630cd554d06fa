#include "wires/tree.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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

// Real output of `tree` with plain spaces after its bars (as `tree` 1.x
// and `cargo tree` draw them).
TEST(Tree, BundledSampleCompressesThroughTheLibrary) {
  test::expect_sample_compressed("tree.txt", "tree");
}

}  // namespace
}  // namespace qb
