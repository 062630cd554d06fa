/*
 * Works out which of four request formats a JSON request body follows and gives, for that format,
 * four things: the name of the resolver tool, the latest non-blank user text, the ids of calls
 * made to the resolver, and an in-place visit of each tool output. pick_shaper chooses the shaper
 * from the body's members. The rewriter then asks it for the resolver, the exempt ids and the
 * query, and finally calls rewrite_tool_outputs. That call hands each output's text, with the
 * count of model turns after it, to a callback, and puts any string the callback returns in the
 * output's place. Counting turns, detecting blank text and visiting an output are shared by all
 * formats.
 */
#include "rewrite/shape.h"

#include <limits>
#include <utility>

#include "platform/unicode.h"

namespace qb::shape {

namespace {

using json::Value;

// A null pointer or a non-string value is simply unequal, so callers can pass the result of find
// straight in.
bool equals(const Value* v, std::string_view text) {
  return v != nullptr && v->is_string() && v->text() == text;
}

bool has_member(const Value& v, std::string_view key) { return v.find(key) != nullptr; }

const Value::Array* array_member(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  return m != nullptr && m->is_array() ? &m->items() : nullptr;
}

Value::Array* array_member(Value& v, std::string_view key) {
  Value* m = v.find(key);
  return m != nullptr && m->is_array() ? &m->items() : nullptr;
}

// Stays at the maximum instead of wrapping to zero, which would make a very old output look like
// the most recent one.
std::uint32_t saturating_inc(std::uint32_t n) {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

// Joins pieces with one space; an empty piece still takes its place.
class Joiner {
 public:
  // The separator goes before every piece but the first, whether or not earlier pieces were empty.
  // Example: adding "a", "" and "b" gives "a  b", with two spaces.
  void add(std::string_view piece) {
    if (any_) out_.push_back(' ');
    out_.append(piece);
    any_ = true;
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  bool any_ = false;
};

// The "text" strings of every element that has one, whatever its type.
std::string any_text(const Value::Array& content) {
  // Does not look at the element's "type", so Bedrock elements that carry only a "text" member are
  // joined too.
  Joiner j;
  for (const Value& block : content) {
    const Value* t = block.find("text");
    if (t != nullptr && t->is_string()) j.add(t->text());
  }
  return j.take();
}

// Scans a list from its end for the first user element whose text (built by
// `text_of`, which answers nothing to pass the element over) is not blank.
template <class TextOf>
std::optional<std::string> latest_user_text(const Value& request, std::string_view list,
                                            TextOf text_of) {
  const Value::Array* items = array_member(request, list);
  if (items == nullptr) return std::nullopt;
  for (auto it = items->rbegin(); it != items->rend(); ++it) {
    // The role must be exactly "user". A user element whose text is blank, or for which text_of
    // answers nothing, is passed over, and the scan goes on to earlier elements.
    if (!equals(it->find("role"), "user")) continue;
    std::optional<std::string> text = text_of(*it);
    if (text && !is_blank(*text)) return text;
  }
  return std::nullopt;
}

// The resolver rule over a tools list; `spec_of` gives the object that holds
// a tool's "name" and "description", or nullptr to pass the tool over.
template <class SpecOf>
std::optional<std::string> resolver_in(const Value* tools, SpecOf spec_of) {
  if (tools == nullptr || !tools->is_array()) return std::nullopt;
  for (const Value& tool : tools->items()) {
    const Value* spec = spec_of(tool);
    if (spec == nullptr) continue;
    const Value* name = spec->find("name");
    if (name == nullptr || !name->is_string()) continue;
    // Lowercases ASCII letters only; other bytes stay as they are. The name is returned as
    // written: "Quillbrook_Resolve" matches and comes back with its capitals.
    std::string lowered(name->text());
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // A name holding "resolve" but not "quillbrook" also qualifies when its description contains
    // "qbload", matched case-sensitively. The first tool that qualifies wins.
    if (lowered.find("resolve") == std::string::npos) continue;
    if (lowered.find("quillbrook") != std::string::npos) return name->text();
    const Value* description = spec->find("description");
    if (description != nullptr && description->is_string() &&
        description->text().find("qbload") != std::string::npos) {
      return name->text();
    }
  }
  return std::nullopt;
}

void add_id(ExemptSet& set, const Value* id) {
  // Ids that are missing or not strings are ignored; a repeated id is stored once.
  if (id != nullptr && id->is_string()) set.emplace(id->text());
}

bool is_exempt(const ExemptSet& exempt, const Value* id) {
  // An output whose id is missing or not a string is never exempt.
  return id != nullptr && id->is_string() && exempt.find(std::string_view(id->text())) != exempt.end();
}

bool is_text_block(const Value& v) {
  const Value* type = v.find("type");
  if (type == nullptr || !type->is_string()) return false;
  const std::string& t = type->text();
  // Only these three type strings count, so a block without a "type" is not a text block.
  return t == "text" || t == "input_text" || t == "output_text";
}

// Visits one tool output held in `holder[output_key]`. A string is handed
// over as it is and any other value as its compact JSON text, except an
// array holding anything but text blocks: an image or document block would
// come back flattened into a string and be lost to the model, so such an
// output is left alone.
void visit_output(Value& holder, std::string_view output_key, const ExemptSet& exempt,
                  std::string_view id_key, std::uint32_t turns, const OutputCallback& callback,
                  std::string& scratch) {
  // The exemption check comes first, so an exempt output is neither serialised nor handed to the
  // callback.
  if (is_exempt(exempt, holder.find(id_key))) return;
  Value* output = holder.find(output_key);
  if (output == nullptr) return;
  std::string_view text;
  if (output->is_string()) {
    text = output->text();
  } else {
    // An empty array passes this loop and is handed over as "[]". An object or number is handed
    // over as its JSON text.
    if (output->is_array()) {
      for (const Value& block : output->items()) {
        if (!is_text_block(block)) return;
      }
    }
    // The scratch buffer is reused for every output of one request. The view handed to the
    // callback points into it, so it is valid only until the callback returns.
    scratch.clear();
    json::write(*output, scratch);
    text = scratch;
  }
  std::optional<std::string> replacement = callback(text, turns);
  // The replacement is always a plain string, even when the output was an array or object before.
  if (replacement) *output = Value::string(std::move(*replacement));
}

}  // namespace

ExemptSet make_exempt_set() {
  // One seed per process, drawn on the first call and shared by every exempt set made here; a
  // static local is initialised only once, even across threads.
  static const std::uint64_t seed = proxy::detail::random_seed();
  return ExemptSet(0, proxy::detail::SeededHash{seed});
}

bool is_blank(std::string_view text) {
  // Empty text counts as blank. A decode step that consumes no bytes ends the scan, and everything
  // read up to that point decides the answer.
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t len = 0;
    const char32_t c = unicode::decode(text, pos, len);
    if (len == 0) break;
    // An ill-formed sequence decodes as U+FFFD, which is not white space.
    if (!unicode::is_white_space(c)) return false;
    pos += len;
  }
  return true;
}

bool is_assistant(const Value& message) { return equals(message.find("role"), "assistant"); }

// counts[i] is the number of assistant messages after element i. Example: roles [user, assistant,
// user, assistant, user] give [2, 1, 1, 0, 0]. A non-array gives an empty vector; the rewriters
// check for an array first, so their indexing stays in range.
std::vector<std::uint32_t> turns_after(const Value& messages) {
  std::vector<std::uint32_t> counts;
  if (!messages.is_array()) return counts;
  const Value::Array& items = messages.items();
  counts.resize(items.size());
  std::uint32_t running = 0;
  for (std::size_t i = items.size(); i-- > 0;) {
    counts[i] = running;
    if (is_assistant(items[i])) running = saturating_inc(running);
  }
  return counts;
}

std::string user_text(const Value& content) {
  Joiner j;
  // Unlike any_text, this takes only blocks whose type is exactly "text".
  for (const Value& block : content.items()) {
    const Value* t = block.find("text");
    if (equals(block.find("type"), "text") && t != nullptr && t->is_string()) j.add(t->text());
  }
  return j.take();
}

std::optional<std::string> latest_message_query(const Value& request) {
  return latest_user_text(request, "messages", [](const Value& m) -> std::optional<std::string> {
    const Value* content = m.find("content");
    // Missing content, or content that is neither a string nor an array, yields an empty text,
    // which is blank and so passed over.
    if (content == nullptr) return std::string();
    if (content->is_string()) return content->text();
    if (content->is_array()) return user_text(*content);
    return std::string();
  });
}

std::optional<std::string> sense_resolver(const Value& value) {
  // In this format each tools element is itself the spec that holds the name and description.
  return resolver_in(value.find("tools"), [](const Value& tool) { return &tool; });
}

std::unique_ptr<RequestShaper> pick_shaper(const Value& request) {
  if (const Value::Array* messages = array_member(request, "messages")) {
    const bool tool_config = has_member(request, "toolConfig");
    // With no messages the contents cannot tell the formats apart, so only the toolConfig member
    // decides.
    if (messages->empty()) {
      if (tool_config) return std::make_unique<BedrockShaper>();
      return std::make_unique<AnthropicShaper>();
    }
    for (const Value& m : *messages) {
      // A message with role "tool" anywhere wins, even when toolConfig is present.
      if (equals(m.find("role"), "tool")) return std::make_unique<OpenAiShaper>();
    }
    if (tool_config) return std::make_unique<BedrockShaper>();
    // Without toolConfig, any toolResult or toolUse block in any message's content marks the body
    // as Bedrock.
    for (const Value& m : *messages) {
      const Value::Array* content = array_member(m, "content");
      if (content == nullptr) continue;
      for (const Value& block : *content) {
        if (has_member(block, "toolResult") || has_member(block, "toolUse")) {
          return std::make_unique<BedrockShaper>();
        }
      }
    }
    return std::make_unique<AnthropicShaper>();
  }
  if (array_member(request, "input") != nullptr) return std::make_unique<ResponsesShaper>();
  // Anything else gets the Anthropic shaper. Its rewrite finds no messages array and leaves the
  // body unchanged, and it adds no rows.
  return std::make_unique<AnthropicShaper>();
}

// --- Anthropic Messages ------------------------------------------------------

std::optional<std::string> AnthropicShaper::resolver(const Value& request) const {
  return sense_resolver(request);
}

std::optional<std::string> AnthropicShaper::latest_query(const Value& request) const {
  return latest_message_query(request);
}

ExemptSet AnthropicShaper::exempt_ids(const Value& request, std::string_view name) const {
  ExemptSet set = make_exempt_set();
  const Value::Array* messages = array_member(request, "messages");
  if (messages == nullptr) return set;
  // tool_use blocks are matched in messages of any role.
  for (const Value& m : *messages) {
    const Value::Array* content = array_member(m, "content");
    if (content == nullptr) continue;
    for (const Value& block : *content) {
      if (equals(block.find("type"), "tool_use") && equals(block.find("name"), name)) {
        add_id(set, block.find("id"));
      }
    }
  }
  return set;
}

void AnthropicShaper::rewrite_tool_outputs(Value& request, const ExemptSet& exempt,
                                           const OutputCallback& callback) const {
  Value* list = request.find("messages");
  if (list == nullptr || !list->is_array()) return;
  const std::vector<std::uint32_t> turns = turns_after(*list);
  std::string scratch;
  Value::Array& messages = list->items();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    Value::Array* content = array_member(messages[i], "content");
    if (content == nullptr) continue;
    for (Value& block : *content) {
      if (!equals(block.find("type"), "tool_result")) continue;
      // The output is the block's "content", either a string or an array of blocks; its call id
      // sits under tool_use_id.
      visit_output(block, "content", exempt, "tool_use_id", turns[i], callback, scratch);
    }
  }
}

// --- OpenAI chat completions ---------------------------------------------------

std::optional<std::string> OpenAiShaper::resolver(const Value& request) const {
  return resolver_in(request.find("tools"), [](const Value& tool) { return tool.find("function"); });
}

std::optional<std::string> OpenAiShaper::latest_query(const Value& request) const {
  return latest_message_query(request);
}

ExemptSet OpenAiShaper::exempt_ids(const Value& request, std::string_view name) const {
  ExemptSet set = make_exempt_set();
  const Value::Array* messages = array_member(request, "messages");
  if (messages == nullptr) return set;
  for (const Value& m : *messages) {
    // Only tool calls made in assistant messages are looked at.
    if (!is_assistant(m)) continue;
    const Value::Array* calls = array_member(m, "tool_calls");
    if (calls == nullptr) continue;
    for (const Value& call : *calls) {
      const Value* function = call.find("function");
      if (function != nullptr && equals(function->find("name"), name)) add_id(set, call.find("id"));
    }
  }
  return set;
}

void OpenAiShaper::rewrite_tool_outputs(Value& request, const ExemptSet& exempt,
                                        const OutputCallback& callback) const {
  Value* list = request.find("messages");
  if (list == nullptr || !list->is_array()) return;
  const std::vector<std::uint32_t> turns = turns_after(*list);
  std::string scratch;
  Value::Array& messages = list->items();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // In this format each message with role "tool" holds one output directly in its content.
    if (!equals(messages[i].find("role"), "tool")) continue;
    visit_output(messages[i], "content", exempt, "tool_call_id", turns[i], callback, scratch);
  }
}

