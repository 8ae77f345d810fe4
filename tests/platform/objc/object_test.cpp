/*
 * Exercises the object model on a two-level class chain: message sending, typed instance
 * variables, key-value access and per-object state. The fixture's methods call back into their
 * receiver, so one message can pass through key-value access and a setter before it reaches
 * storage. Switches that hide or fail members exist on classes and on single objects, and the
 * tests check how far each one reaches. Further tests run messages and switches from several
 * threads and call blocks.
 */
#include "platform/objc/object.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/objc/block.hpp"
#include "platform/objc/class.hpp"

namespace kelmora::platform::objc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

//! A small class chain: View (base) and Button (subclass) with methods, ivars and state.
struct ObjectTest : ::testing::Test {
  // `view` must be declared before `button`, whose initializer uses it as superclass. The fixture
  // is built anew for each test, so switches set on these classes do not carry over.
  ClassRef view = Class::create("View");
  ClassRef button = Class::create("SimButton", view);

  ObjectTest() {
    view->method("frame", [](Object&, const Args&) -> error::Result<Value> { return Value(Rect{{0, 0}, {10, 20}}); })
        .method("title", [](Object&, const Args&) -> error::Result<Value> { return Value("view"); })
        .ivar("_delegate", IvarType::Object)
        .ivar("scale", IvarType::Double);
    button->method("title", [](Object&, const Args&) -> error::Result<Value> { return Value("Home"); })
        .method("setEnabled:",
                [](Object& self, const Args& args) -> error::Result<Value> {
                  // A value the variable cannot hold is reported as the error of the message
                  // itself.
                  if (auto status = self.set_ivar("isEnabled", args[0]); !status.ok()) return std::move(status).error();
                  return Value();
                })
        .method("add:to:",
                [](Object&, const Args& args) -> error::Result<Value> {
                  // integer() is empty for a value that is not an integer, such as the string "2",
                  // so both operands are checked before they are dereferenced.
                  if (!args[0].integer() || !args[1].integer()) return error::Error("add:to: wants two integers");
                  return Value(*args[0].integer() + *args[1].integer());
                })
        // A method that messages its receiver: no lock may be held across the call.
        .method("performClick:",
                [](Object& self, const Args&) -> error::Result<Value> {
                  auto title = self.invoke("title");
                  if (!title.ok()) return std::move(title).error();
                  // The key "enabled" leads to `setEnabled:`, which stores into `isEnabled`; after
                  // a click that variable reads 1.
                  auto status = self.set_value_for_key("enabled", true);
                  if (!status.ok()) return std::move(status).error();
                  return *title;
                })
        .ivar("isEnabled", IvarType::UInt8)
        .ivar("screenInset", IvarType::Blob32)
        .ivar("displaySize", IvarType::Size);
  }
};

