/*
 * Checks the cache that turns an app's view tree into numbered DOM nodes. A refresh asks the agent
 * for the hierarchy and, if that succeeds, replaces the nodes; the other methods read what it
 * left, without an agent. They render the nodes as trees or flat lists, or describe one as a
 * remote object or a box. Ids are therefore valid until the next successful refresh, which numbers
 * from the start again.
 */
#include "devtools/dom_cache.hpp"

#include <gtest/gtest.h>

#include "fake_agent.hpp"
#include "text/json.hpp"

namespace kelmora::devtools {
namespace {

using Json = nlohmann::json;
using testing::FakeAgent;
using testing::sample_hierarchy;

// Runs a refresh to its end. The callback writes to a local by reference and so must run before
// refresh() returns, which the has_value() check confirms.
error::Result<void, std::string> refresh(DomCache& dom, FakeAgent& agent) {
  std::optional<error::Result<void, std::string>> out;
  dom.refresh(agent.query(), [&](error::Result<void, std::string> r) { out = std::move(r); });
  EXPECT_TRUE(out.has_value());
  return out.value_or(error::Result<void, std::string>(std::string("not done")));
}

// Gives a cache that has been refreshed once. The agent ends with this function, so a test that
// refreshes again brings its own.
DomCache filled(Json hierarchy = sample_hierarchy()) {
  FakeAgent agent;
  agent.answer("View.getHierarchy", std::move(hierarchy));
  DomCache dom;
  EXPECT_TRUE(refresh(dom, agent).ok());
  return dom;
}

TEST(DomCache, RefreshNumbersViewsInPreOrderFromTwo) {
  FakeAgent agent;
  agent.answer("View.getHierarchy", sample_hierarchy());
  DomCache dom;
  ASSERT_TRUE(refresh(dom, agent).ok());
  ASSERT_EQ(agent.calls.size(), 1u);
  EXPECT_EQ(agent.calls[0].first, "View.getHierarchy");
  EXPECT_EQ(kelmora::json::dump(agent.calls[0].second), R"({"includeHidden":true,"maxDepth":30})");

  // Id 1 belongs to the document, so views start at 2. A view's whole subtree is numbered before
  // its next sibling, which is why the second root is 7.
  EXPECT_EQ(dom.roots, (std::vector<std::uint64_t>{2, 7}));
  EXPECT_EQ(dom.nodes.at(2).children, (std::vector<std::uint64_t>{3, 6}));
  EXPECT_EQ(dom.nodes.at(3).children, (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(dom.nodes.at(4).children, (std::vector<std::uint64_t>{5}));
  EXPECT_EQ(dom.nodes.size(), 6u);
  // Six views from 2 on use the ids up to 7, and 8 is the next free one.
  EXPECT_EQ(dom.next_node_id, 8u);
  EXPECT_EQ(dom.nodes.at(7).inspector_id, "f1");  // "id" when there is no "inspectorId"
  EXPECT_EQ(dom.nodes.at(4).backend_node_id, 4u);
  // The record is kept without its children: those are nodes of their own.
  EXPECT_EQ(kelmora::json::dump(dom.nodes.at(2).raw),
            R"({"frame":{"height":844,"width":390,"x":0,"y":0},"inspectorId":"r1","type":"Root"})");
  // The count of children is given even at depth 0.
  EXPECT_EQ(dom.document_node(0)["childNodeCount"], 2);
}

TEST(DomCache, RefreshRenumbersAndAFailedOneKeepsWhatWasThere) {
  FakeAgent agent;
  agent.answer("View.getHierarchy", sample_hierarchy());
  DomCache dom;
  ASSERT_TRUE(refresh(dom, agent).ok());

  agent.answer("View.getHierarchy", kelmora::json::parse_nlohmann(R"({"roots":[{"type":"Other"}]})"));
  ASSERT_TRUE(refresh(dom, agent).ok());
  // Numbering restarts at 2, so the same id now names another view: 2 was the Root before and is
  // Other here.
  EXPECT_EQ(dom.roots, (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(dom.nodes.size(), 1u);
  EXPECT_EQ(dom.node_value(2, 0)["nodeName"], "OTHER");

  agent.fail("View.getHierarchy", "TesselWeaver inspector for process 7 is not connected.");
  auto failed = refresh(dom, agent);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "TesselWeaver inspector for process 7 is not connected.");
  // The failed refresh touched neither the nodes nor the next id, which is still 3 after one view.
  EXPECT_EQ(dom.node_value(2, 0)["nodeName"], "OTHER");
  EXPECT_EQ(dom.next_node_id, 3u);
}

TEST(DomCache, AResultWithoutARootsArrayLeavesItEmpty) {
  for (const char* result : {R"({})", R"({"roots":{"type":"A"}})", R"([1])", "null"}) {
    SCOPED_TRACE(result);
    // Starts from a filled cache, so an empty one afterwards shows that the refresh removed the
    // old nodes.
    DomCache dom = filled(sample_hierarchy());
    FakeAgent agent;
    agent.answer("View.getHierarchy", kelmora::json::parse_nlohmann(result));
    // A result of the wrong shape counts as a successful refresh of an app without views, not as a
    // failure.
    ASSERT_TRUE(refresh(dom, agent).ok());
    EXPECT_TRUE(dom.nodes.empty());
    EXPECT_EQ(
        kelmora::json::dump(dom.document_node(2)),
        R"({"backendNodeId":1,"childNodeCount":0,"children":[],"localName":"","nodeId":1,"nodeName":"#document","nodeType":9,"nodeValue":""})");
  }
}

TEST(DomCache, AttributesComeFromTheRecordInTheirOrder) {
  struct Case {
    const char* node;
    const char* attributes;
  };
  const Case cases[] = {
      {R"({"inspectorId":"a","source":"react-native","title":"T","text":"x","AXLabel":"L","AXValue":"V","className":"C",
           "reactNative":{"testID":"t","nativeID":"n"},"sourceLocation":{"file":"App.tsx","line":12,"column":4}})",
       R"(["data-kelmora-id","a","source","react-native","title","T","text","x","label","L","value","V","class","C","testid","t","nativeid","n","source-location","App.tsx:12:4"])"},
      {R"({"title":"  word  ","text":"   ","AXLabel":"\u00a0x\u3000"})", R"(["title","word","label","x"])"},
      {R"({"AXValue":0.5})", "[]"},
      {R"({"AXValue":3})", R"(["value","3"])"},
      {R"({"AXValue":-3,"title":18446744073709551615})", R"(["title","18446744073709551615","value","-3"])"},
      {R"({"AXValue":true})", R"(["value","true"])"},
      {R"({"AXValue":null,"text":["a"],"title":{"a":1}})", "[]"},
      {R"({"inspectorId":42,"id":"s"})", "[]"},
      {R"({"reactNative":"x"})", "[]"},
      {R"({"sourceLocation":{"file":"App.tsx","line":12}})", R"(["source-location","App.tsx:12"])"},
      {R"({"sourceLocation":{"file":"App.tsx","line":1.5,"column":4}})", R"(["source-location","App.tsx"])"},
      {R"({"sourceLocation":{"file":7,"line":1}})", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    DomCache dom = filled(Json{{"roots", {kelmora::json::parse_nlohmann(c.node)}}});
    EXPECT_EQ(kelmora::json::dump(dom.node_value(2, 0)["attributes"]), kelmora::json::dump(kelmora::json::parse_nlohmann(c.attributes)));
  }
}

TEST(DomCache, NodeNames) {
  // The name is the first usable string of type, class name and source, else "view"; blank and
  // non-string values are passed over. Characters other than ASCII letters and digits turn into
  // one dash each, counted by character and not by byte: the accented letter, the blank and the
  // emoji make three.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"UIButton"})", "UIButton"},
      {R"({"type":"Text.Label_1"})", "Text-Label-1"},
      {R"({"type":" ","className":"RCTView"})", "RCTView"},
      {R"({"type":5,"source":"swiftui"})", "swiftui"},
      {R"({})", "view"},
      {R"({"type":"Caf\u00e9 \ud83d\ude00x"})", "Caf---x"},
  };
  for (const auto& [node, name] : cases) EXPECT_EQ(node_name(kelmora::json::parse_nlohmann(node)), name) << node;

  DomCache dom = filled(kelmora::json::parse_nlohmann(R"({"roots":[{"type":"UIButton"},{}]})"));
  // node_name() keeps the case of the record; the rendered node has it in capitals as nodeName and
  // in small letters as localName.
  EXPECT_EQ(dom.node_value(2, 0)["nodeName"], "UIBUTTON");
  EXPECT_EQ(dom.node_value(2, 0)["localName"], "uibutton");
  EXPECT_EQ(dom.node_value(3, 0)["nodeName"], "VIEW");
}

TEST(DomCache, NodeValueDepth) {
  DomCache dom = filled();
  EXPECT_EQ(
      kelmora::json::dump(dom.node_value(3, 0)),
      R"({"attributes":["data-kelmora-id","s1"],"backendNodeId":3,"childNodeCount":1,"localName":"stack","nodeId":3,"nodeName":"STACK","nodeType":1,"nodeValue":""})");
  // Depth counts the levels of children to include. At the last level the "children" key is
  // missing, though childNodeCount still tells that there are some.
  const Json one = dom.node_value(2, 1);
  ASSERT_EQ(one["children"].size(), 2u);
  EXPECT_FALSE(one["children"][0].contains("children"));
  const Json all = dom.node_value(2, -1);
  EXPECT_EQ(all["children"][0]["children"][0]["nodeId"], 4);
  EXPECT_EQ(all["children"][0]["children"][0]["children"][0]["children"], Json::array());  // a leaf still has the key
  // Two levels below 2 is node 4, which has a child but shows no key for it.
  EXPECT_EQ(dom.node_value(2, 2)["children"][0]["children"][0].contains("children"), false);

  // An unknown id is rendered as a placeholder node under that id instead of failing.
  EXPECT_EQ(
      kelmora::json::dump(dom.node_value(99, -1)),
      R"({"attributes":[],"backendNodeId":99,"childNodeCount":0,"localName":"unknown","nodeId":99,"nodeName":"UNKNOWN","nodeType":1,"nodeValue":""})");
  // The document passes its own depth to the roots.
  EXPECT_FALSE(dom.document_node(0)["children"][0].contains("children"));
  EXPECT_EQ(dom.document_node(1)["children"][0]["children"].size(), 2u);
}

TEST(DomCache, FlattenedNodesAndChildren) {
  DomCache dom = filled();
  auto ids = [](const std::vector<Json>& list) {
    std::vector<std::uint64_t> out;
    for (const auto& node : list) {
      out.push_back(node["nodeId"].get<std::uint64_t>());
      // The document is the exception: it keeps its roots inside it, while the other nodes come
      // without children because those have entries of their own.
      if (node["nodeId"] != 1) {
        EXPECT_FALSE(node.contains("children"));
      }
    }
    return out;
  };
  const auto shallow = dom.flattened_nodes(0);
  EXPECT_EQ(ids(shallow), (std::vector<std::uint64_t>{1, 2, 7}));
  EXPECT_EQ(shallow[0]["children"].size(), 2u);
  EXPECT_FALSE(shallow[0]["children"][0].contains("children"));
  // Nodes are listed in pre-order, so the children 3 and 6 of the first root come before the
  // second root, 7.
  EXPECT_EQ(ids(dom.flattened_nodes(1)), (std::vector<std::uint64_t>{1, 2, 3, 6, 7}));
  EXPECT_EQ(ids(dom.flattened_nodes(-1)), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7}));

  EXPECT_EQ(ids(dom.children_for_node(1, 0)), (std::vector<std::uint64_t>{2, 7}));
  EXPECT_EQ(ids(dom.children_for_node(2, 0)), (std::vector<std::uint64_t>{3, 6}));
  // The depth applies to the children returned and not to the node asked about: at 1, node 3
  // brings its child 4 along.
  EXPECT_EQ(dom.children_for_node(2, 1)[0]["children"].size(), 1u);
  EXPECT_TRUE(dom.children_for_node(42, 1).empty());
}

TEST(DomCache, RemoteObjectsAndBoxModels) {
  DomCache dom = filled();
  // The description is the type followed by the label in quotes; node 3, without a label, has its
  // type alone.
  EXPECT_EQ(
      kelmora::json::dump(dom.remote_node_object(6)),
      R"({"className":"KelMoraNode","description":"Button \"Submit\"","objectId":"node:6","subtype":"node","type":"object"})");
  EXPECT_EQ(dom.remote_node_object(3)["description"], "Stack");
  EXPECT_EQ(dom.remote_node_object(1)["description"], "#document");
  EXPECT_EQ(dom.remote_node_object(1)["objectId"], "node:1");