// --- OpenAI Responses ----------------------------------------------------------

std::optional<std::string> ResponsesShaper::resolver(const Value& request) const {
  return resolver_in(request.find("tools"), [](const Value& tool) -> const Value* {
    return equals(tool.find("type"), "function") ? &tool : nullptr;
  });
}

std::optional<std::string> ResponsesShaper::latest_query(const Value& request) const {
  return latest_user_text(request, "input", [](const Value& item) -> std::optional<std::string> {
    const Value* content = item.find("content");
    if (content == nullptr) return std::string();
    if (content->is_string()) return content->text();
    if (content->is_array()) return any_text(content->items());
    return std::string();
  });
}

ExemptSet ResponsesShaper::exempt_ids(const Value& request, std::string_view name) const {
  ExemptSet set = make_exempt_set();
  const Value::Array* items = array_member(request, "input");
  if (items == nullptr) return set;
  for (const Value& item : *items) {
    if (equals(item.find("type"), "function_call") && equals(item.find("name"), name)) {
      add_id(set, item.find("call_id"));
    }
  }
  return set;
}

void ResponsesShaper::rewrite_tool_outputs(Value& request, const ExemptSet& exempt,
                                           const OutputCallback& callback) const {
  Value* list = request.find("input");
  if (list == nullptr || !list->is_array()) return;
  Value::Array& items = list->items();
  // A model turn here is a function call item or an assistant message; an
  // item that is both counts once.
  std::vector<std::uint32_t> turns(items.size());
  std::uint32_t running = 0;
  for (std::size_t i = items.size(); i-- > 0;) {
    turns[i] = running;
    // This counts items, not whole messages, so two function calls in a row add two turns.
    if (equals(items[i].find("type"), "function_call") || is_assistant(items[i])) {
      running = saturating_inc(running);
    }
  }
  std::string scratch;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Each function_call_output item holds its output under "output" and its id under "call_id".
    if (!equals(items[i].find("type"), "function_call_output")) continue;
    visit_output(items[i], "output", exempt, "call_id", turns[i], callback, scratch);
  }
}

