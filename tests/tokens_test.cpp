#include "core/tokens.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "wires/grouped.h"
#include "wires/tree.h"

namespace qb {
namespace {

// Counting a text beside a base it mostly repeats must give the text's own
// count, whatever the bytes on either side of the stretches it skips.
void expect_beside(const Tiktoken& counter, std::string_view text, std::string_view base) {
  EXPECT_EQ(counter.count_beside(text, base, counter.count(base)), counter.count(text))
      << "text:\n" << text << "\nbase:\n" << base;
}

// Lines that share a long middle under other prefixes, with every kind of
// byte meeting the middle on each side: letters, digits and digit runs
// longer than three, punctuation, contractions, white space of each kind,
// line ends, bytes past ASCII (a letter, a no-break space, a broken
// sequence).
TEST(CountBeside, EveryKindOfByteAtTheEdgesOfWhatIsShared) {
  const Tiktoken counter = Tiktoken::cl100k();
  const std::string_view edges[] = {"a",  "Z",  "7",   "123", "45678", ".",  "'s", "'ll", " ",
                                    "  ", "\t", "_",   "-",   "(",     "x'", "\r", "é",   "\xC2\xA0",
                                    "\xFF", "ſ", "\xE2\x80\x83", ""};
  const std::string_view prefixes[] = {"",   " ",  "    ", "\t", "src/dir/", "1",   "12",
                                       "123", "1234", "ab", "é",   "'",        "\r\n"};
  const std::string_view tails[] = {"", ";", "7", " ", "\r", "s", "%"};
  // Middles that open and close with each kind of cut: after a letter, a
  // digit or punctuation, before a letter, a digit or a byte past ASCII.
  const std::string_view middles[] = {
      "shared words 12 and more: for i in 0..limit { total += x[i] } ",
      "(12 shared words and more 34",
      "café déjà 5678 vu naïve x",
      "'s 1.5 don't stop_it 12",
  };
  for (std::string_view middle : middles) {
    for (std::string_view left : edges) {
      for (std::string_view right : edges) {
        std::string base;
        std::string text;
        for (std::size_t p = 0; p < std::size(prefixes); ++p) {
          for (std::string_view tail : tails) {
            std::string line(left);
            line.append(middle).append(right).append(tail);
            const std::string base_line = std::string(prefixes[p]) + line + '\n';
            const std::string text_line = std::string(prefixes[(p + 5) % std::size(prefixes)]) + line + '\n';
            // Line by line, so that errors of two lines cannot cancel out.
            expect_beside(counter, text_line, base_line);
            base += base_line;
            text += text_line;
          }
        }
        expect_beside(counter, text, base);
        if (middle == middles[0]) {
          // Without the final line feed, and with a header line the base lacks.
          expect_beside(counter, text.substr(0, text.size() - 1), base);
          expect_beside(counter, "QBHEAD 1\n" + text, base);
        }
      }
    }
  }
}

// The wires the decision counts beside their blocks.
TEST(CountBeside, TextWiresBesideTheirBlocks) {
  const Tiktoken counter = Tiktoken::cl100k();
  const std::string blocks[] = {
      "src/app/main.rs:12:fn main() {\nsrc/app/main.rs:40:    let x = 5;\nsrc/app/lib.rs:7:pub mod app;\n"
      "src/util/io.rs:1:use std::io::Read; // don't\nsrc/util/io.rs:99:  x'll 1234567 \t\xC2\xA0y\n",
      "./a/b/c/main_1.cpp\n./a/b/c/util_22.h\n./a/b/d/x.py\n./a/b/d/y'll.py\n./e/Z9.md\n",
      "2024-05-01T12:10:00Z INFO compiling module_0 (0 lines) ratio 0%\n"
      "2024-05-01T12:11:00Z WARN compiling module_1 (37 lines) ratio 1%\n"
      "2024-05-01T12:12:00Z INFO compiling module_2 (74 lines) ratio 2%",
      "impl Handler {\n    /// Computes it.\n    pub fn compute(&self) -> usize {\n        let mut total = 1910;\n"
      "        for i in 0..limit {\n            total += self.children[i % 8].x * 31 + (i << 2);\n        }\n"
      "        total\n    }\n}\n",
      ".\n├── src\n│   ├── main.rs\n│   └── lib'll.rs\n└── docs\n    └── guide 12.md\n",
  };
  for (const std::string& block : blocks) {
    bool any = false;
    for (auto encode : {grouped::encode, tree::encode}) {
      if (const auto wire = encode(block)) {
        any = true;
        expect_beside(counter, *wire, block);
      }
    }
    EXPECT_TRUE(any) << block;
  }
}

// Every place the rules call a cut must split the count: all strings of up
// to four fragments (every kind of byte the rules read: blanks, line ends,
// letters, digits, punctuation, contractions, bytes past ASCII, white space
// past ASCII), cut at every byte.
TEST(CountBeside, CutsSplitTheCount) {
  const Tiktoken counter = Tiktoken::cl100k();
  const std::string_view fragments[] = {" ",  "\t", "\n", "\r",   "a",        "7",  ";",
                                        "'s", "(",  "é",  "\x0b", "\xC2\xA0", "  ", "\xE3\x80\x80"};
  constexpr std::size_t kN = std::size(fragments);
  std::size_t cuts = 0;
  for (std::size_t code = 0; code < kN * kN * kN * kN; ++code) {
    std::string s;
    for (std::size_t c = code; c > 0; c /= kN + 1) {
      if (c % (kN + 1) != 0) s += fragments[c % (kN + 1) - 1];
    }
    const std::uint64_t whole = counter.count(s);
    for (std::size_t i = 1; i < s.size(); ++i) {
      if (!detail::splits_at(s, 0, i)) continue;
      ++cuts;
      ASSERT_EQ(counter.count(s.substr(0, i)) + counter.count(s.substr(i)), whole)
          << "cut at " << i << " of \"" << s << "\"";
    }
  }
  EXPECT_GT(cuts, 0U);
}

// A wire that only narrows the indentation of the block's lines (the tree
// wire on code), over lines that test each rule's edges: tabs and spaces,
// carriage returns, white space past ASCII, digits and punctuation after
// the indentation, blank lines, lines of blanks only, one-byte lines, and
// texts that end with and without a line feed.
TEST(CountBeside, NarrowedIndentation) {
  const Tiktoken counter = Tiktoken::cl100k();
  const std::string_view bodies[] = {
      "let mut total = 1910;", "}", "12 + x", "// note: don't", "\t\tx = 1;\r", "(a, b)\r",
      "\xC2\xA0y = 2;", "é = 3", "  ", "", "\t", ";", "x", "'s 5", "return total;  ",
      "for i in 0..limit {",
  };
  // Doubled in the base: up to 64 spaces, and past it.
  const std::string indents[] = {"", " ", "  ", "    ", "\t", " \t", "        ", "\xC2\xA0 ",
                                 std::string(32, ' '), std::string(33, ' '), std::string(70, ' ')};
  for (std::size_t shift = 1; shift < std::size(bodies); ++shift) {
    std::string base;
    std::string text;
    for (std::size_t i = 0; i < 3 * std::size(bodies); ++i) {
      const std::string_view body = bodies[(i * shift) % std::size(bodies)];
      const std::string& indent = indents[(i + shift) % std::size(indents)];
      // Every fifth line indented alike in both.
      base.append(indent).append(i % 5 == 0 ? "" : indent).append(body).push_back('\n');
      text.append(indent).append(body).push_back('\n');
    }
    expect_beside(counter, text, base);
    expect_beside(counter, text.substr(0, text.size() - 1), base.substr(0, base.size() - 1));
    expect_beside(counter, text.substr(0, text.size() - 1), base);
    expect_beside(counter, text, base.substr(0, base.size() - 1));
  }
}

// The short way for lines that differ only in their indentation by spaces,
// on lines long enough for pairing to pay: one space against several (a
// lone space joins the word after it, so the part counted is one space
// fewer than the indentation), and bodies that differ in their first or
// last byte alone, which must not be taken for the same line.
TEST(CountBeside, IndentationBySpacesTakesTheShortWayOnlyWhereItHolds) {
  const Tiktoken counter = Tiktoken::cl100k();
  // The two lines of the smallest case each way, by the spaces that indent
  // them in the text and in the base.
  const std::pair<std::size_t, std::size_t> widths[] = {{1, 2}, {1, 3}, {1, 4}, {1, 8}, {2, 1},
                                                        {4, 1}, {2, 4}, {3, 6}, {8, 2}, {1, 1}};
  for (auto [nt, nb] : widths) {
    const std::string ti(nt, ' ');
    const std::string bi(nb, ' ');
    const std::string text = ti + "let alpha_value = compute(alpha, beta);\n" + ti + "let beta = 2;\n";
    const std::string base = bi + "let alpha_value = compute(alpha, beta);\n" + bi + "let beta = 2;\n";
    expect_beside(counter, text, base);
  }
  // Bodies alike but for one byte, then a line alike in both.
  struct Bodies {
    std::string_view text;
    std::string_view base;
  };
  const Bodies bodies[] = {
      {"let alpha_value = compute(alpha, beta, gamma, abcd", "let alpha_value = compute(alpha, beta, gamma, abc;"},
      {"let alpha_value = compute(alpha, beta, gamma, abc;", "let alpha_value = compute(alpha, beta, gamma, abcd"},
      {"let alpha_value = compute(alpha, beta, gamma, 1234", "let alpha_value = compute(alpha, beta, gamma, 1235"},
      {"alpha_value = compute(alpha, beta, gamma, delta);", "(lpha_value = compute(alpha, beta, gamma, delta);"},
  };
  for (const Bodies& b : bodies) {
    for (auto [nt, nb] : {std::pair<std::size_t, std::size_t>{2, 4}, {4, 2}, {1, 2}, {4, 8}}) {
      const std::string ti(nt, ' ');
      const std::string bi(nb, ' ');
      expect_beside(counter, ti + std::string(b.text) + "\n" + ti + "let x = 1;\n",
                    bi + std::string(b.base) + "\n" + bi + "let x = 1;\n");
    }
  }
}

// Past the probes where pairing decides whether it pays: a listing whose
// wire lines are too short to pay (pairing gives up and counts the wire),
// code whose wire only narrows the indentation (pairing goes on), and a
// wire that shares nothing with its base.
TEST(CountBeside, LongTextsEitherWay) {
  const Tiktoken counter = Tiktoken::cl100k();
  std::string listing;
  std::string code;
  std::string narrowed;
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(i);
    listing += "./src/module_" + std::to_string(i / 10) + "/internal/file_" + n + (i % 3 == 0 ? ".rs\n" : ".h\n");
    const std::string indent(4 * static_cast<std::size_t>(1 + i % 3), ' ');
    const std::string body = i % 5 == 0 ? "}" : i % 7 == 0 ? "" : "let value_" + n + " = compute(" + n + ", x);";
    code += indent + body + '\n';
    narrowed += indent.substr(indent.size() / 2) + body + '\n';
  }
  for (auto encode : {grouped::encode, tree::encode}) {
    if (const auto wire = encode(listing)) expect_beside(counter, *wire, listing);
  }
  expect_beside(counter, narrowed, code);
  expect_beside(counter, "QBHEAD 1\n" + narrowed, code);
  expect_beside(counter, listing, code);
}

// Empty lines after a line whose wire only narrows its indentation join
// its shared stretch when both texts have them: runs of one length or of
// different lengths, ended by a line that opens with a blank, a solid byte,
// white space past ASCII, or the end of the text, and runs where the other
// text has a line of blanks or words instead. The lines are long enough for
// pairing to pay, so that it is not given up for a count of the text.
TEST(CountBeside, EmptyLinesAfterNarrowedIndentation) {
  const Tiktoken counter = Tiktoken::cl100k();
  struct Gap {
    std::string_view text;
    std::string_view base;
  };
  const Gap gaps[] = {
      {"\n", "\n"},          {"\n\n\n", "\n\n\n"},   {"\n", "\n\n"},         {"\n\n", "\n"},
      {"\n", "  \n"},        {"  \n", "\n"},         {"\n", "x\n"},          {"x\n", "\n"},
      {"\n\n", "\nx\n"},     {"", "\n"},             {"\n", ""},             {"\n\t\n", "\n\t\n"},
      {"\n", "1234567 x\n"}, {"1234567 x\n", "\n"}, {"\n\n", "1234567 x\n"}, {"\n", "\n1234567 x\n"},
  };
  const std::string_view next[] = {"  let second_value = compute(first_value, 17);", "}", "\t\tz", "\xC2\xA0w", "", "12"};
  const std::string_view line = "let first_value = compute(the_argument, 42);\n";
  for (const Gap& gap : gaps) {
    for (std::string_view after : next) {
      std::string text;
      std::string base;
      for (int i = 0; i < 4; ++i) {
        text.append("  ").append(line);
        base.append("    ").append(line);
      }
      text.append(gap.text).append(after);
      base.append(gap.base).append(after);
      if (after.starts_with("  ")) base.insert(base.size() - after.size(), "  ");
      for (std::string_view tail : {"", "\n", "\n  last_value;\n"}) {
        std::string text_tail = text + std::string(tail);
        std::string base_tail = base + std::string(tail);
        if (tail.size() > 1) base_tail.insert(base.size() + 1, "  ");
        for (int i = 0; i < 4; ++i) {
          text_tail.append("  ").append(line);
          base_tail.append("    ").append(line);
        }
        expect_beside(counter, text_tail, base_tail);
      }
    }
  }
}

// A text counted line by line, as counting beside does once pairing gives
// up, against its count in one go. Line starts that are cuts and that are
// not (empty lines, lines opening with white space of each kind or a byte
// past ASCII, carriage returns), parts too long to be kept, and parts that
// share their length and first eight bytes but not their count, coming in
// turns; each text whole, without its final line feed, and past the probes
// where counting goes on line by line or counts the rest in one go.
TEST(CountBeside, CountInLines) {
  const Tiktoken counter = Tiktoken::cl100k();
  const std::string_view lines[] = {
      "\tworker_6.cpp", "\tworker_7.cpp", "\tabcdefghijklmn", "\tabcdefg1234567", "\tabcdefg 12 45 ",
      "./src/config/config_0/internal/", "", "  ", " \t", "    x = 1;", "\r", "x\r", "\xC2\xA0y", "é",
      "\xFF", "12345", "'s", " 7", "\t\t", std::string_view("a\0b", 3),
      "a line much longer than sixty-four bytes, so that it is always counted afresh: 1234567",
  };
  std::vector<std::string> texts;
  for (std::size_t shift = 1; shift < std::size(lines); ++shift) {
    std::string text;
    for (std::size_t i = 0; i < 4 * std::size(lines); ++i) text.append(lines[(i * shift) % std::size(lines)]).push_back('\n');
    texts.push_back(text);
    texts.push_back(text.substr(0, text.size() - 1));
  }
  // Names repeated in every directory (counted line by line to the end),
  // then fresh names only (a probe gives up at one of them and counts the
  // rest in one go), then repeats again.
  std::string listing;
  std::string fresh;
  for (int i = 0; i < 12000; ++i) {
    if (i % 20 == 0) listing += "./src/module_" + std::to_string(i / 20) + "/\n";
    listing += "\tworker_" + std::to_string(i % 20) + (i % 3 == 0 ? ".rs\n" : ".h\n");
    fresh += "entry " + std::to_string(i * 7919) + " of " + std::to_string(i) + "\n";
  }
  texts.push_back(listing);
  texts.push_back(fresh);
  texts.push_back(listing + fresh + listing);
  texts.push_back(fresh.substr(0, 70000) + listing);
  texts.push_back("");
  texts.push_back("\n");
  for (const std::string& text : texts) {
    EXPECT_EQ(detail::count_in_lines(counter, text), counter.count(text)) << text.substr(0, 200);
  }
}

}  // namespace
}  // namespace qb