  // "frameInScreen" first; an integer becomes a floating-point number.
  EXPECT_EQ(
      kelmora::json::dump(dom.box_model(6)),
      R"({"border":[10.0,20.0,110.0,20.0,110.0,70.0,10.0,70.0],"content":[10.0,20.0,110.0,20.0,110.0,70.0,10.0,70.0],"height":50.0,"margin":[10.0,20.0,110.0,20.0,110.0,70.0,10.0,70.0],"padding":[10.0,20.0,110.0,20.0,110.0,70.0,10.0,70.0],"width":100.0})");
  // The document has no frame of its own and gets zeros, as does a view without one.
  EXPECT_EQ(kelmora::json::dump(dom.box_model(1)["content"]), "[0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0]");
  EXPECT_EQ(kelmora::json::dump(dom.box_model(3)["width"]), "0.0");

  DomCache partial = filled(kelmora::json::parse_nlohmann(
      R"({"roots":[{"frameInScreen":{"x":1,"y":2,"width":3},"frame":{"x":1.5,"y":2,"width":390,"height":4},"bounds":{"x":0,"y":0,"width":1,"height":1}},
                   {"frame":{"x":"1","y":2,"width":3,"height":4},"bounds":{"x":0,"y":0,"width":7,"height":8}}]})"));
  // A frame is used only if all four of its numbers are there, and parts are not mixed. The first
  // view's frameInScreen lacks a height, so x is 1.5 from "frame" and not 1. In the second, the
  // string "1" rules out "frame" and "bounds" is taken.
  EXPECT_EQ(partial.nodes.at(2).frame, (DomFrame{1.5, 2, 390, 4}));
  EXPECT_EQ(partial.nodes.at(3).frame, (DomFrame{0, 0, 7, 8}));
}

}  // namespace
}  // namespace kelmora::devtools
