/*
 * Checks the certificate functions. hash is compared with the b3sum tool and with its own
 * incremental hasher, and certify is checked as the hash of a text's canonical form. verify
 * accepts that hash, or, for a text holding a "<<qbload:" marker, a hash whose first 16 characters
 * repeat the marker id. The marker tests fix how the two offload finders choose a marker:
 * embedded_marker_id reads only the first marker, and stub_marker_id reads only a marker that
 * closes the text after a line feed.
 */
#include "optimize/certificate.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "offload/offload.h"
#include "platform/hashing.h"

namespace qb::certificate {
namespace {

// Hash of the bytes by the b3sum command-line tool, or "" when unavailable.
std::string b3sum(const std::string& bytes) {
  char path[] = "/tmp/qb_b3sum_XXXXXX";
  // mkstemp replaces the six X's with a unique name and opens the file, so parallel runs never
  // share a path.
  const int fd = mkstemp(path);
  if (fd < 0) return "";
  FILE* f = fdopen(fd, "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  std::string out;
  // With --no-names the tool prints only the hex digest, and pclose as the deleter closes the pipe
  // on every return path.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("b3sum --no-names " + std::string(path)).c_str(), "r"),
                                             pclose);
  std::array<char, 128> buf{};
  while (pipe && std::fgets(buf.data(), buf.size(), pipe.get())) out += buf.data();
  std::remove(path);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(Hash, MatchesReferenceTool) {
  EXPECT_EQ(hash(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  std::string large;
  // Each byte keeps the low 8 bits of i*7 + i/251. At i = 300 the sum is 2101, so the stored byte
  // is 53.
  for (int i = 0; i < 300000; ++i) large.push_back(static_cast<char>(i * 7 + i / 251));
  // The three lengths, 3, 1025 and 300000 bytes, cover input shorter than, just past and far
  // beyond 1024 bytes.
  for (const std::string& bytes : {std::string("abc"), std::string(1025, 'x'), large}) {
    const std::string reference = b3sum(bytes);
    // The skip ends the whole test, so on a machine without b3sum no comparison runs.
    if (reference.empty()) GTEST_SKIP() << "b3sum not installed";
    EXPECT_EQ(hash(bytes), reference);
  }
}

TEST(Hash, IncrementalEqualsOneShot) {
  const std::string text(5000, 'q');
  hashing::Hasher h;
  // The split at 1234 falls inside the data, and the two chained updates must give the same digest
  // as hashing all 5000 bytes at once.
  h.update(std::string_view(text).substr(0, 1234)).update(std::string_view(text).substr(1234));
  EXPECT_EQ(hashing::to_hex(h.finalize()), hash(text));
}

TEST(Certify, HashesTheCanonicalForm) {
  // Whitespace and member order disappear in the canonical form. Both spellings certify alike, and
  // they equal the plain hash of the compact, sorted text.
  EXPECT_EQ(certify(R"({ "b":1, "a":2 })"), certify(R"({"a":2,"b":1})"));
  EXPECT_EQ(certify(R"({ "b":1, "a":2 })"), hash(R"({"a":2,"b":1})"));
  EXPECT_EQ(certify("plain text"), hash("plain text"));
  // Input with trailing text after the array is left exactly as written, spaces included.
  EXPECT_EQ(canonical("[1, 2] x"), "[1, 2] x");
  // A lone JSON value loses its outer and inner spacing, and -0 is written as 0.
  EXPECT_EQ(canonical(" [1, -0] "), "[1,0]");
}

TEST(Verify, TextsAgainstTheirOwnCertificates) {
  for (const char* text : {"plain text", "", R"( {"k": [1, 2.0]} )", "[1] trailing"}) {
    EXPECT_TRUE(verify(text, certify(text))) << text;
    EXPECT_FALSE(verify(text, certify(std::string(text) + "!"))) << text;
  }
  std::string upper = certify("plain text");
  // Upper-casing the hex digits must break the match, because verify compares certificates
  // case-sensitively.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(verify("plain text", upper));
}

TEST(Verify, MarkerRuleComparesTheId) {
  // The marker is followed by " more", so it does not end the text and only the first-marker rule
  // applies.
  const std::string text = "preview\n<<qbload:0123456789abcdef>> more";
  // A full-length hash passes when its first 16 characters equal the marker id, and the bare id
  // passes too.
  EXPECT_TRUE(verify(text, "0123456789abcdef" + std::string(48, '0')));
  EXPECT_TRUE(verify(text, "0123456789abcdef"));
  EXPECT_FALSE(verify(text, "0123456789abcde"));
  EXPECT_FALSE(verify(text, "0123456789ABCDEF"));
  // A marker that does not confirm the hash leaves the text to be judged as
  // any other: by its own canonical form here.
  EXPECT_TRUE(verify(text, certify(text)));
  EXPECT_FALSE(verify(text, certify("preview")));
}

// A text and the id a marker finder gives for it (nullptr: none).
struct IdCase {
  const char* text;
  const char* id;
};

void expect_ids(std::optional<std::string_view> (*find)(std::string_view), std::span<const IdCase> cases) {
  for (const IdCase& c : cases) {
    auto id = find(c.text);
    if (c.id == nullptr)
      EXPECT_FALSE(id) << c.text;
    else
      EXPECT_EQ(id.value_or("<none>"), c.id) << c.text;
  }
}

// Only the first "<<qbload:" counts, so a malformed first marker hides a valid later one. The id
// must be exactly 16 hex digits, in either case, closed by ">>".
TEST(MarkerId, FirstMarkerOnly) {
  const IdCase cases[] = {
      {"x <<qbload:0123456789ABCDEF>> y", "0123456789ABCDEF"},
      {"<<qbload:abcd>> <<qbload:0123456789abcdef>>", nullptr},
      {"<<qbload:0123456789abcdef", nullptr},
      {"<<qbload:0123456789abcdeg>>", nullptr},
      {"<<qbload:0123456789abcdef0>>", nullptr},
      {"no marker", nullptr},
  };
  expect_ids(offload::embedded_marker_id, cases);
}

// An earlier quoted "<<qbload:" does not matter. A trailing line feed, a wrong digit count or a
// missing '>' gives no id.
TEST(MarkerId, TheMarkerThatEndsAStub) {
  const IdCase cases[] = {
      {"preview\n<<qbload:0123456789abcdef>>", "0123456789abcdef"},
      {"\n<<qbload:0123456789ABCDEF>>", "0123456789ABCDEF"},
      {"quotes \"<<qbload:\" first\n<<qbload:0123456789abcdef>>", "0123456789abcdef"},
      {"<<qbload:0123456789abcdef>>", nullptr},  // no line feed before it
      {"preview <<qbload:0123456789abcdef>>", nullptr},
      {"preview\n<<qbload:0123456789abcdef>>\n", nullptr},
      {"preview\n<<qbload:0123456789abcdeg>>", nullptr},
      {"preview\n<<qbload:123456789abcdef>>", nullptr},
      {"preview\n<<qbload:0123456789abcdef>", nullptr},
  };
  expect_ids(offload::stub_marker_id, cases);
}

TEST(Verify, AStubIsKnownByTheMarkerThatEndsIt) {
  const std::string hash = "fedcba9876543210" + std::string(48, '0');
  // The previews hold quoted marker syntax and even a complete embedded marker, yet only the
  // ending marker decides.
  for (const std::string preview : {"marker syntax is \"<<qbload:\" then 16 hex digits",
                                    "went to <<qbload:0123456789abcdef>> today", "plain"}) {
    const std::string stub = preview + "\n<<qbload:fedcba9876543210>>";
    EXPECT_TRUE(verify(stub, hash)) << stub;
    EXPECT_FALSE(verify(stub, "fedcba987654321")) << stub;
    EXPECT_FALSE(verify(stub, "FEDCBA9876543210" + std::string(48, '0'))) << stub;
  }
}

TEST(Verify, AStubIsJudgedByItsOwnMarkerAlone) {
  const std::string quoted = "0123456789abcdef";
  const std::string own = "fedcba9876543210";
  const std::string rest(48, '0');
  struct Case {
    std::string text;
    std::string hash;
    bool ok;
  };
  // The two texts differ only by a trailing space, and that space stops the last marker from
  // ending the text.
  const std::string stub = "see <<qbload:" + quoted + ">> first\n<<qbload:" + own + ">>";
  const std::string not_a_stub = "see <<qbload:" + quoted + ">> first\n<<qbload:" + own + ">> ";
  const Case cases[] = {
      {stub, own + rest, true},
      {stub, quoted + rest, false},  // the quoted block's certificate
      {not_a_stub, quoted + rest, true},  // no ending marker: the first one decides
      {not_a_stub, own + rest, false},
      {stub, certify(stub), true},  // a text still verifies as itself
  };
  for (const Case& c : cases) EXPECT_EQ(verify(c.text, c.hash), c.ok) << c.text << " " << c.hash;
}

}  // namespace
}  // namespace qb::certificate
