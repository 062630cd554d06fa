// Prints, for each JSON file given, what the library makes of it: the reply
// of qb_compress and the wire of each JSON transform (or null where the
// transform does not apply). One compact JSON object per line:
//
//   {"file":"...","counter":"cl100k"|"bytes","library":{...qb_compress reply...},
//    "wires":{"columnar":"..."|null,"norm":...,"nested":...,"doc":...},
//    "verified":{"columnar":true|false,...}}
//
// "verified" says whether the verifier accepts each wire against the
// certificate of the file's text.
//
// Used by tools/compare_toon.mjs, which counts the tokens.
//
//   qb_wire FILE...
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "optimize/certificate.h"
#include "wires/columnar.h"
#include "wires/doc.h"
#include "wires/nested.h"
#include "wires/norm.h"
#include "core/tokens.h"
#include "platform/json.h"
#include "quillbrook.h"

#if __has_include("platform/tokenizer.h")
#define QB_WIRE_HAS_TOKENIZER 1
#endif

namespace {

using qb::json::Value;

std::string reply_of(const std::string& block) {
  std::string request;
  Value r = Value::object();
  r.set("block", Value::string(block));
  qb::json::write(r, request);
  std::size_t len = 0;
  std::uint8_t* out = qb_compress(reinterpret_cast<const std::uint8_t*>(request.data()),
                                  request.size(), &len);
  std::string reply(reinterpret_cast<const char*>(out), len);
  qb_free(out, len);
  return reply;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: qb_wire FILE...\n";
    return 2;
  }
#ifdef QB_WIRE_HAS_TOKENIZER
  qb::SharedCounter counter = std::make_shared<qb::Tiktoken>(qb::Tiktoken::cl100k());
#else
  qb::SharedCounter counter = std::make_shared<qb::ByteCounter>();
#endif
  std::vector<std::unique_ptr<qb::Transform>> transforms;
  transforms.push_back(std::make_unique<qb::Columnar>(counter));
  transforms.push_back(std::make_unique<qb::Normalize>(counter));
  transforms.push_back(std::make_unique<qb::Nested>(counter));
  transforms.push_back(std::make_unique<qb::Doc>(counter));

  int status = 0;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string block = buf.str();
    auto value = qb::json::parse(block);
    if (!in || !value) {
      std::cerr << "qb_wire: " << argv[i] << " is not a readable JSON file\n";
      status = 1;
      continue;
    }
    Value line = Value::object();
    line.set("file", Value::string(argv[i]));
    line.set("counter", Value::string(counter->native() ? "cl100k" : "bytes"));
    auto reply = qb::json::parse(reply_of(block));
    line.set("library", reply ? std::move(*reply) : Value());
    const std::string certificate = qb::certificate::certify(block);
    Value wires = Value::object();
    Value verified = Value::object();
    for (const auto& t : transforms) {
      auto enc = t->try_encode(*value);
      const std::string id(t->id());
      verified.set(id, Value::boolean(enc && qb::certificate::verify(enc->wire, certificate)));
      wires.set(id, enc ? Value::string(std::move(enc->wire)) : Value());
    }
    line.set("wires", std::move(wires));
    line.set("verified", std::move(verified));
    std::string text;
    qb::json::write(line, text);
    std::cout << text << '\n';
  }
  return status;
}
