/*
 * Runs recordcol::decode over a table of wire strings, each expecting either the rebuilt text or
 * nullopt. Accepted cases cover dealt columns, empty surplus columns and ignored trailing lines.
 * Rejected ones cover missing fields, a longer tag, counts of 2^64-1, and inputs whose expansion
 * would reach about a gigabyte.
 */
#include "wires/recordcol.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "textwire.h"

namespace {

using qb::test::join;

using Case = qb::test::WireCase;

// Five lines are dealt into two columns: the first R column holds l0, l2, l4 and the second holds
// l1, l3. Decoding takes from them alternately to restore l0 through l4.
const std::string kDealt = join({"QBREC\t5\t2", "R", "l0", "l2", "l4", "R", "l1", "l3"});

TEST(RecordColumns, Decodes) {
  const std::vector<Case> cases = {
      {"two columns", kDealt, join({"l0", "l1", "l2", "l3", "l4"})},
      {"records of three lines",
       join({"QBREC\t6\t3\tx", "C\tname:", "F", "0 id 1", "3 2", "D\t1", "--", "0 0"}),
       join({"name:", "id 1", "--", "name:", "id 2", "--"})},
      {"no lines", join({"QBREC\t0\t1", "R"}), ""},
      {"more columns than lines", join({"QBREC\t1\t3", "R", "a", "R", "R"}), "a"},
      {"lines after the columns", kDealt + "\nR\n", join({"l0", "l1", "l2", "l3", "l4"})},
      {"no columns", join({"QBREC\t0\t0", ""}), std::nullopt},
      {"column one entry short", join({"QBREC\t5\t2", "R", "l0", "l2", "R", "l1", "l3"}), std::nullopt},
      {"missing column", join({"QBREC\t2\t2", "C\ta"}), std::nullopt},
      {"missing K", join({"QBREC\t1", "C\ta"}), std::nullopt},
      {"tag with more", join({"QBRECX\t1\t1", "C\ta"}), std::nullopt},
      {"2^64-1 lines", join({"QBREC\t18446744073709551615\t1", "C\t"}), std::nullopt},
      {"2^64-1 columns", join({"QBREC\t1\t18446744073709551615", "C\ta", "R"}), std::nullopt},
      {"10^11 raw lines", join({"QBREC\t100000000000\t1", "R", "a", "b"}), std::nullopt},
      {"a megabyte entry picked a thousand times",
       [] {
         // One entry of 1<<20 bytes, followed by a thousand "0 " picks of it, which would be about
         // a gigabyte if expanded.
         std::string wire = join({"QBREC\t1000\t1", "D\t1", std::string(1 << 20, 'x'), ""});
         for (int i = 0; i < 1000; ++i) wire += "0 ";
         return wire;
       }(),
       std::nullopt},
      {"a megabyte line a thousand times", join({"QBREC\t1000\t1", std::string("C\t").append(1 << 20, 'x')}),
       std::nullopt},
  };
  qb::test::expect_wire_cases(cases, [](std::string_view wire) { return qb::recordcol::decode(wire); });
}

}  // namespace
