/*
 * Tests the lock wire. lock::encode turns a preamble followed by [[package]] blocks into a line
 * "QBLOCK flag length", the preamble verbatim, and a QBNEST table. lock::decode rebuilds the text
 * from that wire. Encoding must round-trip exactly, so texts the rebuild would alter must be
 * refused. Decoding is checked field by field, and lock::build_block is checked on parsed JSON
 * records.
 */
#include "wires/lock.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "optimize/certificate.h"
#include "support.h"
#include "wires/nested.h"

namespace qb {
namespace {

using std::nullopt;
using Wire = std::optional<std::string>;

// The block has no final newline, and body_after_name is appended after the checksum line, not
// after name.
std::string package(const std::string& name, const std::string& body_after_name = "") {
  return "[[package]]\nname = \"" + name + "\"\nversion = \"1.0.0\"\n" +
         "source = \"registry+https://index.example/crates\"\n" + "checksum = \"c0ffee\"" +
         body_after_name;
}

// Inserts '\r' before each '\n', so "a\nb" becomes "a\r\nb"; the Encode table expects such text to
// be refused.
std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// Same list shape build_block writes: one item per line, one space in, each followed by a comma,
// then a closing ] line.
const std::string kDeps = "\ndependencies = [\n \"libc\",\n \"cfg-if\",\n]";
// 12 + 12 + 1 = 25 bytes, so kLock's wire starts with "QBLOCK 1 25\n" followed by these bytes.
const std::string kPreamble = "# generated\nversion = 3\n\n";
// Ends in a single newline, which flag 1 restores on decoding.
const std::string kLock =
    kPreamble + package("a", kDeps) + "\n\n" + package("b", kDeps) + "\n\n" + package("c", kDeps) + "\n";

TEST(Lock, EncodesAndReadsBack) {
  const Wire wire = lock::encode(kLock);
  ASSERT_TRUE(wire);
  const std::string head = "QBLOCK 1 " + std::to_string(kPreamble.size()) + "\n" + kPreamble;
  ASSERT_EQ(wire->substr(0, head.size()), head);
  EXPECT_TRUE(nested::decode(wire->substr(head.size())));
  EXPECT_EQ(lock::decode(*wire), kLock);
  EXPECT_TRUE(certificate::verify(*wire, certificate::certify(kLock)));
}

// Every case but the first differs from the rebuilt text somewhere, so the
// encoder must refuse it rather than return a wire that alters it.
TEST(Lock, Encode) {
  const std::string three = package("a") + "\n\n" + package("b") + "\n\n" + package("c");
  struct Case {
    const char* name;
    std::string text;
    bool encodes;
  } cases[] = {
      {"no preamble, no final newline, no dependencies", three, true},
      {"any bytes in the preamble", "é\t\"[[x]]\"\r\n\n" + three + "\n", true},
      {"root package without source and checksum",
       "[[package]]\nname = \"app\"\nversion = \"0.1.0\"" + kDeps + "\n\n" + three, true},
      {"empty dependencies list", three + "\ndependencies = [\n]", true},
      {"one-line dependencies", three + "\ndependencies = [\"libc\"]", false},
      {"a sixth key", three + "\nedition = \"2021\"", false},
      {"source before version",
       "[[package]]\nname = \"z\"\nsource = \"s\"\nversion = \"1\"\n\n" + three, false},
      {"a comment in a block", three + "\n# pinned", false},
      {"another table", three + "\n\n[metadata]\nx = \"1\"", false},
      {"single quotes", three + "\n\n[[package]]\nname = 'd'", false},
      {"value not in compact JSON", three + "\n\n[[package]]\nname = [ \"d\" ]", false},
      {"list without its closing line", three + "\ndependencies = [\n \"libc\",", false},
      {"item that is not a string", three + "\ndependencies = [\n 1,\n]", false},
      {"two packages", package("a") + "\n\n" + package("b") + "\n", false},
      {"ends in two newlines", three + "\n\n", false},
      {"blank line inside a block", three + "\n\n\nname = \"x\"", false},
      {"CRLF line ends", crlf(three + "\n"), false},
      {"no package", "name = \"a\"\nversion = \"1\"\n", false},
      {"invalid UTF-8", "\xff\n" + three, false},
  };
  // An accepted text must decode back byte for byte; a refused one yields no wire.
  for (const Case& c : cases) {
    const Wire wire = lock::encode(c.text);
    EXPECT_EQ(wire.has_value(), c.encodes) << c.name;
    if (!wire) continue;
    EXPECT_EQ(lock::decode(*wire), c.text) << c.name;
  }
}

// The flag governs only a final newline: "1" adds it, while "0", "x" and "true" do not. The third
// field counts preamble bytes; a count past the wire, or one ending inside the two bytes of "é",
// is refused.
TEST(Lock, Decode) {
  // One record; the table is a plain QBNEST wire.
  const std::string table = "QBNEST 1 1 0\n\"name\"\t\"a\"\n\n\n";
  struct Case {
    const char* name;
    std::string wire;
    Wire want;
  } cases[] = {
      {"flag 1", "QBLOCK 1 0\n" + table, "[[package]]\nname = \"a\"\n"},
      {"flag 0", "QBLOCK 0 0\n" + table, "[[package]]\nname = \"a\""},
      {"flag x", "QBLOCK x 0\n" + table, "[[package]]\nname = \"a\""},
      {"flag true", "QBLOCK true 0\n" + table, "[[package]]\nname = \"a\""},
      {"fourth field ignored", "QBLOCK 0 2 junk\nP\n" + table, "P\n[[package]]\nname = \"a\""},
      {"no third field", "QBLOCK 0\n" + table, nullopt},
      {"empty third field", "QBLOCK 0  0\n" + table, nullopt},
      {"length beyond the wire", "QBLOCK 0 999\n" + table, nullopt},
      {"length inside a character", "QBLOCK 0 1\né" + table, nullopt},
      {"no header line", "QBLOCK 0 0", nullopt},
      {"table not QBNEST", "QBLOCK 0 0\nQBCOL 1", nullopt},
      {"table with a line too many", "QBLOCK 0 0\n" + table + "\n", nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(lock::decode(c.wire), c.want) << c.name;
}

// Only name, version, checksum and dependencies are written, in that order; extra is dropped, and
// the absent source writes nothing. Values keep their JSON form, so version 2 stays unquoted. A
// dependencies value that is not a list leaves only the [[package]] line.
TEST(Lock, BuildBlockWritesOnlyTheFiveKeysInOrder) {
  auto record = json::parse(
      R"({"dependencies":["x",1],"extra":true,"checksum":"c","name":"n","version":2})");
  ASSERT_TRUE(record);
  EXPECT_EQ(lock::build_block(*record),
            "[[package]]\nname = \"n\"\nversion = 2\nchecksum = \"c\"\ndependencies = [\n \"x\",\n 1,\n]");
  auto not_a_list = json::parse(R"({"dependencies":"x"})");
  ASSERT_TRUE(not_a_list);
  EXPECT_EQ(lock::build_block(*not_a_list), "[[package]]");
}

TEST(Lock, BundledSampleCompressesThroughTheLibrary) {
  test::expect_sample_compressed("Cargo.lock", "lock");
}

}  // namespace
}  // namespace qb
