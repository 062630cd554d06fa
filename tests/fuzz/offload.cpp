// The content table and a memory-only store on arbitrary bytes: no crash, no
// hang, bounded memory. The input is also taken as a marker, which must never
// resolve unless the store handed it out, and a text offloaded twice must
// come back the same way.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "offload/offload.h"
#include "offload/table.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qb::offload::content_table(text);
  qb::offload::covering_preview(text);

  auto store = qb::Store::make_default();
  if (store->resolve(text)) std::abort();
  if (const auto o = store->offload(text)) {
    if (!store->covers(o->marker, text)) std::abort();
    if (!o->stub.ends_with(o->marker)) std::abort();
    // Offered again, the text is found held: the same stub and marker.
    if (store->offload(text) != o || !store->covers(o->marker, text)) std::abort();
  }
  return 0;
}
