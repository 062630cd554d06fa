#include "platform/json.h"

#include <gtest/gtest.h>

#include "platform/buffer.h"

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qb::json {
namespace {

// Appends the parts in order (a literal in front of a std::string trips a
// false -Wrestrict in g++ 12).
template <class... Parts>
std::string join(const Parts&... parts) {
  std::string out;
  (out.append(parts), ...);
  return out;
}

std::string nested(char open, char close, int depth) {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonReader, AcceptsAndRoundTrips) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {" { \"b\" : 1 , \"a\" : [ true , null ] } ", "{\"b\":1,\"a\":[true,null]}"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"\"\"", "\"\""},
      {"-0", "0"},
      {"-0.0", "-0.0"},
      {"1.50", "1.50"},
      {"1E+2", "1E+2"},
      {"1e400", "1e400"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"\"\\u00e9\\ud83d\\ude00\\/\"", "\"é😀/\""},
      {"\"\\b\\f\\n\\r\\t\\u0001\\u001f\\u007f\"", "\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\""},
      {"\"\xe2\x80\xa8\"", "\"\xe2\x80\xa8\""},
      {"{\"a\":1,\"a\":2,\"b\":3}", "{\"a\":2,\"b\":3}"},
  };
  for (const Case& c : cases) {
    auto v = parse(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(to_string(*v), c.out) << c.in;
  }
}

TEST(JsonReader, RepeatedKeysInLargeObjects) {
  // Past the small-object path: several keys repeated, some three times.
  // Each keeps its first position and its last value.
  std::string text = "{";
  std::string want = "{";
  for (int i = 0; i < 40; ++i) {
    const std::string k = "\"k" + std::to_string(i) + "\":";
    text += k + std::to_string(i) + ",";
    const int last = i % 5 == 0 ? 1000 + i : i % 7 == 0 ? 2000 + i : i;
    want += k + std::to_string(last) + (i < 39 ? "," : "}");
  }
  for (int i = 0; i < 40; i += 5) text += "\"k" + std::to_string(i) + "\":" + std::to_string(500 + i) + ",";
  for (int i = 0; i < 40; i += 5) text += "\"k" + std::to_string(i) + "\":" + std::to_string(1000 + i) + ",";
  for (int i = 7; i < 40; i += 7) {
    if (i % 5 != 0) text += "\"k" + std::to_string(i) + "\":" + std::to_string(2000 + i) + ",";
  }
  text.back() = '}';
  const auto v = parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(to_string(*v), want);
}

TEST(JsonReader, RefusesMalformedInput) {
  const std::string refused[] = {
      "", " ", "{", "[1,]", "{\"a\":1,}", "[1 2]", "01", "-", "1.", ".5", "1e", "+1", "NaN",
      "Infinity", "-Infinity", "tru", "nul", "[1]x", "1 2", "\"abc", "\"a\tb\"", "\"\\x\"",
      "\"\\u12\"", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"", std::string("[\0]", 3),
      std::string("\"\0\"", 3), "\"\xc3\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"",
      "\"\xff\"", "{1:2}", "{\"a\" 1}", "[,1]", "'a'",
  };
  for (const std::string& text : refused) EXPECT_FALSE(parse(text)) << text;
  for (const std::string& text : refused) EXPECT_FALSE(is_valid(text)) << text;
}

TEST(JsonReader, NestingLimit) {
  EXPECT_TRUE(parse(nested('[', ']', 127)));
  EXPECT_FALSE(parse(nested('[', ']', 128)));
  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"k\":";
  objects += '1';
  objects.append(127, '}');
  EXPECT_TRUE(parse(objects));
  // Far deeper than any stack would survive if the reader recursed.
  EXPECT_FALSE(parse(nested('[', ']', 1000000)));
  EXPECT_FALSE(parse(std::string(1000000, '[')));
}

TEST(JsonReader, NullPointerViewIsInvalid) {
  EXPECT_FALSE(parse(std::string_view()));
  EXPECT_FALSE(is_valid(std::string_view()));
}

// String runs are scanned many bytes at a time: a special byte must be seen
// at every offset, on both sides of each word and at the end of the input.
TEST(JsonReader, ScansStringsAtEveryOffset) {
  struct Case {
    std::string put;   // written into the literal
    std::string read;  // what the value holds, when accepted
    bool ok;
  } cases[] = {
      {"\\n", "\n", true},        {"\\\"", "\"", true},  {"\\u00e9", "\xc3\xa9", true},
      {"\xc3\xa9", "\xc3\xa9", true}, {"\x7f", "\x7f", true}, {"\x1f", "", false},
      {"\t", "", false},            {"\xff", "", false},      {"\xc3", "", false},
  };
  for (const Case& c : cases) {
    for (std::size_t at = 0; at < 40; ++at) {
      const std::string text = join("\"", std::string(at, 'a'), c.put, std::string(40 - at, 'b'), "\"");
      const auto v = parse(text);
      ASSERT_EQ(v.has_value(), c.ok) << text;
      EXPECT_EQ(is_valid(text), c.ok) << text;
      if (c.ok) {
        EXPECT_EQ(v->text(), join(std::string(at, 'a'), c.read, std::string(40 - at, 'b'))) << text;
      }
    }
  }
  // A literal that runs to the end of the input, at every length.
  for (std::size_t n = 0; n < 40; ++n) {
    EXPECT_FALSE(parse(join("\"", std::string(n, 'a')))) << n;
    EXPECT_FALSE(parse(join("\"\\n", std::string(n, 'a')))) << n;
  }
}

// A literal with escapes is unescaped into scratch sized by a forward scan
// for its closing quote, which must skip every escaped quote and backslash
// whatever the run of backslashes before a quote, and stop at the true end
// even with more literals after it. Pieces mixed at every density and
// length past the first scratch.
TEST(JsonReader, EscapeDenseLiteralsFindTheirEnd) {
  const struct {
    const char* put;
    const char* read;
  } pieces[] = {{"\\\"", "\""}, {"\\\\", "\\"}, {"\\\\\\\"", "\\\""}, {"a", "a"},
                {"\\u0022", "\""}, {"\\n", "\n"},  {"\\\\\\\\", "\\\\"}, {"bcdefghijklmnopq", "bcdefghijklmnopq"}};
  std::uint32_t state = 7;
  for (std::size_t length : {1, 2, 15, 16, 17, 100, 1000, 5000}) {
    for (int density = 1; density <= 8; density *= 2) {
      std::string put;
      std::string read;
      for (std::size_t i = 0; i < length; ++i) {
        state = state * 1103515245u + 12345u;
        const auto& piece = pieces[(state >> 16) % static_cast<std::uint32_t>(density)];
        put += piece.put;
        read += piece.read;
      }
      const auto v = parse(join("[\"", put, "\",\"x\\\"y\"]"));
      ASSERT_TRUE(v) << put;
      ASSERT_EQ(v->items().size(), 2u);
      EXPECT_EQ(v->items()[0].text(), read);
      EXPECT_EQ(v->items()[1].text(), "x\"y");
      // Without its closing quote the literal runs to the end of the input.
      EXPECT_FALSE(parse(join("\"", put)));
      EXPECT_FALSE(parse(join("\"", put, "\\")));
    }
  }
}

// A literal's body as a byte-by-byte unescaper reads it (ASCII and the
// one-letter escapes only; nothing else is put in the tests that use it):
// nothing when it holds an invalid escape or a raw control character.
std::optional<std::string> reference_unescape(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c < 0x20 || c == '"') return std::nullopt;
    if (c != '\\') {
      out += body[i];
      continue;
    }
    if (++i == body.size()) return std::nullopt;
    switch (body[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

// One-letter escapes are unescaped 16 bytes at a time, the escape after a
// plain run written from a table whenever 17 bytes lie ahead. Each escape,
// valid or not, alone or beside another, at every offset of the window and
// at every distance from the end of the input, reads as the byte-by-byte
// unescaper reads it; a literal whose first escape comes later (the
// unescaping starts there) is read the same way.
TEST(JsonReader, ShortEscapesAtEveryOffsetAndDistanceFromTheEnd) {
  const std::string escapes[] = {"\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t",
                                 "\\n\\\"", "\\\\\\\\", "\\x", "\\a", "\\ ", "\\N", "\\\x01", "\\\x7f"};
  for (const std::string& lead : {std::string(), std::string("\\t")}) {
    for (const std::string& escape : escapes) {
      for (std::size_t before = 0; before < 34; ++before) {
        for (std::size_t after = 0; after < 20; ++after) {
          const std::string body = join(lead, std::string(before, 'a'), escape, std::string(after, 'z'));
          const auto expected = reference_unescape(body);
          for (const std::string& tail : {std::string(), std::string(",\"a\\\"b\"")}) {
            const std::string text = join("[\"", body, "\"", tail, "]");
            const auto v = parse(text);
            ASSERT_EQ(v.has_value(), expected.has_value()) << text;
            EXPECT_EQ(is_valid(text), expected.has_value()) << text;
            if (expected) {
              EXPECT_EQ(v->items()[0].text(), *expected) << text;
            }
          }
        }
      }
    }
  }
}

// The first quote no backslash escapes, found byte by byte.
std::size_t reference_closing_quote(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return text.size();
}

// The end of a literal is searched from its first escaped quote on 64
// bytes at a time, an escape that starts in one block reaching into the
// next, and a block without quotes passing on only the escape it ends with.
// Runs of backslashes of every parity (up to whole blocks of them) ending at
// every offset across two blocks, after an escaped quote or not, and random
// mixes of quotes and backslashes at every density, end where the
// byte-by-byte search ends.
TEST(JsonReader, ClosingQuoteAcrossBlocks) {
  for (const char* lead : {"", "\\\"", "a\\\"\\\\"}) {
    for (std::size_t before = 0; before < 140; ++before) {
      for (std::size_t run : {0, 1, 2, 3, 4, 5, 63, 64, 65, 128, 129}) {
        for (const char* after : {"\"", "a\"", "", "\\\"x\""}) {
          const std::string text = join(lead, std::string(before, 'a'), std::string(run, '\\'), after);
          ASSERT_EQ(closing_quote(text), reference_closing_quote(text))
              << lead << " " << before << " " << run << " " << after;
        }
      }
    }
  }
  std::uint32_t state = 5;
  for (std::uint32_t plain : {0u, 1u, 4u, 40u}) {
    for (int round = 0; round < 300; ++round) {
      std::string text = "\\\"";
      const std::size_t length = 1 + round % 260;
      for (std::size_t i = 0; i < length; ++i) {
        state = state * 1103515245u + 12345u;
        const std::uint32_t r = (state >> 8) % (plain + 8);
        text += r < 6 ? '\\' : r < 8 ? '"' : 'a';
      }
      ASSERT_EQ(closing_quote(text), reference_closing_quote(text)) << text;
    }
  }
}

// Children wait on stacks of blocks while their container is open; large
// containers span many blocks, and small ones open and close inside them.
TEST(JsonReader, LargeContainersAcrossStackBlocks) {
  std::string text = "[";
  for (int i = 0; i < 100000; ++i) {
    if (i > 0) text += ',';
    if (i % 997 == 0) {
      text += "{";
      for (int k = 0; k < 150; ++k) text += join(k ? ",\"" : "\"", std::to_string(k), "\":[", std::to_string(i), "]");
      text += "}";
    } else {
      text += std::to_string(i);
    }
  }
  text += "]";
  const auto v = parse(text);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->items().size(), 100000u);
  EXPECT_EQ(v->items()[997].members().size(), 150u);
  EXPECT_EQ(to_string(*v), text);

  // An object of many members, one of them repeated at the end.
  std::string object = "{";
  for (int k = 0; k < 50000; ++k) object += join("\"k", std::to_string(k), "\":", std::to_string(k), ",");
  object += "\"k7\":\"last\"}";
  bool duplicate = false;
  const auto o = parse(object, duplicate);
  ASSERT_TRUE(o);
  EXPECT_TRUE(duplicate);
  ASSERT_EQ(o->members().size(), 50000u);
  EXPECT_EQ(o->members()[7].value.text(), "last");
}

// A parse that fails with many children still waiting leaves nothing behind
// for the next parse on the same thread.
TEST(JsonReader, FailedParseLeavesNothingBehind) {
  std::string broken = "{\"a\":[";
  for (int i = 0; i < 20000; ++i) broken += join("{\"k\":[1,2,{\"x\":\"", std::to_string(i), "\"}]},");
  broken += "]}";  // trailing comma
  EXPECT_FALSE(parse(broken));
  broken.pop_back();
  EXPECT_FALSE(parse(broken));  // and unterminated
  const auto v = parse(R"({"b":[1,{"c":2}],"d":"e"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_string(*v), R"({"b":[1,{"c":2}],"d":"e"})");
}

// Each thread reads with its own scratch stacks.
TEST(JsonReader, ConcurrentParsesAgree) {
  std::vector<std::string> texts;
  for (int t = 0; t < 8; ++t) {
    std::string text = "[";
    for (int i = 0; i < 3000 + t * 500; ++i)
      text += join(i ? "," : "", "{\"t\":", std::to_string(t), ",\"i\":[", std::to_string(i), "]}");
    texts.push_back(text + "]");
  }
  std::vector<int> good(texts.size(), 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < texts.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        const auto v = parse(texts[t]);
        if (v && to_string(*v) == texts[t]) ++good[t];
        EXPECT_FALSE(parse(texts[t].substr(0, texts[t].size() / 2)));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (std::size_t t = 0; t < texts.size(); ++t) EXPECT_EQ(good[t], 20) << t;
}

TEST(JsonWriter, EscapesControlsAndKeepsOrder) {
  Value v = Value::object();
  v.set("z", Value::string("q\"\\\b\f\n\r\t\x01\x1f\x7f é"));
  v.set("a", Value::array({Value::number(std::int64_t{-5}), Value::boolean(false), Value()}));
  v.set("z", Value::number(std::uint64_t{7}));  // replaces in place
  EXPECT_EQ(to_string(v), "{\"z\":7,\"a\":[-5,false,null]}");
  std::string s;
  write_string("q\"\\\b\f\n\r\t\x01\x1f\x7f é", s);
  EXPECT_EQ(s, "\"q\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é\"");
}

TEST(JsonWriter, EscapesAtEveryOffsetOfLongStrings) {
  for (char special : {'"', '\\', '\n', '\x01', '\x1f', '\b'}) {
    for (std::size_t at = 0; at < 24; ++at) {
      std::string text(24, 'a');
      text[at] = special;
      text += "\xc3\xa9";  // non-ASCII stays raw
      std::string out;
      write_string(text, out);
      EXPECT_EQ(out.size(), text.size() + 2 + (special == '\x01' || special == '\x1f' ? 5 : 1));
      auto back = parse(out);
      ASSERT_TRUE(back) << out;
      EXPECT_EQ(back->text(), text);
    }
  }
}

// The string form as a byte-by-byte escaper writes it.
std::string reference_string(std::string_view text, Escapes escapes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '\n' || c == '\r' || c == '\t') {
      out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
    } else if ((c == '\b' || c == '\f') && escapes == Escapes::Wire) {
      out += c == '\b' ? "\\b" : "\\f";
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// Escape-dense text is gathered in a small buffer and long plain runs go out
// directly: every mix of the two must come out as a byte-by-byte escaper
// writes it, in both forms.
TEST(JsonWriter, DenseEscapesAndLongRunsInBothForms) {
  const auto reference = reference_string;
  const std::string specials = std::string("\"\\\n\r\t\b\f\x01\x1f", 9);
  std::vector<std::string> texts;
  for (std::size_t run : {0, 1, 15, 16, 63, 64, 65, 200}) {
    std::string text = "\xc3\xa9";
    for (int i = 0; i < 300; ++i) {
      text.append(run, 'a');
      text += specials[static_cast<std::size_t>(i) % specials.size()];
    }
    texts.push_back(text);
  }
  texts.emplace_back(1000, '\x02');  // only six-byte escapes
  for (const std::string& text : texts) {
    for (Escapes escapes : {Escapes::Wire, Escapes::Canonical}) {
      std::string out = "prefix";
      write_string(text, out, escapes);
      EXPECT_EQ(out, "prefix" + reference(text, escapes)) << text.size();
    }
  }
}

// Text with escapes is gathered in a 1 KB buffer, flushed when less than an
// escape and a chunk's room is left: random mixes of plain bytes, two-byte
// and six-byte escapes at several densities, long enough to flush many
// times at every alignment, come out as the byte-by-byte escaper writes
// them, into a std::string and into a reply buffer alike.
TEST(JsonWriter, MixedTextAcrossManyFlushes) {
  const std::string alphabet = std::string("\"\\\n\t\r\b\f\x01\x1f\x7f\xc3\xa9 a\0", 15);
  std::uint32_t state = 11;
  for (std::uint32_t density : {1u, 3u, 17u, 90u}) {
    for (std::size_t length : {1023u, 1024u, 1025u, 3001u, 9000u}) {
      std::string text;
      for (std::size_t i = 0; i < length; ++i) {
        state = state * 1103515245u + 12345u;
        const std::uint32_t r = (state >> 8) % (density + alphabet.size());
        text += r < alphabet.size() ? alphabet[r] : 'p';
      }
      for (Escapes escapes : {Escapes::Wire, Escapes::Canonical}) {
        std::string out = "x";
        write_string(text, out, escapes);
        ASSERT_EQ(out, join("x", reference_string(text, escapes))) << density << " " << length;
      }
      buffer::Buffer reply;
      write(Value::array({Value::string(text)}), reply);
      EXPECT_EQ(reply.view(), join("[", reference_string(text, Escapes::Wire), "]"));
    }
  }
}

// Short strings are judged a word at a time: under 4 bytes from their
// first, middle and last byte, under 8 from two overlapping halves, longer
// tails from their last 8 bytes read again. One byte at each place of every
// length around those edges, special or only next to special, must come out
// as the byte-by-byte escaper writes it.
TEST(JsonWriter, ShortStringsWithOneByteAtEachPlace) {
  const std::string bytes = std::string("\"\\\n\x01\x1f\x00 !\x7f\x80\xff\b", 12);
  for (std::size_t length = 1; length <= 40; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const char b : bytes) {
        std::string text(length, 'a');
        text[at] = b;
        for (Escapes escapes : {Escapes::Wire, Escapes::Canonical}) {
          std::string out = "x";
          write_string(text, out, escapes);
          ASSERT_EQ(out, join("x", reference_string(text, escapes)))
              << length << " " << at << " " << static_cast<int>(b);
        }
      }
    }
  }
  std::string out;
  write_string("", out);
  EXPECT_EQ(out, "\"\"");
}

TEST(JsonVisitor, SeesEveryEventInOrder) {
  struct Recorder : Visitor {
    std::string log;
    bool null_value() override { return log += "n", true; }
    bool bool_value(bool b) override { return log += b ? "T" : "F", true; }
    bool number_value(std::string_view n) override { return log.append("#").append(n), true; }
    bool string_value(std::string_view s) override { return log.append("'").append(s), true; }
    bool begin_array() override { return log += "[", true; }
    bool end_array() override { return log += "]", true; }
    bool begin_object() override { return log += "{", true; }
    bool key(std::string_view k) override { return log.append("k").append(k), true; }
    bool end_object() override { return log += "}", true; }
  } r;
  EXPECT_TRUE(visit(R"({"a\u0041":[1,-0,"x",true,null],"b":{}})", r));
  EXPECT_EQ(r.log, "{kaA[#1#-0'xTn]kb{}}");
}

TEST(Utf8, Validation) {
  EXPECT_TRUE(is_utf8(""));
  EXPECT_TRUE(is_utf8("plain ascii text longer than eight bytes"));
  EXPECT_TRUE(is_utf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_utf8("abc\x80"));
  EXPECT_FALSE(is_utf8("\xe2\x82"));
  EXPECT_FALSE(is_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_utf8("\xc1\xbf"));          // overlong
  EXPECT_FALSE(is_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
}

}  // namespace
}  // namespace qb::json

namespace qb::json {
namespace {

// Mutated documents: the reader never crashes, its three modes agree, and
// whatever it accepts survives a write/read round trip unchanged.
TEST(JsonReader, MutationsAgreeAcrossModes) {
  const std::string seeds[] = {
      R"({"a":[1,-0,2.5e-3,"x\ty\u00e9\ud83d\ude00"],"b":{"c":null,"d":true,"e":false},"f":""})",
      R"([[[]],{},{"k":{"k":[{"k":1}]}}, 123456789012345678901234567890 ])",
  };
  struct Counter : Visitor {} visitor;
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const char alphabet[] = "{}[]\",:\\u0123456789.eE+-tfnl \t\n\x01\xc3\xa9\xff";
  int accepted = 0;
  for (const std::string& seed : seeds) {
    for (int round = 0; round < 4000; ++round) {
      std::string text = seed;
      const int edits = 1 + static_cast<int>(next() % 3);
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const std::size_t at = next() % text.size();
        const char c = alphabet[next() % (sizeof alphabet - 1)];
        switch (next() % 3) {
          case 0: text[at] = c; break;
          case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
          default: text.erase(at, 1);
        }
      }
      auto value = parse(text);
      EXPECT_EQ(value.has_value(), is_valid(text)) << text;
      EXPECT_EQ(value.has_value(), visit(text, visitor)) << text;
      if (!value) continue;
      ++accepted;
      auto again = parse(to_string(*value));
      ASSERT_TRUE(again) << text;
      EXPECT_EQ(*again, *value) << text;
    }
  }
  EXPECT_GT(accepted, 100);
}

}  // namespace
}  // namespace qb::json
