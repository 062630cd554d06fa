// Certificates: the BLAKE3 hash of a text's canonical form, and the verifier
// that checks a compressed text against one.
#pragma once

#include <string>
#include <string_view>

namespace qb::certificate {

// BLAKE3 of the bytes, 64 lowercase hexadecimal characters.
std::string hash(std::string_view bytes);
// The canonical JSON text when the whole text is one JSON value; otherwise
// the text unchanged.
std::string canonical(std::string_view text);
// hash(canonical(text)).
std::string certify(std::string_view text);
// True when `wire` stands for content whose certificate is `hash`: by the id
// of its first offload marker, or of the marker that ends it as one ends a
// stub, when `hash` begins with that id; else by what the first accepting
// decoder gives, else by its own canonical form.
bool verify(std::string_view wire, std::string_view hash);

}  // namespace qb::certificate