// --- Bedrock Converse ------------------------------------------------------------

std::optional<std::string> BedrockShaper::resolver(const Value& request) const {
  const Value* config = request.find("toolConfig");
  if (config == nullptr) return std::nullopt;
  return resolver_in(config->find("tools"), [](const Value& tool) { return tool.find("toolSpec"); });
}

std::optional<std::string> BedrockShaper::latest_query(const Value& request) const {
  return latest_user_text(request, "messages", [](const Value& m) -> std::optional<std::string> {
    const Value::Array* content = array_member(m, "content");
    // A message without a content array is passed over. Text elements inside it are joined
    // whatever their other members.
    if (content == nullptr) return std::nullopt;
    return any_text(*content);
  });
}

ExemptSet BedrockShaper::exempt_ids(const Value& request, std::string_view name) const {
  ExemptSet set = make_exempt_set();
  const Value::Array* messages = array_member(request, "messages");
  if (messages == nullptr) return set;
  for (const Value& m : *messages) {
    const Value::Array* content = array_member(m, "content");
    if (content == nullptr) continue;
    for (const Value& block : *content) {
      const Value* use = block.find("toolUse");
      if (use != nullptr && equals(use->find("name"), name)) add_id(set, use->find("toolUseId"));
    }
  }
  return set;
}

