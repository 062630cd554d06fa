/*
 * Checks qb::kv::decode against one table of wires, each paired with the text it must decode to,
 * or with std::nullopt when it must be refused. A wire is a header with two counts, a map line
 * such as K1V1K1, then a keys column and a values column, each opened by a line such as C, R, F or
 * D.
 */
#include "wires/kv.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "textwire.h"

namespace {

using qb::test::join;

using Case = qb::test::WireCase;

// Counts 3 and 2 mean three lines from two pairs. The map K1V1K1 gives a pair, the verbatim line
// "# comment", then the second pair, so keys a and b with values 1 and 2 give a=1, # comment, b=2.
const std::string kConfig = join({"QBKV\t3\t2", "K1V1K1", "# comment", "R", "a", "b", "R", "1", "2"});

TEST(Kv, Decodes) {
  // One mebibyte of 'k'. Named as the constant key of 1000 lines, it would decode to about a
  // gigabyte, and that case must be refused.
  const std::string mb(1 << 20, 'k');
  // 18446744073709551615 is 2^64-1, the largest unsigned 64-bit count.
  const std::vector<Case> cases = {
      {"pairs around a comment", kConfig, join({"a=1", "# comment", "b=2"})},
      {"later header fields ignored", join({"QBKV\t1\t1\tx", "K1", "C\tk", "C\tv=w"}), "k=v=w"},
      {"constant key", join({"QBKV\t2\t2", "K2", "C\tport", "R", "80", "81"}), join({"port=80", "port=81"})},
      {"empty keys and values", join({"QBKV\t1\t1", "K1", "C\t", "C\t"}), "="},
      {"fewer pairs used than written", join({"QBKV\t1\t2", "K1", "R", "a", "b", "R", "1", "2"}), "a=1"},
      {"front-coded keys", join({"QBKV\t2\t2", "K2", "F", "0 net.port", "4 host", "D\t1", "x", "0 0"}),
       join({"net.port=x", "net.host=x"})},
      {"no lines", join({"QBKV\t0\t0", "", "R", "R"}), ""},
      {"lines after the columns", kConfig + "\nmore\n", join({"a=1", "# comment", "b=2"})},
      {"more pairs used than written", join({"QBKV\t3\t2", "K3", "R", "a", "b", "R", "1", "2"}), std::nullopt},
      {"malformed unused pair", join({"QBKV\t1\t2", "K1", "R", "a", "b", "F", "0 1", "2"}), std::nullopt},
      {"missing verbatim line", join({"QBKV\t1\t0", "V1"}), std::nullopt},
      {"missing values column", join({"QBKV\t1\t1", "K1", "C\tk"}), std::nullopt},
      {"map of another format", join({"QBKV\t1\t1", "T1", "C\tk", "C\tv"}), std::nullopt},
      {"map short of N", join({"QBKV\t2\t1", "K1", "C\tk", "C\tv"}), std::nullopt},
      {"missing P", join({"QBKV\t1", "K1", "C\tk", "C\tv"}), std::nullopt},
      {"tag with more", join({"QBKV2\t1\t1", "K1", "C\tk", "C\tv"}), std::nullopt},
      {"tag only", "QBKV", std::nullopt},
      {"a megabyte key a thousand times", join({"QBKV\t1000\t1000", "K1000", std::string("C\t").append(mb), "C\t"}), std::nullopt},
      {"2^64-1 lines", join({"QBKV\t18446744073709551615\t18446744073709551615", "K18446744073709551615",
                             "C\t", "C\t"}),
       std::nullopt},
  };
  qb::test::expect_wire_cases(cases, [](std::string_view wire) { return qb::kv::decode(wire); });
}

}  // namespace
