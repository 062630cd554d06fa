// The cl100k counter on arbitrary bytes: no crash or hang, and counting
// agrees with encoding.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/tokens.h"
#include "platform/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const qb::Tiktoken counter = qb::Tiktoken::cl100k();
  if (counter.count(text) != counter.tokenizer().encode(text).size()) std::abort();
  return 0;
}
