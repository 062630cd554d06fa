#include "optimize/certificate.h"

#include <optional>
#include <initializer_list>

#include "core/atom.h"
#include "wires/columnar.h"
#include "wires/dict.h"
#include "wires/doc.h"
#include "wires/frontlines.h"
#include "wires/grouped.h"
#include "wires/kv.h"
#include "wires/lines.h"
#include "wires/lock.h"
#include "wires/log.h"
#include "wires/nested.h"
#include "wires/norm.h"
#include "wires/recordcol.h"
#include "wires/search.h"
#include "wires/shred.h"
#include "wires/text_columnar.h"
#include "wires/tree.h"
#include "offload/offload.h"
#include "platform/hashing.h"
#include "platform/json.h"

namespace qb::certificate {

namespace {

// A decoder of the verifier: the text whose hash stands for the wire, or
// nothing when the wire is not in the decoder's format.
using Decoder = std::optional<std::string> (*)(std::string_view wire);

// Adapts a decoder that yields a JSON value: its canonical text is hashed.
template <auto Decode>
std::optional<std::string> json_result(std::string_view wire) {
  auto value = Decode(wire);
  if (!value) return std::nullopt;
  return atom::canonicalize(*value);
}

// Adapts a decoder that yields text: the text's canonical form is hashed.
template <auto Decode>
std::optional<std::string> text_result(std::string_view wire) {
  auto text = Decode(wire);
  if (!text) return std::nullopt;
  return canonical(*text);
}

// Every decoder the verifier knows, in the order it tries them. The order is
// part of the format: a wire that an earlier decoder accepts is never given
// to a later one.
constexpr std::initializer_list<Decoder> kDecoders = {
    json_result<columnar::decode>,       //  1
    json_result<shred::decode>,          //  2
    json_result<nested::decode>,         //  3
    json_result<doc::decode>,            //  4
    json_result<norm::decode>,           //  5
    text_result<text_columnar::decode>,  //  6
    text_result<search::decode>,         //  7
    text_result<recordcol::decode>,      //  8
    text_result<kv::decode>,             //  9
    text_result<log::decode>,            // 10
    text_result<dict::decode>,           // 11
    text_result<lines::decode>,          // 12
    text_result<frontlines::decode>,     // 13
    text_result<grouped::decode>,        // 14
    text_result<tree::decode>,           // 15
    text_result<lock::decode>,           // 16
};

}  // namespace

std::string hash(std::string_view bytes) { return hashing::blake3_hex(bytes); }

std::string canonical(std::string_view text) {
  if (auto value = json::parse(text)) return atom::canonicalize(*value);
  return std::string(text);
}

std::string certify(std::string_view text) {
  // A text that is not JSON is its own canonical form: hashed where it stands.
  if (auto value = json::parse(text)) return hash(atom::canonicalize(*value));
  return hash(text);
}

bool verify(std::string_view wire, std::string_view expected) {
  // A stub stands for its text through the marker's id. Text shaped like a
  // marker also turns up inside ordinary blocks (a conversation quoting an
  // earlier stub), so a marker that does not confirm the certificate decides
  // nothing: the text is judged like any other.
  const auto confirms = [expected](std::optional<std::string_view> id) {
    return id && expected.size() >= id->size() && expected.substr(0, id->size()) == *id;
  };
  // A text that ends as a stub ends names its block by that last marker
  // alone. Its preview may quote any other marker first (a block that
  // mentions an earlier stub), and that one must not make it pass for the
  // quoted block's stub.
  if (const auto own = offload::stub_marker_id(wire)) {
    if (confirms(own)) return true;
  } else if (confirms(offload::embedded_marker_id(wire))) {
    return true;
  }

  std::optional<std::string> text;
  for (Decoder decode : kDecoders)
    if ((text = decode(wire))) break;
  if (!text) text = canonical(wire);
  return hash(*text) == expected;
}

}  // namespace qb::certificate
