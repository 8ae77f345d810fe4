// A page's inspector backend: what it answers from the page's title, address and content, and
// the daemon's framing of the socket's byte stream.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/webinspector/page_backend.hpp"
#include "platform/webinspector/page_document.hpp"
#include "platform/webinspector/rpc_frames.hpp"
#include "text/json.hpp"

namespace kelmora::platform::webinspector {
namespace {

using Json = nlohmann::json;

// The content mixes what a page may hold: an upper-case tag, a nested list, an attribute whose
// name contains a space, and entries that are no element at all. The tests count children and
// compare text exactly, so any change here shifts node ids and expected strings further down.
InspectablePage notes() {
  return {"article/article", "Release Notes", "https://example.com/notes?v=2",
          kelmora::json::parse_nlohmann(R"([{"tag": "H1", "text": "Release Notes"},
                          {"tag": "p", "attributes": {"id": "intro", "class": "lead wide", "bad name": "x"},
                           "text": "Version 2 & <more>"},
                          {"tag": "ul", "children": [{"tag": "li", "text": "Faster"}, {"tag": "li", "text": "Smaller"}]},
                          {"text": "no tag"}, 7, "tail"])")};
}

//! The one answer of `message`, parsed.
Json answer(const Json& message, const InspectablePage& page = notes()) {
  // The page number 3 is what the target id "page-3" is built from. The count is checked with
  // EXPECT because ASSERT cannot be used in a function that returns a value; an empty answer list
  // therefore yields a null Json instead of calling back() on nothing.
  auto answers = answer_inspector_message(page, 3, kelmora::json::dump(message));
  EXPECT_EQ(answers.size(), 1u);
  return answers.empty() ? Json() : kelmora::json::parse_nlohmann(answers.back());
}

// Sends one expression under the fixed id 9, which the caller expects to find again in the reply.
Json evaluate(const std::string& expression) {
  return answer({{"id", 9}, {"method", "Runtime.evaluate"}, {"params", {{"expression", expression}}}});
}

TEST(PageBackend, EvaluatesSimpleExpressionsOverThePage) {
  struct Case {
    std::string expression;
    Json result;
  };
  // Each result is compared as a whole object, so a field that should be absent matters as much as
  // one that is present. The second case gives 5 * -4 = -20, and -20 % 7 = -6, since the remainder
  // takes the sign of the dividend. Infinity has only a description, because JSON has no number
  // for it.
  const std::vector<Case> cases = {
      {"1+1", {{"type", "number"}, {"value", 2}, {"description", "2"}}},
      {" (2 + 3) * -4 % 7 ;", {{"type", "number"}, {"value", -6}, {"description", "-6"}}},
      {"1/4", {{"type", "number"}, {"value", 0.25}, {"description", "0.25"}}},
      {"1/0", {{"type", "number"}, {"description", "Infinity"}}},
      {"document.title", {{"type", "string"}, {"value", "Release Notes"}}},
      {"window.location.href", {{"type", "string"}, {"value", "https://example.com/notes?v=2"}}},
      {"'Page: ' + document.title + \" \" + 2", {{"type", "string"}, {"value", "Page: Release Notes 2"}}},
      {"document.body.textContent", {{"type", "string"}, {"value", "Release NotesVersion 2 & <more>FasterSmallertail"}}},
      {"!document.title", {{"type", "boolean"}, {"value", false}}},
      {"document.nothing", {{"type", "undefined"}}},
      {"null", {{"type", "object"}, {"subtype", "null"}, {"value", nullptr}}},
      {"document", {{"type", "object"}, {"className", "HTMLDocument"}, {"description", "#document"}}},
  };
  for (const auto& c : cases) {
    const Json reply = evaluate(c.expression);
    EXPECT_EQ(reply["id"], 9) << c.expression;
    EXPECT_EQ(reply["result"]["wasThrown"], false) << c.expression;
    EXPECT_EQ(reply["result"]["result"], c.result) << c.expression;
  }
}

TEST(PageBackend, ThrownErrorsNameTheirClass) {
  // Reading a missing property of document is merely undefined; the error comes from reading a
  // further property of that undefined value, and its text quotes the whole expression. The last
  // case nests 100 parentheses, which must end in a reported error rather than exhaust the real
  // stack.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"foo.bar", "ReferenceError: Can't find variable: foo"},
      {"document.nothing.more", "TypeError: undefined is not an object (evaluating 'document.nothing.more')"},
      {"1 +", "SyntaxError: Unexpected end of script"},
      {"1 ) 2", "SyntaxError: Unexpected token ')'"},
      {"'open", "SyntaxError: Unexpected EOF"},
      {std::string(100, '(') + "1" + std::string(100, ')'), "RangeError: Maximum call stack size exceeded."},
  };
  for (const auto& [expression, description] : cases) {
    const Json reply = evaluate(expression);
    // A script error is still a successful protocol reply: it sits under "result" with wasThrown
    // set, not under the top-level "error" used for bad requests.
    EXPECT_EQ(reply["result"]["wasThrown"], true) << expression;
    EXPECT_EQ(reply["result"]["result"]["subtype"], "error") << expression;
    EXPECT_EQ(reply["result"]["result"]["description"], description) << expression;
  }
}

TEST(PageBackend, TheDocumentComesFromTheContentWithStableNodeIds) {
  // Every answer() call builds the page afresh, so an id read from this tree can be used in the
  // later requests only because the same content gets the same numbers each time.
  const Json root = answer({{"id", 1}, {"method", "DOM.getDocument"}})["result"]["root"];
  EXPECT_EQ(root["nodeId"], 1);
  // Node types follow the DOM standard: 9 is a document, and 3, checked further down, is a text
  // node.
  EXPECT_EQ(root["nodeType"], 9);
  EXPECT_EQ(root["documentURL"], "https://example.com/notes?v=2");
  const Json& html = root["children"][0];
  EXPECT_EQ(html["nodeName"], "HTML");
  EXPECT_EQ(html["children"][0]["children"][0]["children"][0]["nodeValue"], "Release Notes");  // head > title > text
  const Json& body = html["children"][1];
  EXPECT_EQ(body["localName"], "body");
  // The untagged object and the number are left out; the string is a text node.
  ASSERT_EQ(body["childNodeCount"], 4);
  // Attributes come in name order (a Scene.json object keeps no other).
  EXPECT_EQ(body["children"][1]["attributes"], kelmora::json::parse_nlohmann(R"(["class", "lead wide", "id", "intro"])"));
  EXPECT_EQ(body["children"][3]["nodeType"], 3);

  // The second child of body is the paragraph; its id is taken from the tree rather than written
  // as a number, so the checks below do not depend on the numbering scheme.
  const int intro = body["children"][1]["nodeId"];
  // A compound selector must match in all its parts: the tag, one of the two classes in "lead
  // wide", and the id.
  EXPECT_EQ(answer({{"id", 2}, {"method", "DOM.querySelector"}, {"params", {{"nodeId", 1}, {"selector", "p.lead#intro"}}}})
                ["result"]["nodeId"],
            intro);
  // No match is a normal reply with node id 0, not an error.
  EXPECT_EQ(answer({{"id", 2}, {"method", "DOM.querySelector"}, {"params", {{"nodeId", 1}, {"selector", ".missing"}}}})
                ["result"]["nodeId"],
            0);
  // A child combinator is refused with an error. The page has no link element, so a reply of 0
  // here would wrongly tell the client that the selector had been searched for.
  EXPECT_EQ(answer({{"id", 2}, {"method", "DOM.querySelector"}, {"params", {{"nodeId", 1}, {"selector", "p > a"}}}})
                ["error"]["message"],
            "DOM Error while querying");
  // The text is escaped again on output, and the attribute named "bad name" does not appear, since
  // it could not be written as valid HTML.
  EXPECT_EQ(answer({{"id", 3}, {"method", "DOM.getOuterHTML"}, {"params", {{"nodeId", intro}}}})["result"]["outerHTML"],
            "<p class=\"lead wide\" id=\"intro\">Version 2 &amp; &lt;more&gt;</p>");
  EXPECT_EQ(answer({{"id", 4}, {"method", "DOM.getOuterHTML"}, {"params", {{"nodeId", 999}}}})["error"]["message"],
            "Missing node for given nodeId");

  // This request is sent directly because answer() accepts exactly one message, and here there are
  // two: the event carrying the nodes, then the empty reply that closes request 5. Node 2 is the
  // html element, whose two children are head and body.
  auto children = answer_inspector_message(notes(), 3, R"({"id":5,"method":"DOM.requestChildNodes","params":{"nodeId":2}})");
  ASSERT_EQ(children.size(), 2u);
  const Json event = kelmora::json::parse_nlohmann(children[0]);
  EXPECT_EQ(event["method"], "DOM.setChildNodes");
  EXPECT_EQ(event["params"]["parentId"], 2);
  EXPECT_EQ(event["params"]["nodes"].size(), 2u);
  EXPECT_EQ(kelmora::json::parse_nlohmann(children[1]), kelmora::json::parse_nlohmann(R"({"result":{},"id":5})"));
}

TEST(PageBackend, PageAndRuntimeDomainsAndTargetWrapping) {
  const Json tree = answer({{"id", 1}, {"method", "Page.getResourceTree"}})["result"]["frameTree"];
  EXPECT_EQ(tree["frame"]["url"], "https://example.com/notes?v=2");
  // The origin is the page address cut down to scheme and host, without path or query.
  EXPECT_EQ(tree["frame"]["securityOrigin"], "https://example.com");
  EXPECT_EQ(tree["frame"]["mimeType"], "text/html");

  // The execution context event comes before the reply to the request that enabled the domain.
  auto enabled = answer_inspector_message(notes(), 3, R"({"id":2,"method":"Runtime.enable"})");
  ASSERT_EQ(enabled.size(), 2u);
  EXPECT_EQ(kelmora::json::parse_nlohmann(enabled[0])["method"], "Runtime.executionContextCreated");
  EXPECT_EQ(kelmora::json::parse_nlohmann(enabled[1]), kelmora::json::parse_nlohmann(R"({"result":{},"id":2})"));

  EXPECT_EQ(kelmora::json::parse_nlohmann(target_created_message(3))["params"]["targetInfo"]["targetId"], "page-3");
  // A wrapped request gets two messages: an immediate empty reply to the outer id 7, then an event
  // holding the inner reply. The inner id 1 belongs to a separate exchange and must not be mixed
  // up with the outer one.
  auto wrapped = answer_inspector_message(
      notes(), 3,
      kelmora::json::dump(Json{{"id", 7}, {"method", "Target.sendMessageToTarget"},
                               {"params", {{"targetId", "page-3"}, {"message", R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"document.title"}})"}}}}));
  ASSERT_EQ(wrapped.size(), 2u);
  EXPECT_EQ(kelmora::json::parse_nlohmann(wrapped[0]), kelmora::json::parse_nlohmann(R"({"result":{},"id":7})"));
  const Json dispatched = kelmora::json::parse_nlohmann(wrapped[1]);
  EXPECT_EQ(dispatched["method"], "Target.dispatchMessageFromTarget");
  EXPECT_EQ(dispatched["params"]["targetId"], "page-3");
  // The inner reply travels as a string inside the event, so it has to be parsed a second time.
  EXPECT_EQ(kelmora::json::parse_nlohmann(dispatched["params"]["message"].get<std::string>())["result"]["result"]["value"], "Release Notes");
  // A target id other than this page's own gets a single error, and nothing is dispatched.
  EXPECT_EQ(answer({{"id", 8}, {"method", "Target.sendMessageToTarget"}, {"params", {{"targetId", "page-4"}, {"message", "{}"}}}})
                ["error"]["message"],
            "Missing target for given targetId");
}

TEST(PageBackend, MalformedAndUnknownMessagesGetProtocolErrors) {
  // An error carries the request id only once a valid integer id has been read: the first three
  // cases have none, the later ones do. An unknown method and a known method lacking its argument
  // get different codes. The last case is a plain success, for contrast.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"not json", {{"error", {{"code", -32700}, {"message", "Message must be in JSON format"}}}}},
      {"[1]", {{"error", {{"code", -32600}, {"message", "Message must be a JSONified object"}}}}},
      {R"({"id":"1","method":"Page.enable"})", {{"error", {{"code", -32600}, {"message", "The 'id' property must be an integer"}}}}},
      {R"({"id":4})", {{"error", {{"code", -32600}, {"message", "The 'method' property must be a string"}}}, {"id", 4}}},
      {R"({"id":5,"method":"Network.enable"})", {{"error", {{"code", -32601}, {"message", "'Network.enable' was not found"}}}, {"id", 5}}},
      {R"({"id":6,"method":"Runtime.evaluate","params":{}})",
       {{"error", {{"code", -32602}, {"message", "Some arguments of method 'Runtime.evaluate' can't be processed"}}}, {"id", 6}}},
      {R"({"id":7,"method":"Page.enable"})", {{"result", Json::object()}, {"id", 7}}},
  };
  for (const auto& [message, expected] : cases) {
    auto answers = answer_inspector_message(notes(), 3, message);
    ASSERT_EQ(answers.size(), 1u) << message;
    EXPECT_EQ(kelmora::json::parse_nlohmann(answers[0]), expected) << message;
  }
}

TEST(RpcFrames, BodiesComeOutWholeHoweverTheBytesArrive) {
  PlistPtr argument = new_dictionary();
  plist_dict_set_item(argument.get(), "WIRConnectionIdentifierKey", plist_new_string("c-1"));
  plist_dict_set_item(argument.get(), "WIRPageIdentifierKey", plist_new_uint(7));
  auto frame = frame_message("_rpc_reportIdentifier:", std::move(argument));
  ASSERT_TRUE(frame.ok());
  std::vector<std::uint8_t> stream = *frame;
  // The same frame twice in a row checks that the splitter finds the start of the second one after
  // taking out the first.
  stream.insert(stream.end(), frame->begin(), frame->end());

  FrameSplitter splitter;
  std::vector<std::vector<std::uint8_t>> bodies;
  // Pieces of three bytes are shorter than the four-byte length head, so no head can arrive in one
  // piece.
  for (std::size_t i = 0; i < stream.size(); i += 3) {
    // The last piece may be shorter; a subspan reaching past the end of the stream would be
    // undefined behaviour.
    splitter.feed(std::span(stream).subspan(i, std::min<std::size_t>(3, stream.size() - i)));
    // One feed may complete a frame, so next() is called until it returns nothing, which means
    // more bytes are needed. A broken frame is different: it returns a value that holds an error.
    while (auto body = splitter.next()) {
      ASSERT_TRUE(body->ok());
      bodies.push_back(std::move(**body));
    }
  }
  ASSERT_EQ(bodies.size(), 2u);
  auto message = parse_message(bodies[1]);
  ASSERT_TRUE(message.ok()) << message.error().message();
  EXPECT_EQ(message->selector, "_rpc_reportIdentifier:");
  EXPECT_EQ(dictionary_keys(message->argument.get()),
            (std::vector<std::string>{"WIRConnectionIdentifierKey", "WIRPageIdentifierKey"}));
  EXPECT_EQ(text_entry(message->argument.get(), "WIRConnectionIdentifierKey"), "c-1");
  EXPECT_EQ(integer_entry(message->argument.get(), "WIRPageIdentifierKey"), 7u);

  FrameSplitter oversized;
  // The length is big-endian: 0x04000001 is 4 * 16777216 + 1 = 67108865, one byte over the 64 MiB
  // limit of 67108864. The refusal comes from the head alone, before any byte of the body has been
  // fed.
  const std::uint8_t head[] = {0x04, 0x00, 0x00, 0x01};
  oversized.feed(head);
  auto refused = oversized.next();
  ASSERT_TRUE(refused && !refused->ok());
  EXPECT_EQ(refused->error().message(), "a frame announces 67108865 bytes, more than 64 MiB");
  EXPECT_FALSE(parse_message(std::vector<std::uint8_t>{}).ok());
}

}  // namespace
}  // namespace kelmora::platform::webinspector
