// qb_rewrite on arbitrary requests and on arbitrary tool outputs inside each
// of the four request shapes: always a reply with the request and its
// statistics, nothing but tool outputs changes, and a second rewrite in the
// same session gives the same request. The session keeps offloaded text in
// a host store, so the offload path is walked too.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/json.h"
#include "quillbrook.h"

namespace {

using qb::json::Value;

Value obj(std::initializer_list<std::pair<const char*, Value>> members) {
  Value v = Value::object();
  for (const auto& [k, m] : members) v.set(k, m);
  return v;
}
Value str(std::string s) { return Value::string(std::move(s)); }

// The output inside a request of the shape `which` picks, with the resolver
// tool declared so that offloading is on.
std::string framed(unsigned which, const std::string& output) {
  const Value resolver_tool = obj({{"name", str("quillbrook_resolve")}, {"description", str("<<qbload:")}});
  switch (which % 4) {
    case 0:
      return qb::json::to_string(obj(
          {{"model", str("claude-sonnet-4-5")},
           {"tools", Value::array({resolver_tool})},
           {"messages",
            Value::array({obj({{"role", str("assistant")},
                               {"content", Value::array({obj({{"type", str("tool_use")}, {"id", str("a")},
                                                              {"name", str("grep")}})})}}),
                          obj({{"role", str("user")},
                               {"content", Value::array({obj({{"type", str("tool_result")},
                                                              {"tool_use_id", str("a")},
                                                              {"content", str(output)}})})}})})}}));
    case 1:
      return qb::json::to_string(obj(
          {{"model", str("gpt-4o")},
           {"tools", Value::array({obj({{"type", str("function")}, {"function", resolver_tool}})})},
           {"messages", Value::array({obj({{"role", str("tool")}, {"tool_call_id", str("c")},
                                           {"content", str(output)}})})}}));
    case 2:
      return qb::json::to_string(obj(
          {{"tools", Value::array({obj({{"type", str("function")}, {"name", str("quillbrook_resolve")}})})},
           {"input", Value::array({obj({{"type", str("function_call_output")}, {"call_id", str("c")},
                                        {"output", str(output)}})})}}));
    default:
      return qb::json::to_string(obj(
          {{"toolConfig", obj({{"tools", Value::array({obj({{"toolSpec", resolver_tool}})})}})},
           {"messages",
            Value::array({obj({{"role", str("user")},
                               {"content", Value::array({obj(
                                               {{"toolResult",
                                                 obj({{"toolUseId", str("t")},
                                                      {"content", Value::array({obj({{"text", str(output)}})})}})}})})}})})}}));
  }
}

// The host's store of one input.
using Kept = std::map<std::string, std::string>;

extern "C" int host_put(void* user, const std::uint8_t* id, std::size_t id_len, const std::uint8_t* text,
                   std::size_t text_len) {
  (*static_cast<Kept*>(user))[std::string(reinterpret_cast<const char*>(id), id_len)] =
      std::string(reinterpret_cast<const char*>(text), text_len);
  return 1;
}

extern "C" const std::uint8_t* host_get(void* user, const std::uint8_t* id, std::size_t id_len,
                                   std::size_t* out_len) {
  const Kept& kept = *static_cast<Kept*>(user);
  const auto it = kept.find(std::string(reinterpret_cast<const char*>(id), id_len));
  if (it == kept.end()) return nullptr;
  *out_len = it->second.size();
  return reinterpret_cast<const std::uint8_t*>(it->second.data());
}

// The reply's request, checking the reply's form on the way.
std::string rewritten(Session* s, const std::string& request) {
  std::size_t len = 0;
  std::uint8_t* reply = qb_rewrite(s, reinterpret_cast<const std::uint8_t*>(request.data()), request.size(), &len);
  if (reply == nullptr) std::abort();
  auto answer = qb::json::parse(std::string_view(reinterpret_cast<const char*>(reply), len));
  qb_free(reply, len);
  if (!answer) std::abort();
  const Value* req = answer->find("request");
  if (req == nullptr) {
    // Only an error reply may lack it, and only for input that is not JSON.
    if (answer->find("kind") == nullptr || qb::json::is_valid(request)) std::abort();
    return {};
  }
  const Value* stats = answer->find("stats");
  if (stats == nullptr || stats->members().size() != 7) std::abort();
  return qb::json::to_string(*req);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Kept kept;
  Session* session = qb_session_new_with_store(nullptr, 0, &kept, host_put, host_get);
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 0x80) {
    // The bytes as a whole request, whatever they hold.
    const std::string first = rewritten(session, rest);
    if (rewritten(session, rest) != first) std::abort();
  } else if (qb::json::is_utf8(rest)) {
    const std::string request = framed(data[0], rest);
    const std::string first = rewritten(session, request);
    if (rewritten(session, request) != first) std::abort();
    // A request whose output was left alone comes back as it went in.
    if (rest.size() > 32 && first.find(qb::json::to_string(Value::string(rest))) != std::string::npos &&
        first != qb::json::to_string(*qb::json::parse(request)))
      std::abort();
  }
  qb_session_free(session);
  return 0;
}