TEST_F(ObjectTest, AnswersItsChainAndInvokesWithTypedArguments) {
  auto object = button->alloc();
  EXPECT_EQ(object->class_name(), "SimButton");
  EXPECT_TRUE(object->responds_to("frame"));  // inherited
  EXPECT_TRUE(object->responds_to("add:to:"));
  // Selectors are compared whole, so a leading part of `add:to:` does not count.
  EXPECT_FALSE(object->responds_to("add:"));
  EXPECT_FALSE(view->alloc()->responds_to("add:to:"));

  EXPECT_EQ(*object->invoke("title"), Value("Home"));  // the subclass overrides
  EXPECT_EQ(*object->invoke("frame"), Value(Rect{{0, 0}, {10, 20}}));
  // The operands have different integer types, and both are read through integer(): 2 + 40 = 42.
  EXPECT_EQ(*object->invoke("add:to:", {2, std::uint64_t{40}}), Value(42));
  auto bad = object->invoke("add:to:", {"2"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "add:to: wants two integers");

  auto click = object->invoke("performClick:", {Value()});
  ASSERT_TRUE(click.ok()) << click.error().to_string();
  EXPECT_EQ(*click, Value("Home"));
  EXPECT_EQ(*object->ivar("isEnabled"), Value(1u));

  auto unknown = object->invoke("frobnicate:");
  ASSERT_FALSE(unknown.ok());
  EXPECT_THAT(unknown.error().message(),
              MatchesRegex("-\\[SimButton frobnicate:\\]: unrecognized selector sent to instance 0x[0-9a-f]+"));
}

// `frame` is inherited and so left out of the button's list, although the button answers it.
// `title` is listed because the button defines its own.
TEST_F(ObjectTest, MethodListIsTheOwnClassInDeclarationOrderPlusObjectAdditions) {
  auto object = button->alloc();
  EXPECT_THAT(object->method_list(), ElementsAre("title", "setEnabled:", "add:to:", "performClick:"));
  EXPECT_THAT(view->method_list(), ElementsAre("frame", "title"));

  object->define_value("uuid", Value("A-1"));
  object->define_value("title", Value("Override"));  // already listed: keeps its place
  object->remove_selector("add:to:");
  EXPECT_THAT(object->method_list(), ElementsAre("title", "setEnabled:", "performClick:", "uuid"));
  EXPECT_EQ(*object->invoke("title"), Value("Override"));
  // A new object of the same class still has the full list, so the changes above stayed with the
  // one object.
  EXPECT_THAT(button->alloc()->method_list(), ElementsAre("title", "setEnabled:", "add:to:", "performClick:"));
}

TEST_F(ObjectTest, InstanceVariablesStartAtZeroAndAcceptOnlyTheirType) {
  auto object = button->alloc();
  EXPECT_EQ(*object->ivar("_delegate"), Value());  // from the superclass
  EXPECT_EQ(*object->ivar("scale"), Value(0.0));
  EXPECT_EQ(*object->ivar("isEnabled"), Value(0u));
  EXPECT_EQ(*object->ivar("screenInset"), Value(Bytes(32, 0)));
  EXPECT_EQ(*object->ivar("displaySize"), Value(Size{}));
  EXPECT_FALSE(object->has_ivar("_renderView"));
  EXPECT_EQ(object->ivar("_renderView"), std::nullopt);

  struct Case {
    const char* ivar;
    Value value;
    bool accepted;
  };
  auto other = view->alloc();
  // The rows run in order on one object, and the checks after the loop depend on that. `isEnabled`
  // takes 255, refuses 256 and -1, then takes `true` and ends at 1. A refused value leaves the
  // earlier one in place: `scale` stays 2.0 after the string and `screenInset` keeps its 32 bytes
  // after the 31-byte try.
  const Case cases[] = {
      {"_delegate", other, true},        {"_delegate", Value(), true},   {"_delegate", Value("x"), false},
      {"isEnabled", 255, true},          {"isEnabled", 256, false},      {"isEnabled", -1, false},
      {"isEnabled", true, true},         {"scale", 2, true},             {"scale", Value("2"), false},
      {"displaySize", Size{3, 4}, true}, {"displaySize", 3.0, false},    {"screenInset", Bytes(32, 7), true},
      {"screenInset", Bytes(31, 7), false}, {"_renderView", other, false},
  };
  for (const auto& c : cases) {
    auto status = object->set_ivar(c.ivar, c.value);
    EXPECT_EQ(status.ok(), c.accepted) << c.ivar << " <- " << c.value.description();
  }
  EXPECT_EQ(*object->ivar("scale"), Value(2.0));  // stored as a double
  EXPECT_EQ(*object->ivar("isEnabled"), Value(1u));
  EXPECT_EQ(*object->ivar("screenInset"), Value(Bytes(32, 7)));
  auto refused = object->set_ivar("isEnabled", 256);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().to_string(), HasSubstr("set SimButton.isEnabled: instance variable of a byte"));
  EXPECT_THAT(object->set_ivar("_renderView", other).error().message(),
              "SimButton has no instance variable named _renderView");
}

