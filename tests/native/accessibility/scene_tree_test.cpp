// The tree of a device's tree reply read while it is parsed, against the same reply read from a
// parsed document: the same tree, or no tree, for each reply.
#include "platform/accessibility/scene_tree.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kelmora::platform::accessibility {
namespace {

// Gives nullptr in three cases: text that does not parse, a top level that is no object, and a
// reply the document reader refuses. The kind of refusal is dropped here, so the comparison covers
// whether there is a tree, not why there is none.
std::shared_ptr<const SceneTree> tree_from_document(const std::string& text) {
  // With exceptions turned off, malformed text such as "" or a reply cut short comes back as a
  // discarded value instead of throwing, so the check below has to come before any use of the
  // document.
  auto document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return nullptr;
  auto tree = read_scene_tree(document);
  return tree.ok() ? *tree : nullptr;
}

// Nodes are paired by index, so the order in which the two readers store them has to agree as well
// as their fields. The size check is an ASSERT because the loop indexes both vectors by the first
// one's length.
void expect_same_tree(const SceneTree& want, const SceneTree& got) {
  EXPECT_EQ(want.pid, got.pid);
  ASSERT_EQ(want.nodes.size(), got.nodes.size());
  for (std::size_t i = 0; i < want.nodes.size(); ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    const SceneNode &a = want.nodes[i], &b = got.nodes[i];
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.role, b.role);
    EXPECT_EQ(a.label, b.label);
    EXPECT_EQ(a.value, b.value);
    EXPECT_EQ(a.identifier, b.identifier);
    EXPECT_EQ(a.title, b.title);
    EXPECT_EQ(a.help, b.help);
    EXPECT_EQ(a.role_description, b.role_description);
    EXPECT_EQ(a.subrole, b.subrole);
    EXPECT_EQ(a.placeholder, b.placeholder);
    EXPECT_EQ(a.frame, b.frame);
    // The four flags are compared as one value in a fixed order, so a failure prints them
    // together.
    EXPECT_EQ(std::vector<bool>({a.enabled, a.hidden, a.focused, a.selected}),
              std::vector<bool>({b.enabled, b.hidden, b.focused, b.selected}));
    EXPECT_EQ(a.children, b.children);
  }
  EXPECT_EQ(want.by_id, got.by_id);
}

// Builds `depth` nodes, each inside the child list of the one before, with a leaf innermost, so
// the tree has depth + 1 nodes. nested(1) gives
// {"pid":4,"root":{"id":"n0","children":[{"id":"leaf"}]}}. The cases below use it on both sides of
// the limit: 512 still gives a tree and 513 gives none.
std::string nested(std::size_t depth) {
  std::string text = R"({"pid":4,"root":)";
  for (std::size_t i = 0; i < depth; ++i) text += R"({"id":"n)" + std::to_string(i) + R"(","children":[)";
  text += R"({"id":"leaf"})";
  for (std::size_t i = 0; i < depth; ++i) text += "]}";
  return text + "}";
}

struct ReplyCase {
  const char* name;
  std::string text;
  // Set by hand for each case, so two readers that wrongly agree with each other still fail.
  bool has_tree;
};

