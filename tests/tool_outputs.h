// Tool outputs, and the requests that carry them, shared by tests of
// several modules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace qb::test {

// A JSON array of issues whose long free-text bodies no transform shrinks:
// the wire would save too little next to a stub.
inline std::string issues(int n) {
  static const char* const kSentences[] = {
      "Steps to reproduce: start the service with the default settings and send requests.",
      "The stack trace points at the worker pool; the same build worked last week.",
      "We saw this in staging twice today, and restarting helps for about an hour.",
      "Expected the command to finish within a second; it takes several minutes instead.",
      "The error only appears when the cache directory already exists on the host.",
      "Memory grows steadily until the container is killed by the supervisor.",
      "It does not happen with a single worker, so shared state is touched without a lock.",
  };
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    std::string body;
    for (int k = 0; k < 5; ++k) body.append(k ? " " : "").append(kSentences[(i * 3 + k * 5) % 7]);
    out.append(i ? ",\n" : "").append(R"({"number":)").append(std::to_string(1200 + i));
    out.append(R"(,"title":"Worker )").append(std::to_string(i % 9)).append(R"( stalls","state":")");
    out.append(i % 3 ? "open" : "closed").append(R"(","body":")").append(body).append("\"}");
  }
  out.append("]");
  return out;
}

// An Anthropic Messages request: a question, then one tool call and its
// result per output.
// With `resolver`, the request declares the tool that reads offloaded outputs
// back, which lets the rewriter offload.
inline std::string anthropic(const std::vector<std::string>& outputs,
                             std::string_view model = "claude-sonnet-4-5", bool resolver = false) {
  json::Value req = json::Value::object();
  req.set("model", json::Value::string(std::string(model)));
  req.set("max_tokens", json::Value::number(std::uint64_t{1024}));
  if (resolver) {
    json::Value tool = json::Value::object();
    tool.set("name", json::Value::string("quillbrook_resolve"));
    tool.set("description", json::Value::string("Reads an offloaded output back from its <<qbload:...>> marker."));
    req.set("tools", json::Value::array({std::move(tool)}));
  }
  json::Value messages = json::Value::array();
  json::Value ask = json::Value::object();
  ask.set("role", json::Value::string("user"));
  ask.set("content", json::Value::string("Which users are admins?"));
  messages.push(std::move(ask));
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const std::string id = "toolu_" + std::to_string(i);
    json::Value use = json::Value::object();
    use.set("type", json::Value::string("tool_use"));
    use.set("id", json::Value::string(id));
    use.set("name", json::Value::string("list_users"));
    use.set("input", json::Value::object());
    json::Value call = json::Value::object();
    call.set("role", json::Value::string("assistant"));
    call.set("content", json::Value::array({std::move(use)}));
    messages.push(std::move(call));
    json::Value result = json::Value::object();
    result.set("type", json::Value::string("tool_result"));
    result.set("tool_use_id", json::Value::string(id));
    result.set("content", json::Value::string(outputs[i]));
    json::Value answer = json::Value::object();
    answer.set("role", json::Value::string("user"));
    answer.set("content", json::Value::array({std::move(result)}));
    messages.push(std::move(answer));
  }
  req.set("messages", std::move(messages));
  return json::to_string(req);
}

}  // namespace qb::test
