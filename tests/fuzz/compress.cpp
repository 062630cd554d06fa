// qb_compress on arbitrary blocks: always a reply, a compressed reply's wire
// verifies against its certificate, and an offloaded reply's stub against
// the block's.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "optimize/certificate.h"
#include "platform/json.h"
#include "quillbrook.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string block(reinterpret_cast<const char*>(data), size);
  if (!qb::json::is_utf8(block)) return 0;  // a request can only carry UTF-8 text
  qb::json::Value request = qb::json::Value::object();
  request.set("block", qb::json::Value::string(block));
  const std::string text = qb::json::to_string(request);
  std::size_t len = 0;
  std::uint8_t* reply = qb_compress(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), &len);
  if (reply == nullptr) std::abort();
  auto answer = qb::json::parse(std::string_view(reinterpret_cast<const char*>(reply), len));
  qb_free(reply, len);
  if (!answer) std::abort();
  if (const qb::json::Value* wire = answer->find("wire")) {
    const qb::json::Value* cert = answer->find("certificate");
    if (cert == nullptr || !qb::certificate::verify(wire->text(), cert->find("hash")->text())) std::abort();
  }
  if (const qb::json::Value* stub = answer->find("stub")) {
    if (!qb::certificate::verify(stub->text(), qb::certificate::certify(block))) std::abort();
  }
  return 0;
}
