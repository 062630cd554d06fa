#include "platform/buffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/json.h"

namespace qb::buffer {
namespace {

// Takes the bytes out as the C caller would, and releases them with free().
std::string take(Buffer& b) {
  const std::size_t n = b.size();
  char* bytes = b.release();
  std::string out(bytes, n);
  std::free(bytes);
  return out;
}

TEST(Buffer, GrowsFromNothingAndKeepsEveryByte) {
  // From no room, from too little room, and from room enough: the bytes are
  // the same whichever way the block had to move.
  for (std::size_t room : {0u, 3u, 1u << 16}) {
    Buffer b;
    b.reserve(room);
    std::string want;
    for (int i = 0; i < 5000; ++i) {
      const std::string piece = std::to_string(i * 7919);
      b.append(piece);
      b.push_back(i % 2 ? ',' : '\n');
      b.append("", 0);
      want += piece;
      want += i % 2 ? ',' : '\n';
    }
    EXPECT_EQ(b.view(), want) << room;
    EXPECT_EQ(take(b), want) << room;
    EXPECT_EQ(b.size(), 0u);
    // Emptied, it starts over.
    b.append("again");
    EXPECT_EQ(take(b), "again");
  }
}

TEST(Buffer, ReleasesABlockEvenWhenEmpty) {
  Buffer b;
  char* bytes = b.release();
  ASSERT_NE(bytes, nullptr);
  std::free(bytes);
}

TEST(Buffer, TheWriterGivesTheSameTextAsIntoAString) {
  const char* texts[] = {
      "null",
      R"({"b":[1,-0,1.50,true,null],"a":{"k":"q\"\\\b\f\n\r\t\u0001\u001f é"}})",
      R"([[],{},"",[[["deep"]]]])",
  };
  for (const char* text : texts) {
    const auto value = json::parse(text);
    ASSERT_TRUE(value) << text;
    Buffer b;
    json::write(*value, b);
    EXPECT_EQ(take(b), json::to_string(*value)) << text;
  }
}

}  // namespace
}  // namespace qb::buffer