TEST_F(ObjectTest, KeyValueAccessPrefersAccessorsThenInstanceVariables) {
  auto object = button->alloc();
  // Getter first, then `_key`, then `key`, then `isKey`.
  EXPECT_EQ(*object->value_for_key("title"), Value("Home"));
  // No method is named `delegate`, so the read below falls through to `_delegate`. Storing the
  // object in its own variable makes a reference cycle.
  ASSERT_TRUE(object->set_ivar("_delegate", object).ok());
  EXPECT_EQ(object->value_for_key("delegate")->object(), object);
  EXPECT_EQ(*object->value_for_key("scale"), Value(0.0));
  // `setEnabled:` is a setter for the key "enabled"; reading "enabled" finds the `isEnabled` ivar.
  ASSERT_TRUE(object->set_value_for_key("enabled", 1).ok());
  EXPECT_EQ(*object->value_for_key("enabled"), Value(1u));
  ASSERT_TRUE(object->set_value_for_key("scale", 1.5).ok());
  EXPECT_EQ(*object->ivar("scale"), Value(1.5));

  auto missing = object->value_for_key("chromeView");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), HasSubstr("not key-value coding compliant for the key chromeView"));
  EXPECT_FALSE(object->set_value_for_key("chromeView", Value()).ok());
  // The key exists, but the value still has to pass the variable's type check, and a string is no
  // double.
  EXPECT_FALSE(object->set_value_for_key("scale", "wide").ok());
  EXPECT_TRUE(object->set_ivar("_delegate", Value()).ok());  // break the self-cycle
}

TEST_F(ObjectTest, SwitchesHideOrFailSelectorsAndIvarsUntilReset) {
  // Allocated before any switch is set, to show that class switches also reach objects that
  // already exist.
  auto before = button->alloc();

  // The method is defined on `view`, yet the switch sits on `button`: the superclass and its own
  // objects keep answering.
  button->remove_selector("frame");  // inherited, hidden from the subclass down
  EXPECT_FALSE(before->responds_to("frame"));
  EXPECT_FALSE(button->alloc()->responds_to("frame"));
  EXPECT_TRUE(view->alloc()->responds_to("frame"));
  EXPECT_FALSE(button->instances_respond_to("frame"));

  button->fail_selector("title", error::Error("refused by test"));
  EXPECT_TRUE(before->responds_to("title"));  // still answers, but fails
  auto failed = before->invoke("title");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "refused by test");

  button->remove_ivar("scale");
  EXPECT_FALSE(before->has_ivar("scale"));
  EXPECT_TRUE(view->alloc()->has_ivar("scale"));

  // One call lifts the hidden method, the failing method and the hidden variable together.
  button->reset_switches();
  EXPECT_TRUE(before->responds_to("frame"));
  EXPECT_EQ(*before->invoke("title"), Value("Home"));
  EXPECT_TRUE(before->has_ivar("scale"));

  // Per object: only that object changes, and its switches beat the class's definitions.
  auto other = button->alloc();
  // From here the switches are set on `before` alone, and `other`, of the same class, serves as
  // the control.
  before->remove_selector("title");
  before->fail_selector("frame", error::Error("frame refused"));
  before->remove_ivar("isEnabled");
  EXPECT_FALSE(before->responds_to("title"));
  EXPECT_EQ(before->invoke("frame").error().message(), "frame refused");
  // A hidden variable refuses writes as well as disappearing from has_ivar.
  EXPECT_FALSE(before->set_ivar("isEnabled", 1).ok());
  EXPECT_TRUE(other->responds_to("title"));
  EXPECT_TRUE(other->invoke("frame").ok());
  EXPECT_TRUE(other->has_ivar("isEnabled"));
  before->reset_switches();
  EXPECT_TRUE(before->responds_to("title"));
  EXPECT_TRUE(before->invoke("frame").ok());
}