void BedrockShaper::rewrite_tool_outputs(Value& request, const ExemptSet& exempt,
                                         const OutputCallback& callback) const {
  Value* list = request.find("messages");
  if (list == nullptr || !list->is_array()) return;
  const std::vector<std::uint32_t> turns = turns_after(*list);
  Value::Array& messages = list->items();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    Value::Array* content = array_member(messages[i], "content");
    if (content == nullptr) continue;
    for (Value& block : *content) {
      Value* result = block.find("toolResult");
      if (result == nullptr) continue;
      if (is_exempt(exempt, result->find("toolUseId"))) continue;
      // Only a single text element is an output; JSON, image or several
      // elements are left as they are.
      Value::Array* body = array_member(*result, "content");
      // An empty content list, or one with two or more elements, is left untouched.
      if (body == nullptr || body->size() != 1) continue;
      const Value* text = (*body)[0].find("text");
      if (text == nullptr || !text->is_string()) continue;
      std::optional<std::string> replacement = callback(text->text(), turns[i]);
      if (!replacement) continue;
      // The replacement rebuilds content as a single {"text": ...} element, dropping any other
      // members the old element had.
      Value element = Value::object();
      element.set("text", Value::string(std::move(*replacement)));
      Value::Array fresh;
      fresh.push_back(std::move(element));
      result->set("content", Value::array(std::move(fresh)));
    }
  }
}

}  // namespace qb::shape
