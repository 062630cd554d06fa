// Request shapes: where the tool outputs of a model request lie in each of
// the four request layouts the proxy forwards (Anthropic Messages, OpenAI
// chat completions, OpenAI Responses, Bedrock Converse), which declared tool
// is the resolver that reads offloaded outputs back, which calls invoked it,
// and how a replacement is written back. The rewriter sees a request only
// through `RequestShaper`. Nothing here fails: a member that is missing or of
// an unexpected type means nothing is found there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/json.h"
#include "rewrite/memory.h"

namespace qb::shape {

// Ids of the tool calls that invoked the resolver tool. Ids come from the
// request, so the set is seeded per process; only membership is used.
using ExemptSet = std::unordered_set<std::string, proxy::detail::SeededHash, proxy::detail::KeyEq>;
ExemptSet make_exempt_set();

// The rewriter's decision for one output: given its text and the number of
// assistant turns after it, the replacement or nothing.
using OutputCallback =
    std::function<std::optional<std::string>(std::string_view text, std::uint32_t turns_after)>;

class RequestShaper {
 public:
  // The resolver tool's name as the request declares it.
  virtual std::optional<std::string> resolver(const json::Value& request) const = 0;
  // The latest user text that is not blank.
  virtual std::optional<std::string> latest_query(const json::Value& request) const = 0;
  // Ids of the calls that invoked the tool `name`.
  virtual ExemptSet exempt_ids(const json::Value& request, std::string_view name) const = 0;
  // Visits every tool output in document order, skipping exempt ones, and
  // writes back what the callback returns.
  virtual void rewrite_tool_outputs(json::Value& request, const ExemptSet& exempt,
                                    const OutputCallback& callback) const = 0;
  virtual ~RequestShaper() = default;
};

class AnthropicShaper final : public RequestShaper {
 public:
  std::optional<std::string> resolver(const json::Value& request) const override;
  std::optional<std::string> latest_query(const json::Value& request) const override;
  ExemptSet exempt_ids(const json::Value& request, std::string_view name) const override;
  void rewrite_tool_outputs(json::Value& request, const ExemptSet& exempt,
                            const OutputCallback& callback) const override;
};

class OpenAiShaper final : public RequestShaper {
 public:
  std::optional<std::string> resolver(const json::Value& request) const override;
  std::optional<std::string> latest_query(const json::Value& request) const override;
  ExemptSet exempt_ids(const json::Value& request, std::string_view name) const override;
  void rewrite_tool_outputs(json::Value& request, const ExemptSet& exempt,
                            const OutputCallback& callback) const override;
};

class ResponsesShaper final : public RequestShaper {
 public:
  std::optional<std::string> resolver(const json::Value& request) const override;
  std::optional<std::string> latest_query(const json::Value& request) const override;
  ExemptSet exempt_ids(const json::Value& request, std::string_view name) const override;
  void rewrite_tool_outputs(json::Value& request, const ExemptSet& exempt,
                            const OutputCallback& callback) const override;
};

class BedrockShaper final : public RequestShaper {
 public:
  std::optional<std::string> resolver(const json::Value& request) const override;
  std::optional<std::string> latest_query(const json::Value& request) const override;
  ExemptSet exempt_ids(const json::Value& request, std::string_view name) const override;
  void rewrite_tool_outputs(json::Value& request, const ExemptSet& exempt,
                            const OutputCallback& callback) const override;
};

// The shaper for the request's layout; any value, even one that is no
// object, gets one (Anthropic's, which then finds nothing to visit).
std::unique_ptr<RequestShaper> pick_shaper(const json::Value& request);

// The resolver rule over the "tools" member of `value`, each tool giving its
// own "name" and "description": the first tool whose name, ASCII-lowered,
// contains "resolve" and either "quillbrook" or whose description contains
// "qbload". The name comes back as written.
std::optional<std::string> sense_resolver(const json::Value& value);

// The latest query of a request with a "messages" list (Anthropic, OpenAI
// chat).
std::optional<std::string> latest_message_query(const json::Value& request);
// The "text" strings of the "text" blocks of a content array, joined with
// one space.
std::string user_text(const json::Value& content);
// For each message, how many assistant messages come after it.
std::vector<std::uint32_t> turns_after(const json::Value& messages);
// The message's "role" is the string "assistant".
bool is_assistant(const json::Value& message);

// Empty or only Unicode white space.
bool is_blank(std::string_view text);

}  // namespace qb::shape