TEST_F(ObjectTest, DescriptionIsStableAndADescriptionMethodReplacesIt) {
  auto object = button->alloc();
  std::string text = object->description();
  EXPECT_THAT(text, MatchesRegex("<SimButton: 0x[0-9a-f]+>"));
  EXPECT_EQ(object->description(), text);
  // `object` is still alive while the second one is described, so the two cannot share an address.
  EXPECT_NE(button->alloc()->description(), text);
  object->define_value("description", Value("7A0C-UDID"));
  EXPECT_EQ(object->description(), "7A0C-UDID");
  // An array describes its elements in turn, so the object's own `description` is used here too,
  // and an empty entry prints as (null).
  EXPECT_EQ(Value(Array{object, nullptr}).description(), "(7A0C-UDID, (null))");
}

TEST_F(ObjectTest, AssociatedValuesAndBackingAreKeptPerObject) {
  // The address is the key, not the content: both characters are 0, yet they name separate slots.
  // They are static so that each address stays fixed.
  static const char delegate_key = 0;
  static const char wake_key = 0;
  struct State {
    int touches = 0;
  };
  auto object = button->alloc();
  auto client = view->alloc();
  object->set_associated(&delegate_key, client);
  EXPECT_EQ(object->associated(&delegate_key).object(), client);
  EXPECT_TRUE(object->associated(&wake_key).is_none());
  // Storing an empty value clears the slot, which then reads like a key that was not set.
  object->set_associated(&delegate_key, Value());
  EXPECT_TRUE(object->associated(&delegate_key).is_none());

  EXPECT_EQ(object->backing<State>(), nullptr);
  // The backing is kept with its type, so asking for `int` below gives null instead of a
  // reinterpreted State.
  object->set_backing(std::make_shared<State>());
  object->backing<State>()->touches = 2;
  EXPECT_EQ(object->backing<State>()->touches, 2);
  EXPECT_EQ(object->backing<int>(), nullptr);  // wrong type
}

// Four threads send messages and write a variable while a fifth flips switches on the same class
// and object. Interleaving is not fixed, so the loop checks only what must hold in any order.
TEST_F(ObjectTest, ConcurrentMessagesIvarsAndSwitchesStayConsistent) {
  auto object = button->alloc();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        auto title = object->invoke("title");
        // The other thread may have the failure switched on at this moment, so an error is
        // acceptable; a wrong title is not.
        if (title.ok()) {
          EXPECT_EQ(*title, Value("Home"));
        }
        EXPECT_TRUE(object->set_ivar("scale", t * 1000 + i).ok());
        // Another thread may have written `scale` since the line above, so the test asks for some
        // number and not for its own.
        EXPECT_TRUE(object->ivar("scale")->number().has_value());
        object->method_list();
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 500; ++i) {
      button->fail_selector("title", error::Error("flip"));
      object->define_value("uuid", Value(i));
      // Each pass ends with a reset, so the last one leaves no failure behind and `title` answers
      // normally after the join.
      button->reset_switches();
    }
  });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(*object->invoke("title"), Value("Home"));
}

// Both kinds of block are called through the same helpers. Calling something that is not a block
// gives a result that tests false, which differs from the empty Value a plain block answers.
TEST(Block, ValueBlocksAnswerTheirCallerAndPlainBlocksAnswerNone) {
  auto doubled = make_value_block([](const Args& args) { return Value(*args[0].integer() * 2); });
  int calls = 0;
  auto plain = make_block([&](const Args&) { ++calls; });
  EXPECT_TRUE(is_block(doubled));
  EXPECT_EQ(call_value_block(doubled, {21}), Value(42));
  // A block is also an object that answers the selector `invoke`, so 4 comes back as 8 by either
  // route.
  EXPECT_EQ(*doubled->invoke("invoke", {4}), Value(8));  // as a message, too
  EXPECT_EQ(call_value_block(plain), Value());
  // call_block reports that the call took place, not the doubled value. `calls` is 1 because the
  // plain block ran once.
  EXPECT_TRUE(call_block(doubled, {1}));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(call_value_block(Value("not a block")));
  EXPECT_FALSE(call_value_block(Value()));
}

}  // namespace
}  // namespace kelmora::platform::objc
