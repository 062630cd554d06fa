/*
 * Tests the request shapers for four layouts: Anthropic, OpenAI chat, Responses and Bedrock.
 * pick_shaper inspects a parsed request and returns the matching shaper. Each shaper finds the
 * resolver tool in its layout's tools list, collects the ids of calls to a named tool, and passes
 * every eligible tool output to a callback together with the count of later model turns. Answers
 * are written back as JSON strings, while exempt ids and outputs the callback declines stay as
 * they were. Free helpers for turn counting, the latest user query and text joining are also
 * checked.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "rewrite/shape.h"
#include "support.h"

namespace qb::shape {
namespace {

using test::parse_ok;

// Parses the request, runs pick_shaper and checks only the dynamic type of the shaper it returns.
template <class T>
bool picks(std::string_view request) {
  const json::Value v = parse_ok(request);
  const auto shaper = pick_shaper(v);
  return dynamic_cast<const T*>(shaper.get()) != nullptr;
}

TEST(PickShaper, RecognisesEachLayoutByTheFirstRuleThatApplies) {
  // A toolConfig key selects Bedrock even when its value is null and messages is empty.
  EXPECT_TRUE(picks<BedrockShaper>(R"({"messages":[],"toolConfig":null})"));
  // Without any distinguishing mark, Anthropic is the fallback.
  EXPECT_TRUE(picks<AnthropicShaper>(R"({"messages":[]})"));
  // The role test comes before toolConfig.
  EXPECT_TRUE(picks<OpenAiShaper>(R"({"messages":[{"role":"user"},{"role":"tool"}],"toolConfig":{}})"));
  EXPECT_TRUE(picks<BedrockShaper>(R"({"messages":[{"role":"user"}],"toolConfig":{}})"));
  // Without toolConfig, a toolUse key in a content element, even with a null value, selects
  // Bedrock.
  EXPECT_TRUE(picks<BedrockShaper>(
      R"({"messages":[{"role":"user","content":[{"text":"a"},{"toolUse":null}]}]})"));
  EXPECT_TRUE(picks<AnthropicShaper>(R"({"messages":[{"role":"user","content":"hi"}]})"));
  // messages that is not an array plus input as an array selects Responses; input as an object
  // does not, so Anthropic is picked.
  EXPECT_TRUE(picks<ResponsesShaper>(R"({"messages":"x","input":[]})"));
  EXPECT_TRUE(picks<AnthropicShaper>(R"({"messages":"x","input":{}})"));
  // Requests that are not objects fall back to Anthropic.
  EXPECT_TRUE(picks<AnthropicShaper>(R"([1,2,3])"));
  EXPECT_TRUE(picks<AnthropicShaper>(R"("just a string")"));
}

TEST(Resolver, FirstToolWhoseNameAndDescriptionMatchTheRule) {
  struct Case {
    const char* tools;
    std::optional<std::string> want;
  };
  // QuillBrook_RESOLVE matches with any description, while qbResolver and resolve_a match only
  // when the description contains lowercase qbload, and quillbrook_read fails even then. The first
  // matching tool wins. Non-string names or descriptions, and a tools value that is not an array,
  // give no match.
  const Case cases[] = {
      {R"([{"name":"qbResolver","description":"reads a qbload marker"}])", "qbResolver"},
      {R"([{"name":"qbResolver","description":"READS A QBLOAD MARKER"}])", std::nullopt},
      {R"([{"name":"QuillBrook_RESOLVE","description":"anything"}])", "QuillBrook_RESOLVE"},
      {R"([{"name":"quillbrook_read","description":"qbload"}])", std::nullopt},
      {R"([{"name":"resolve_a","description":"qbload"},{"name":"quillbrook_resolve"}])", "resolve_a"},
      {R"([{"name":7,"description":"qbload"},{"name":"resolve","description":["qbload"]}])",
       std::nullopt},
      {R"([])", std::nullopt},
      {R"({"name":"quillbrook_resolve"})", std::nullopt},
  };
  for (const Case& c : cases) {
    const json::Value tools = parse_ok(c.tools);
    json::Value request = json::Value::object();
    request.set("tools", tools);
    EXPECT_EQ(sense_resolver(request), c.want) << c.tools;
    // The Anthropic shaper's resolver agrees with sense_resolver on every case.
    EXPECT_EQ(AnthropicShaper().resolver(request), c.want) << c.tools;
  }
}

TEST(Resolver, EachShapeFindsItsToolsWhereItsLayoutPutsThem) {
  // OpenAI reads names under function, so the first tool's top-level name is ignored.
  const json::Value openai = parse_ok(
      R"({"tools":[{"type":"function","name":"quillbrook_resolve"},
                   {"type":"function","function":{"name":"quillbrook_resolve_x"}}]})");
  EXPECT_EQ(OpenAiShaper().resolver(openai), "quillbrook_resolve_x");

  // Responses considers only tools whose type is function.
  const json::Value responses = parse_ok(
      R"({"tools":[{"type":"web","name":"quillbrook_resolve"},
                   {"type":"function","name":"quillbrook_resolve_y"}]})");
  EXPECT_EQ(ResponsesShaper().resolver(responses), "quillbrook_resolve_y");

  // Bedrock reads toolConfig.tools[].toolSpec and ignores top-level tools and toolConfig entries
  // without toolSpec; here it matches "resolve" through the qbload in its description.
  const json::Value bedrock = parse_ok(
      R"({"tools":[{"name":"quillbrook_resolve"}],
          "toolConfig":{"tools":[{"name":"quillbrook_resolve"},
                                 {"toolSpec":{"name":"resolve","description":"<<qbload:id>>"}}]}})");
  EXPECT_EQ(BedrockShaper().resolver(bedrock), "resolve");
}

TEST(ExemptIds, CallsOfTheNamedToolInEachShape) {
  const json::Value anthropic = parse_ok(R"({"messages":[
      {"role":"assistant","content":[{"type":"tool_use","id":"a1","name":"qr"},
                                     {"type":"tool_use","id":"a2","name":"ls"},
                                     {"type":"tool_use","id":3,"name":"qr"}]},
      {"role":"user","content":[{"type":"tool_use","id":"a4","name":"qr"}]}]})");
  // Anthropic collects tool_use ids from messages of any role, a4 from the user included, and
  // skips the non-string id 3.
  EXPECT_EQ(AnthropicShaper().exempt_ids(anthropic, "qr"), (ExemptSet{"a1", "a4"}));

  const json::Value openai = parse_ok(R"({"messages":[
      {"role":"assistant","tool_calls":[{"id":"c1","function":{"name":"qr"}},
                                        {"id":"c2","function":{"name":"ls"}}]},
      {"role":"user","tool_calls":[{"id":"c3","function":{"name":"qr"}}]}]})");
  // OpenAI takes only assistant tool_calls, so c3 from a user message is left out.
  EXPECT_EQ(OpenAiShaper().exempt_ids(openai, "qr"), (ExemptSet{"c1"}));

  const json::Value responses = parse_ok(R"({"input":[
      {"type":"function_call","call_id":"r1","name":"qr"},
      {"type":"function_call","call_id":"r2","name":"ls"},
      {"type":"message","call_id":"r3","name":"qr"}]})");
  // Responses takes only function_call items, so r3, a message, is left out despite its name.
  EXPECT_EQ(ResponsesShaper().exempt_ids(responses, "qr"), (ExemptSet{"r1"}));

  const json::Value bedrock = parse_ok(R"({"messages":[
      {"role":"assistant","content":[{"toolUse":{"toolUseId":"b1","name":"qr"}},
                                     {"toolUse":{"toolUseId":"b2","name":"ls"}}]}]})");
  EXPECT_EQ(BedrockShaper().exempt_ids(bedrock, "qr"), (ExemptSet{"b1"}));
}

// Records what the callback saw and answers a fixed replacement for every
// output whose text is listed.
struct Recorder {
  // Each (text, turns) pair in the order the callback received them.
  std::vector<std::pair<std::string, std::uint32_t>> seen;
  // The first entry whose text equals the output supplies the answer; no match means no
  // replacement.
  std::vector<std::pair<std::string, std::string>> replace;

  // The lambda captures this, so the Recorder must outlive every use of the returned callback.
  OutputCallback callback() {
    return [this](std::string_view text, std::uint32_t turns) -> std::optional<std::string> {
      seen.emplace_back(std::string(text), turns);
      for (const auto& [from, to] : replace) {
        if (from == text) return to;
      }
      return std::nullopt;
    };
  }
};

using Seen = std::vector<std::pair<std::string, std::uint32_t>>;

TEST(AnthropicShape, VisitsToolResultsOfEveryJsonTypeInDocumentOrder) {
  json::Value request = parse_ok(R"({"model":"m","tools":[],"messages":[
      {"role":"user","content":"list things"},
      {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"ls"},
                                     {"type":"tool_use","id":"t2","name":"qr"}]},
      {"role":"user","content":[
        {"type":"tool_result","tool_use_id":"t1","content":"plain"},
        {"type":"tool_result","tool_use_id":"t2","content":"exempt"},
        {"type":"tool_result","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]},
        {"type":"tool_result","tool_use_id":"t4","content":null},
        {"type":"tool_result","tool_use_id":"t5"},
        {"type":"tool_result","tool_use_id":7,"content":1.50},
        {"type":"tool_result","content":{"k":[true,false]}},
        {"type":"tool_result","content":[{"type":"text","text":"see"},
                                         {"type":"image","source":{"data":"AAAA"}}]},
        {"type":"text","text":"not a tool result"}]},
      {"role":"assistant","content":"ok"},
      {"role":"user","content":[{"type":"tool_result","content":""}]},
      {"role":"assistant","content":"done"}]})");
  // t2 is exempt, so its "exempt" output never reaches the callback.
  ExemptSet exempt{"t2"};
  Recorder rec;
  // Non-string content is offered as its JSON text: null as "null", the number as "1.50", arrays
  // and objects serialised.
  rec.replace = {{"plain", "P"}, {R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])", "AB"},
                 {"null", "N"}, {"1.50", "num"}};
  AnthropicShaper().rewrite_tool_outputs(request, exempt, rec.callback());
  // The missing content (t5) and the result that holds an image are never offered. Turns count the
  // assistant messages after the output's message: "ok" and "done" give 2 for the first batch,
  // only "done" gives 1 for the last.
  EXPECT_EQ(rec.seen, (Seen{{"plain", 2},
                            {R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])", 2},
                            {"null", 2},
                            {"1.50", 2},
                            {R"({"k":[true,false]})", 2},
                            {"", 1}}));
  // Replacements become strings; everything else, the image-bearing result
  // included, stays exactly as it was.
  EXPECT_EQ(json::to_string(request), json::to_string(parse_ok(R"({"model":"m","tools":[],"messages":[
      {"role":"user","content":"list things"},
      {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"ls"},
                                     {"type":"tool_use","id":"t2","name":"qr"}]},
      {"role":"user","content":[
        {"type":"tool_result","tool_use_id":"t1","content":"P"},
        {"type":"tool_result","tool_use_id":"t2","content":"exempt"},
        {"type":"tool_result","content":"AB"},
        {"type":"tool_result","tool_use_id":"t4","content":"N"},
        {"type":"tool_result","tool_use_id":"t5"},
        {"type":"tool_result","tool_use_id":7,"content":"num"},
        {"type":"tool_result","content":{"k":[true,false]}},
        {"type":"tool_result","content":[{"type":"text","text":"see"},
                                         {"type":"image","source":{"data":"AAAA"}}]},
        {"type":"text","text":"not a tool result"}]},
      {"role":"assistant","content":"ok"},
      {"role":"user","content":[{"type":"tool_result","content":""}]},
      {"role":"assistant","content":"done"}]})")));
}

TEST(OpenAiShape, ToolMessagesWithSeveralCallsPerTurn) {
  json::Value request = parse_ok(R"({"model":"gpt","messages":[
      {"role":"system","content":"be brief"},
      {"role":"user","content":"go"},
      {"role":"assistant","content":null,"tool_calls":[
        {"id":"c1","type":"function","function":{"name":"ls","arguments":"{}"}},
        {"id":"c2","type":"function","function":{"name":"cat","arguments":"{}"}}]},
      {"role":"tool","tool_call_id":"c1","content":"one"},
      {"role":"tool","tool_call_id":"c2","content":[{"type":"text","text":"two"}]},
      {"role":"tool","tool_call_id":"c3","content":[{"type":"image_url","image_url":{"url":"x"}}]},
      {"role":"assistant","content":"fine"}]})");
  Recorder rec;
  // The text array is offered as its JSON serialisation and replaced as a whole.
  rec.replace = {{"one", "1"}, {R"([{"type":"text","text":"two"}])", "2"}};
  OpenAiShaper().rewrite_tool_outputs(request, ExemptSet{}, rec.callback());
  // Only role "tool" messages are visited, the image_url-only content is skipped, and the one
  // assistant message after them gives 1 turn.
  EXPECT_EQ(rec.seen, (Seen{{"one", 1}, {R"([{"type":"text","text":"two"}])", 1}}));
  const json::Value::Array& m = request.find("messages")->items();
  EXPECT_EQ(m[3].find("content")->text(), "1");
  EXPECT_EQ(m[4].find("content")->text(), "2");
  // The skipped image content remains an array.
  EXPECT_TRUE(m[5].find("content")->is_array());
}

TEST(ResponsesShape, FunctionCallOutputsCountFunctionCallsAsTurns) {
  json::Value request = parse_ok(R"({"model":"gpt","input":[
      {"role":"user","content":"find"},
      {"type":"function_call","call_id":"f1","name":"grep","arguments":"{}"},
      {"type":"function_call_output","call_id":"f1","output":"hits"},
      {"type":"function_call","call_id":"f2","name":"qr","arguments":"{}"},
      {"type":"function_call_output","call_id":"f2","output":"resolved"},
      {"type":"function_call_output","call_id":"f3","output":[{"type":"input_text","text":"t"}]},
      {"type":"message","role":"assistant","content":[{"type":"output_text","text":"x"}]}]})");
  Recorder rec;
  rec.replace = {{"hits", "H"}};
  // f2 is exempt; the function_call f2 and the closing message both follow f1's output, so "hits"
  // sees 2 turns while f3's array output sees 1.
  ResponsesShaper().rewrite_tool_outputs(request, ExemptSet{"f2"}, rec.callback());
  EXPECT_EQ(rec.seen, (Seen{{"hits", 2}, {R"([{"type":"input_text","text":"t"}])", 1}}));
  EXPECT_EQ(request.find("input")->items()[2].find("output")->text(), "H");
  // The exempt output keeps its original text.
  EXPECT_EQ(request.find("input")->items()[4].find("output")->text(), "resolved");
}

TEST(BedrockShape, OnlyASingleTextElementIsAnOutput) {
  json::Value request = parse_ok(R"({"toolConfig":{"tools":[]},"messages":[
      {"role":"user","content":[{"text":"go"}]},
      {"role":"assistant","content":[{"toolUse":{"toolUseId":"u1","name":"ls","input":{}}}]},
      {"role":"user","content":[
        {"toolResult":{"toolUseId":"u1","content":[{"text":"listing","extra":1}],"status":"success"}},
        {"toolResult":{"toolUseId":"u2","content":[{"text":"a"},{"text":"b"}]}},
        {"toolResult":{"toolUseId":"u3","content":[{"json":{"a":1}}]}},
        {"toolResult":{"toolUseId":"u4","content":[{"image":{"format":"png"}}]}},
        {"toolResult":{"toolUseId":"u5","content":[]}},
        {"toolResult":{"toolUseId":"u6","content":"str"}},
        {"toolResult":{"toolUseId":"u7","content":[{"text":"exempt"}]}}]},
      {"role":"assistant","content":[{"text":"ok"}]}]})");
  Recorder rec;
  rec.replace = {{"listing", "L"}};
  // Results with two text elements, a json or image element, an empty list, string content or an
  // exempt id are all passed over.
  BedrockShaper().rewrite_tool_outputs(request, ExemptSet{"u7"}, rec.callback());
  EXPECT_EQ(rec.seen, (Seen{{"listing", 1}}));
  // The rewrite replaces the whole element with {"text":"L"}, so the "extra" key disappears while
  // status is kept.
  const json::Value& first = request.find("messages")->items()[2].find("content")->items()[0];
  EXPECT_EQ(json::to_string(first),
            R"({"toolResult":{"toolUseId":"u1","content":[{"text":"L"}],"status":"success"}})");
}

TEST(RewriteToolOutputs, NoAnswerLeavesEveryShapeUnchanged) {
  // One request for each shape plus malformed ones: messages that is not a list, and a null
  // request.
  const char* requests[] = {
      R"({"messages":[{"role":"user","content":[{"type":"tool_result","content":{"a":[1,2.0e3]}}]}]})",
      R"({"messages":[{"role":"tool","content":[{"type":"text","text":"x"}]}]})",
      R"({"input":[{"type":"function_call_output","output":17}]})",
      R"({"messages":[{"content":[{"toolResult":{"content":[{"text":"x"}]}}]}]})",
      R"({"messages":{"not":"a list"}})",
      R"(null)"};
  for (const char* text : requests) {
    json::Value request = parse_ok(text);
    const std::string before = json::to_string(request);
    Recorder rec;
    // The shaper comes from pick_shaper, and the Recorder answers nothing, so serialisations taken
    // before and after must be equal.
    pick_shaper(request)->rewrite_tool_outputs(request, ExemptSet{}, rec.callback());
    EXPECT_EQ(json::to_string(request), before);
  }
}

TEST(TurnsAfter, CountsLaterAssistantMessages) {
  // Each element gets the number of later elements whose role is "assistant": [u,a,u,a,u] gives
  // 2,1,1,0,0, and an assistant message does not count itself.
  EXPECT_EQ(turns_after(parse_ok(R"([{"role":"user"},{"role":"assistant"},{"role":"user"},
                                     {"role":"assistant"},{"role":"user"}])")),
            (std::vector<std::uint32_t>{2, 1, 1, 0, 0}));
  // A trailing assistant raises the count for earlier elements, so index 2 gets 2.
  EXPECT_EQ(turns_after(parse_ok(R"([{"role":"user"},{"role":"assistant"},{"role":"user"},
                                     {"role":"assistant"},{"role":"user"},{"role":"assistant"}])"))[2],
            2u);
  // role must be a string equal to "assistant" exactly; a list, a different case or no role counts
  // nothing.
  EXPECT_EQ(turns_after(parse_ok(R"([{"role":["assistant"]},{"role":"Assistant"},{}])")),
            (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_TRUE(turns_after(parse_ok("[]")).empty());
}

TEST(TurnsAfter, ResponsesItemsCountEachModelTurnOnce) {
  json::Value request = parse_ok(R"({"input":[
      {"role":"user","content":"q"},
      {"type":"function_call","role":"assistant","call_id":"a"},
      {"type":"function_call_output","call_id":"a","output":"o"},
      {"type":"message","role":"assistant","content":"x"}]})");
  Recorder rec;
  ResponsesShaper().rewrite_tool_outputs(request, ExemptSet{}, rec.callback());
  // Only the assistant message follows the output, so it sees 1 turn.
  EXPECT_EQ(rec.seen, (Seen{{"o", 1}}));
}

TEST(LatestQuery, MessagesLayouts) {
  struct Case {
    const char* messages;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      // A last user message of tool results only says nothing.
      {R"([{"role":"user","content":"what broke?"},{"role":"assistant","content":"x"},
           {"role":"user","content":[{"type":"tool_result","content":"log"}]}])",
       "what broke?"},
      {R"([{"role":"user","content":[{"type":"image","source":{}},{"type":"text","text":"this"}]}])",
       "this"},
      {R"([{"role":"user","content":"earlier"},{"role":"user","content":"   "}])", "earlier"},
      {R"([{"role":"user","content":"\u3000 \n"}])", std::nullopt},
      {R"([{"role":"user","content":"  keep spaces \n"}])", "  keep spaces \n"},
      {R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":""},
                                     {"type":"text","text":"b"},{"type":"text","text":5}]}])",
       "a  b"},
      {R"([{"role":"user","content":"u"},{"role":"assistant","content":"A"},
           {"role":"tool","content":"T"},{"role":"system","content":"S"}])",
       "u"},
      {R"([{"role":"user","content":{"text":"obj"}}])", std::nullopt},
  };
  for (const Case& c : cases) {
    json::Value request = json::Value::object();
    request.set("messages", parse_ok(c.messages));
    EXPECT_EQ(latest_message_query(request), c.want) << c.messages;
  }
  // messages that is not an array gives no query.
  EXPECT_EQ(latest_message_query(parse_ok(R"({"messages":"hi"})")), std::nullopt);
}

TEST(LatestQuery, ResponsesAndBedrock) {
  // The block type is not checked here, so the input_image block's text joins as "x y"; the last
  // message has no text, so the earlier one is used.
  EXPECT_EQ(ResponsesShaper().latest_query(parse_ok(R"({"input":[
      {"role":"user","content":[{"type":"input_text","text":"x"},{"type":"input_image","text":"y"}]},
      {"role":"user","content":[{"type":"input_image"}]}]})")),
            "x y");
  // Bedrock joins the text elements and skips the image, and the later user message with string
  // content is passed over.
  EXPECT_EQ(BedrockShaper().latest_query(parse_ok(R"({"messages":[
      {"role":"user","content":[{"text":"first"},{"image":{}},{"text":"second"}]},
      {"role":"user","content":"plain strings are passed over"}]})")),
            "first second");
}

TEST(UserText, JoinsTextBlocksOnly) {
  // Only blocks typed "text" with a string text count, joined by single spaces, so "a" and "" give
  // "a ".
  EXPECT_EQ(user_text(parse_ok(R"([{"type":"text","text":"a"},{"type":"text","text":""}])")), "a ");
  // An untyped block, or a typed one without text, contributes nothing.
  EXPECT_EQ(user_text(parse_ok(R"([{"text":"untyped"},{"type":"text"}])")), "");
  EXPECT_EQ(user_text(parse_ok("[]")), "");
}

}  // namespace
}  // namespace qb::shape