TEST(SceneTreeText, ReadsWhatTheParsedReplyGives) {
  // Where a repeated key holds an object, the later object replaces the earlier one whole and is
  // not merged with it. In the last frame case {"x":1,"x":2} is followed by {"y":3}, so no x from
  // the first frame may survive. Likewise a malformed list that is later replaced must not spoil
  // the reply, which a reader working during the parse cannot know when it meets the first list.
  const std::vector<ReplyCase> cases = {
      {"full nodes",
       R"({"pid":41,"root":{"id":"app","role":"AXApplication","label":"List","frame":{"x":0,"y":0,"width":375,"height":667},
           "children":[{"id":"a","role":"AXButton","label":"Go","value":"1","identifier":"go","title":"T","help":"H",
                        "roleDescription":"button","subrole":"AXToggle","placeholder":"P","enabled":true,"hidden":false,
                        "focused":true,"selected":true,"frame":{"x":1.5,"y":2,"width":30,"height":44},
                        "children":[{"id":"a1"},{"id":"a2","children":[]}]},
                       {"id":"b","enabled":true}]}})",
       true},
      {"children before the fields, ids repeated below",
       R"({"root":{"children":[{"children":[{"id":"x"}],"id":"x"}],"id":"x","pid":9},"pid":3})", true},
      {"numeric ids, values of other kinds, unknown keys holding objects",
       R"({"pid":2,"root":{"id":7,"label":5,"role":{"children":[1]},"title":null,"help":["a"],"extra":{"root":[],"children":[2]},
           "children":[{"id":-3.25},{"id":1e3,"value":true},{"id":18446744073709551615}]}})",
       true},
      {"frames partial, of other kinds, with nested values",
       R"({"root":{"frame":{"x":4,"width":"9","height":{"a":[1]}},"children":[{"frame":[1,2]},{"frame":null},{"frame":{}}]}})",
       true},
      {"flags that are not booleans", R"({"root":{"enabled":1,"hidden":"true","focused":null,"selected":{}}})", true},
      {"children that are no array are none", R"({"root":{"id":"r","children":{"id":"c"}}})", true},
      {"pid kinds: large unsigned, negative, float",
       R"({"pid":9223372036854775808,"root":{"id":"r"}})", true},
      {"negative pid", R"({"pid":-5,"root":{"id":"r"}})", true},
      {"float pid", R"({"pid":1.5,"root":{"id":"r"}})", true},
      {"an error that is no text", R"({"error":{"code":1},"root":{"id":"r"}})", true},
      {"deepest nesting allowed", nested(512), true},
      {"an error reply", R"({"error":"The element tree is larger than a reply can carry."})", false},
      {"an error beside a root", R"({"root":{"id":"r"},"error":"late"})", false},
      {"no root", R"({"pid":3})", false},
      {"a null root", R"({"pid":3,"root":null})", false},
      {"a root that is an array", R"({"root":[{"id":"r"}]})", false},
      {"a root that is a number", R"({"root":1})", false},
      {"a child that is a number", R"({"root":{"children":[{"id":"a"},1]}})", false},
      {"a child that is an array", R"({"root":{"children":[[]]}})", false},
      {"a child that is null", R"({"root":{"children":[null]}})", false},
      {"a malformed child deep down", R"({"root":{"children":[{"children":[{"children":["x"]}]}]}})", false},
      {"nesting past the limit", nested(513), false},
      {"a reply that is an array", R"([{"root":{}}])", false},
      {"a reply that is text", R"("root")", false},
      {"empty text", "", false},
      {"cut short", R"({"root":{"id":"r","children":[{"id":"a"})", false},
      {"trailing text", R"({"root":{"id":"r"}} x)", false},
      {"invalid text inside a label", "{\"root\":{\"label\":\"\xff\"}}", false},
      // Repeated keys: the last one counts, as in a parsed document.
      {"a malformed child list replaced", R"({"root":{"children":[1],"children":[{"id":"c"}]}})", true},
      {"a good child list replaced by a malformed one", R"({"root":{"children":[{"id":"c"}],"children":[1]}})", false},
      {"a root replaced", R"({"root":{"id":"first","children":[{"id":"c"}]},"root":{"id":"second"}})", true},
      {"a null root replaced", R"({"root":null,"root":{"id":"r"}})", true},
      {"a label and a frame value replaced",
       R"({"root":{"label":"a","label":"b","frame":{"x":1,"x":2},"frame":{"y":3}}})", true},
      {"an error replaced by a number", R"({"error":"x","root":{"id":"r"},"error":2})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto want = tree_from_document(c.text);
    // The reference result is held to has_tree first, so a wrong expectation shows up as such and
    // is not blamed on the text reader.
    ASSERT_EQ(want != nullptr, c.has_tree) << "the parsed reply itself";
    const auto got = read_scene_tree_text(c.text);
    // Once this has passed, both pointers are null or both are set, which makes the dereference of
    // `got` below valid whenever `want` is set.
    ASSERT_EQ(got != nullptr, c.has_tree);
    if (want) expect_same_tree(*want, *got);
  }
}

}  // namespace
}  // namespace kelmora::platform::accessibility
