// Peak memory of one host call, for `/usr/bin/time -v`: the program makes
// one call into the shared library as a host would, so the resident peak it
// reports is the library's on that input plus the request text itself.
//
//   qb_peak records BYTES FILE     writes an array of flat records of about BYTES
//   qb_peak wide COUNT BYTES FILE  writes a qb_compress request: a build log of
//                                  about BYTES as its block, beside an array of
//                                  COUNT numbers that the call must skip
//   qb_peak compress FILE          qb_compress with FILE as the block
//   qb_peak request FILE           qb_compress with FILE as the whole request
//   qb_peak rewrite FILE           qb_rewrite of FILE in a new session
//
// The file is read and turned into the request before the call, and the file
// buffer is released first, so only the request text stands beside the call.
// Prints the input size, the reply size and the wall time of the call.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quillbrook.h"

namespace {

int usage() {
  std::fputs(
      "usage: qb_peak records BYTES FILE | wide COUNT BYTES FILE |\n"
      "               compress FILE | request FILE | rewrite FILE\n",
      stderr);
  return 2;
}

bool read_file(const char* path, std::string& out) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  char buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

bool write_file(const char* path, const std::string& text) {
  std::FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

// The same records as the host benchmark's flat records: an API listing.
std::string records(std::size_t bytes) {
  std::string out = "[";
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += ',';
    out += "{\"id\":";
    out += std::to_string(1000 + i);
    out += ",\"name\":\"service-";
    out += std::to_string(i % 97);
    out += "\",\"status\":\"";
    out += i % 3 == 0 ? "running" : "stopped";
    out += "\",\"cpu\":";
    out += std::to_string(i % 100);
    out += '.';
    out += std::to_string(i % 7);
    out += ",\"region\":\"eu-west-";
    out += std::to_string(i % 3);
    out += "\"}";
  }
  out += ']';
  return out;
}

// Build-log lines: text that no encoder shrinks, so the call offloads it.
// Written already escaped for a JSON string literal (each line ends in \n).
std::string escaped_log(std::size_t bytes) {
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    out += "2024-05-01T12:";
    out += std::to_string(10 + i % 50);
    out += ":00Z INFO compiling module_";
    out += std::to_string(i % 211);
    out += " (";
    out += std::to_string(i * 37 % 9973);
    out += " lines) with optimisations enabled\\n";
  }
  return out;
}

std::string wide_request(std::size_t count, std::size_t bytes) {
  std::string out = "{\"block\":\"";
  out += escaped_log(bytes);
  out += "\",\"padding\":[";
  out.reserve(out.size() + 2 * count + 2);
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "0" : ",0";
  out += "]}";
  return out;
}

// The length of one byte written in a JSON string literal.
std::size_t escaped_length(unsigned char c) {
  if (c == '"' || c == '\\' || c == '\n') return 2;
  return c < 0x20 ? 6 : 1;
}

// {"block": <text as a JSON string>}, built in a buffer of its exact size so
// that the driver's own share of the peak is the request and nothing more.
std::string block_request(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t size = 13;
  for (const char ch : text) size += escaped_length(static_cast<unsigned char>(ch));
  std::string out;
  out.reserve(size);
  out += "{\"block\":\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20) {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(esc, 6);
    } else {
      out += ch;
    }
  }
  out += "\"}";
  return out;
}

std::size_t parse_size(const char* s) { return static_cast<std::size_t>(std::strtoull(s, nullptr, 10)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  if (mode == "records" && argc == 4) return write_file(argv[3], records(parse_size(argv[2]))) ? 0 : 1;
  if (mode == "wide" && argc == 5)
    return write_file(argv[4], wide_request(parse_size(argv[2]), parse_size(argv[3]))) ? 0 : 1;
  if (argc != 3 || (mode != "compress" && mode != "request" && mode != "rewrite")) return usage();

  std::string request;
  {
    std::string file;
    if (!read_file(argv[2], file)) {
      std::perror(argv[2]);
      return 1;
    }
    request = mode == "compress" ? block_request(file) : std::move(file);
  }
  const auto* in = reinterpret_cast<const std::uint8_t*>(request.data());
  const auto start = std::chrono::steady_clock::now();
  std::size_t out_len = 0;
  std::uint8_t* out = nullptr;
  if (mode == "rewrite") {
    Session* session = qb_session_new(nullptr, 0);
    out = qb_rewrite(session, in, request.size(), &out_len);
    qb_session_free(session);
  } else {
    out = qb_compress(in, request.size(), &out_len);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("request %zu bytes, reply %zu bytes, %.3f s\n", request.size(), out_len, took.count());
  if (out_len > 0 && out != nullptr) {
    const std::size_t shown = out_len < 200 ? out_len : 200;
    std::printf("%.*s%s\n", static_cast<int>(shown), reinterpret_cast<const char*>(out), shown < out_len ? "..." : "");
  }
  qb_free(out, out_len);
  return 0;
}
