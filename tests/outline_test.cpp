#include "offload/outline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qb {
namespace {

using outline::Decl;

TEST(Outline, DeclarationTexts) {
  const struct {
    const char* line;
    const char* text;  // nullptr: not a declaration
  } cases[] = {
      {"pub async fn run(&self) -> Result<()> {", "pub async fn run(&self) -> Result<()>"},
      {"class Parser:", "class Parser"},
      {"export default function App() {", "export default function App()"},
      {"  pub(crate) unsafe fn raw( ", "pub(crate) unsafe fn raw"},
      {"\u3000static const struct Point {:(", "static const struct Point"},
      {"#include <stdio.h>", "#include <stdio.h>"},
      {"macro_rules! twice {", "macro_rules! twice"},
      {"const MAX: usize = 3;", nullptr},  // a modifier, then no keyword
      {"fnord()", nullptr},
      {"return def", nullptr},
      {"// fn commented()", nullptr},
      // Indentation of eight spaces and more, with other white space after it;
      // ASCII white space of every kind around the text; a character past
      // ASCII anywhere in the line.
      {"        fn eight() {", "fn eight()"},
      {"       fn seven(", "fn seven"},
      {"                \tfn sixteen_tab\v", "fn sixteen_tab"},
      {"        \u00a0fn after_nbsp {", "fn after_nbsp"},
      {"\f\vstruct S {\r\t \f", "struct S"},
      {"struct S { \u00a0", "struct S"},
      {"fn caf\u00e9( \t{", "fn caf\u00e9("},  // stripped, then trimmed: once each
      {"        \u2003", nullptr},
  };
  for (const auto& c : cases) {
    const auto decls = outline::declarations(c.line);
    if (c.text == nullptr) {
      EXPECT_TRUE(decls.empty()) << c.line;
    } else {
      ASSERT_EQ(decls.size(), 1u) << c.line;
      EXPECT_EQ(decls[0].text, c.text) << c.line;
    }
  }
  // Cut at 90 characters, not bytes.
  std::string name;
  for (int i = 0; i < 100; ++i) name += "\u00e9";
  const auto decls = outline::declarations(std::string("fn ").append(name).append("() {\n"));
  ASSERT_EQ(decls.size(), 1u);
  EXPECT_EQ(decls[0].text, std::string("fn ").append(name, 0, 2 * 87));
  // And at 90 bytes when they are all ASCII.
  const auto ascii = outline::declarations("  fn " + std::string(100, 'x') + "() {\n");
  ASSERT_EQ(ascii.size(), 1u);
  EXPECT_EQ(ascii[0].text, "fn " + std::string(87, 'x'));
}

// Lines are compared only with the words that begin with their first byte:
// every keyword after any one or two modifiers opens a declaration, and a
// keyword or modifier that lacks its last byte, or any other word with the
// same first byte, does not.
TEST(Outline, EveryModifierBeforeEveryKeyword) {
  const std::string modifiers[] = {
      "pub ",    "pub(crate) ", "pub(super) ", "public ", "private ",  "protected ", "internal ",
      "export default ", "export ", "default ", "async ", "static ", "final ",    "abstract ",
      "sealed ", "open ",       "override ",   "unsafe ", "const "};
  const std::string keywords[] = {
      "fn ",    "def ",  "func ",      "function ", "class ",     "struct ",  "enum ",
      "trait ", "impl ", "interface ", "protocol ", "extension ", "type ",    "module ",
      "mod ",   "namespace ", "package ", "object ", "record ",   "macro_rules!", "import ",
      "from ",  "use ",  "#include",   "let ",      "var ",       "val "};
  const auto is_decl = [](const std::string& line) { return outline::declarations(line).size() == 1; };
  for (const std::string& k : keywords) {
    EXPECT_TRUE(is_decl(k + "x")) << k;
    EXPECT_FALSE(is_decl(k.substr(0, k.size() - 1) + "#x")) << k;
    for (const std::string& m : modifiers) {
      EXPECT_TRUE(is_decl(m + k + "x")) << m << k;
      EXPECT_TRUE(is_decl("  " + m + modifiers[0] + k + "x")) << m << k;
      EXPECT_FALSE(is_decl(m.substr(0, m.size() - 1) + "#" + k + "x")) << m << k;
    }
  }
}

TEST(Outline, BraceDepth) {
  // Enough braces for brace mode; a stray closing brace drives the counter
  // below zero, which shows as depth 0 until it is positive again.
  const std::string text =
      "impl Parser {\n"
      "    fn parse(&self) {\n"
      "    }\n"
      "}\n"
      "}\n"
      "fn after_stray() {}\n"
      "struct S {\n"
      "  fn inner() {}\n"
      "}\n";
  EXPECT_EQ(outline::declarations(text), (std::vector<Decl>{{"impl Parser", 1, 0},
                                                            {"fn parse(&self)", 2, 1},
                                                            {"fn after_stray() {}", 6, 0},
                                                            {"struct S", 7, 0},
                                                            {"fn inner() {}", 8, 0}}));
}

TEST(Outline, ModeFollowsBracesPerLine) {
  // 100 lines with 20 opening braces: brace mode (100 < 160); 200 lines:
  // indent mode. The one declaration is indented by 8 spaces inside 1 open
  // brace, so the two modes give different depths.
  const auto text_of = [](int lines) {
    std::string text;
    for (int i = 0; i < 19; ++i) text += "x = {}\n";
    text += "block {\n        def f(self):\n";
    for (int i = 21; i < lines; ++i) text += "pass\n";
    return text;
  };
  const auto brace = outline::declarations(text_of(100));
  ASSERT_EQ(brace.size(), 1u);
  EXPECT_EQ(brace[0], (Decl{"def f(self)", 21, 1}));
  const auto indent = outline::declarations(text_of(200));
  ASSERT_EQ(indent.size(), 1u);
  EXPECT_EQ(indent[0], (Decl{"def f(self)", 21, 2}));
  // Tabs count one level each, spaces one per four.
  EXPECT_EQ(outline::declarations("\t   \tdef g(x):\n")[0].depth, 2u);
}

TEST(Outline, Outline) {
  const std::string text =
      "class Parser:\n"
      "    def parse(self, text):\n"
      "        return text\n"
      "    def reset(self):\n"
      "        pass\n";
  EXPECT_FALSE(outline::outline("def a():\n  pass\ndef b():\n  pass\n", 1000));  // two only
  EXPECT_EQ(outline::outline(text, 1000),
            "5 lines\nL1 class Parser\n  L2 def parse(self, text)\n  L4 def reset(self)");
  // The second piece does not fit: the first is always shown, the rest
  // summed up.
  EXPECT_EQ(outline::outline(text, 30), "5 lines\nL1 class Parser\n+2 more declarations");
  EXPECT_EQ(outline::outline(text, 0), "5 lines\nL1 class Parser\n+2 more declarations");
}

// The outline cut at any budget shows the leading declarations exactly as
// the full list has them (line, nesting, text) and counts all the rest, in
// brace and in indentation mode.
TEST(Outline, AnyBudgetAgreesWithTheFullList) {
  std::string braces;
  std::string indented;
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    braces.append("impl Item").append(n).append(" {\n  fn get").append(n);
    braces.append("(&self) -> u32 { 1 }\n  fn set(&mut self) {\n    let x = {};\n  }\n}\n");
    indented.append("class C").append(n).append(":\n    def m(self):\n        return 1\n");
  }
  for (const std::string& text : {braces, indented}) {
    const std::vector<Decl> decls = outline::declarations(text);
    ASSERT_GE(decls.size(), 80u);
    for (std::uint64_t max : {0u, 40u, 200u, 1000u, 100000u}) {
      std::string want = std::to_string(std::count(text.begin(), text.end(), '\n'));
      want.append(" lines");
      for (std::size_t i = 0; i < decls.size(); ++i) {
        std::string piece = "\n";
        piece.append(2 * decls[i].depth, ' ').append("L").append(std::to_string(decls[i].line));
        piece.append(" ").append(decls[i].text);
        if (i > 0 && want.size() + piece.size() > max) {
          want.append("\n+").append(std::to_string(decls.size() - i)).append(" more declarations");
          break;
        }
        want.append(piece);
      }
      EXPECT_EQ(outline::outline(text, max), want) << max;
    }
  }
}

}  // namespace
}  // namespace qb
