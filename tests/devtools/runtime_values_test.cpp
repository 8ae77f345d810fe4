/*
 * Checks the functions that turn JSON values, cached view nodes and a target's description into
 * Chrome DevTools protocol records. Most cases compare dumped text, and since nlohmann::json keeps
 * object keys sorted, the expected strings list their keys alphabetically, whatever order the
 * input had. The property tests first fill a DomCache and then look its nodes up by object ids of
 * the form "node:7", so they depend on the order of the inserts.
 */
#include "devtools/runtime_values.hpp"

#include <gtest/gtest.h>

#include "fake_agent.hpp"
#include "text/json.hpp"

namespace kelmora::devtools {
namespace {

using Json = nlohmann::json;

TEST(RuntimeValues, RemoteObjects) {
  // Strings are described by their bare text, numbers, arrays and objects by their JSON; null and
  // booleans get no description. Zero and the empty string are here because they must still carry
  // a value and a description.
  const std::pair<Json, const char*> cases[] = {
      {nullptr, R"({"subtype":"null","type":"object","value":null})"},
      {true, R"({"type":"boolean","value":true})"},
      {0, R"({"description":"0","type":"number","value":0})"},
      {0.5, R"({"description":"0.5","type":"number","value":0.5})"},
      {"", R"({"description":"","type":"string","value":""})"},
      {kelmora::json::parse_nlohmann(R"([1,{"b":1,"a":2}])"),
       R"({"description":"[1,{\"a\":2,\"b\":1}]","type":"object","value":[1,{"a":2,"b":1}]})"},
      {Json::object(), R"({"description":"{}","type":"object","value":{}})"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(kelmora::json::dump(remote_object(value)), expected) << kelmora::json::dump(value);
}

TEST(RuntimeValues, PropertiesOfANode) {
  DomCache dom;
  // Ids count up from here, a node before its children: the Label gets 7 and its Leaf 8, so the
  // second insert starts at 9.
  dom.next_node_id = 7;
  dom.insert_node(kelmora::json::parse_nlohmann(R"({"type":"Label","text":"Hi","frame":{"x":1},"children":[{"type":"Leaf"}]})"));
  dom.insert_node(kelmora::json::parse_nlohmann(R"({"children":[{"type":"Leaf"}]})"));  // 9, its child 10
  const Json described = runtime_get_properties(dom, {{"objectId", "node:7"}});
  EXPECT_EQ(described["internalProperties"], Json::array());
  EXPECT_EQ(described["privateProperties"], Json::array());
  // Results follow the sorted keys, which is why the checks below find frame, text and type at 0,
  // 1 and 2.
  ASSERT_EQ(described["result"].size(), 3u);  // "children" is not a property
  EXPECT_EQ(
      kelmora::json::dump(described["result"][0]),
      R"({"configurable":true,"enumerable":true,"name":"frame","value":{"description":"{\"x\":1}","type":"object","value":{"x":1}},"writable":false})");
  EXPECT_EQ(described["result"][1]["name"], "text");
  EXPECT_EQ(described["result"][2]["name"], "type");
  // A leading plus is accepted and names the same node.
  EXPECT_EQ(runtime_get_properties(dom, {{"objectId", "node:+7"}}), described);

  const std::string empty = R"({"internalProperties":[],"privateProperties":[],"result":[]})";
  // Bad ids yield empty lists, not an error. 18446744073709551616 is 2^64, one past the largest
  // 64-bit unsigned value, and must not wrap round to a small id; "node:11" is well formed but was
  // never inserted.
  for (const Json& params :
       {Json{{"objectId", "node:"}}, Json{{"objectId", "node:-7"}}, Json{{"objectId", "node: 7"}},
        Json{{"objectId", "node:18446744073709551616"}}, Json{{"objectId", "Node:7"}}, Json{{"objectId", "node:+"}},
        Json{{"objectId", 7}}, Json{{"objectId", "node:11"}}, Json(nullptr)}) {
    EXPECT_EQ(kelmora::json::dump(runtime_get_properties(dom, params)), empty) << kelmora::json::dump(params);
  }
  // A record that held only children has no properties.
  EXPECT_EQ(kelmora::json::dump(runtime_get_properties(dom, {{"objectId", "node:9"}})), empty);
  // A child is a node of its own in the cache, here with its type as the single property.
  EXPECT_EQ(runtime_get_properties(dom, {{"objectId", "node:10"}})["result"].size(), 1u);
}

TEST(RuntimeValues, FixedRecords) {
  const ChromeDevToolsTargetRuntime runtime{"kmi-4242", "Profile", "app://com.example.profile", 4242};
  EXPECT_EQ(
      kelmora::json::dump(exception_result("boom")),
      R"({"exceptionDetails":{"exception":{"description":"boom","type":"string","value":"boom"},"text":"boom"},"result":{"description":"undefined","type":"undefined"}})");
  EXPECT_EQ(
      kelmora::json::dump(execution_context(runtime)),
      R"({"auxData":{"frameId":"kelmora-frame","isDefault":true,"type":"default"},"id":1,"name":"Profile","origin":"app://com.example.profile","uniqueId":"kelmora-4242"})");
  // A negative number keeps its sign after the separating dash, hence the two dashes.
  EXPECT_EQ(execution_context({"kmi--5", "", "", -5})["uniqueId"], "kelmora--5");
  // The id here equals the frameId in the execution context above; a front end ties a context to
  // its frame by that value, so change both together.
  EXPECT_EQ(
      kelmora::json::dump(frame(runtime)),
      R"({"domainAndRegistry":"","id":"kelmora-frame","loaderId":"kelmora-loader","mimeType":"text/html","securityOrigin":"app://com.example.profile","title":"Profile","url":"app://com.example.profile"})");
  EXPECT_EQ(
      kelmora::json::dump(target_info(runtime)),
      R"({"attached":true,"browserContextId":"kelmora","canAccessOpener":false,"targetId":"kmi-4242","title":"Profile","type":"page","url":"app://com.example.profile"})");
}

TEST(RuntimeValues, FirstInspectorId) {
  // The first root decides. Its "id" is used when "inspectorId" is absent, but an "inspectorId" of
  // the wrong type gives nothing, even with a usable "id" beside it.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"roots":[{"inspectorId":"a","id":"b"},{"inspectorId":"c"}]})", "a"},
      {R"({"roots":[{"id":"b"}]})", "b"},
      {R"({"roots":[{"inspectorId":5,"id":"b"}]})", std::nullopt},
      {R"({"roots":[]})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"roots":["a"]})", std::nullopt},
  };
  for (const auto& [hierarchy, id] : cases) EXPECT_EQ(first_inspector_id(kelmora::json::parse_nlohmann(hierarchy)), id) << hierarchy;
}

}  // namespace
}  // namespace kelmora::devtools
