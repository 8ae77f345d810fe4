/*
 * Covers how classes are found by name and messaged at class level. A local registry shows plain
 * add, lookup and remove, while ScopedClass works on the shared registry and undoes its
 * registration when it is destroyed. The last test builds a class with methods, an instance
 * variable and an allocation hook, then follows it from lookup through class messages to an
 * allocated object.
 */
#include "platform/objc/class_registry.hpp"

#include <gtest/gtest.h>

#include "platform/objc/object.hpp"

namespace kelmora::platform::objc {
namespace {

TEST(ClassRegistry, LooksUpExactNamesOnlyAndUnregisters) {
  ClassRegistry registry;
  auto context = Class::create("SimServiceContext");
  EXPECT_EQ(registry.add(context), nullptr);
  EXPECT_EQ(registry.lookup("SimServiceContext"), context);
  // Lookup compares the whole name: a change of case or a trailing space is a miss.
  EXPECT_EQ(registry.lookup("simservicecontext"), nullptr);
  EXPECT_EQ(registry.lookup("SimServiceContext "), nullptr);
  EXPECT_EQ(registry.lookup("SimulatorKit.SimDeviceScreen"), nullptr);
  EXPECT_TRUE(registry.remove("SimServiceContext"));
  EXPECT_FALSE(registry.remove("SimServiceContext"));
  EXPECT_EQ(registry.lookup("SimServiceContext"), nullptr);
}

TEST(ClassRegistry, ScopedClassReplacesForItsScopeAndPutsTheOriginalBack) {
  auto standing = Class::create("SimDeviceLegacyHIDClient");
  // Holds the name for the whole test, so the inner scope has an earlier registration to put back.
  ScopedClass outer(standing);
  EXPECT_EQ(class_registry().lookup("SimDeviceLegacyHIDClient"), standing);
  {
    ScopedClass replacement(Class::create("SimDeviceLegacyHIDClient"));
    EXPECT_EQ(class_registry().lookup("SimDeviceLegacyHIDClient"), replacement.get());
  }
  EXPECT_EQ(class_registry().lookup("SimDeviceLegacyHIDClient"), standing);
  {
    // Nothing held this name before, so the end of the scope leaves it unregistered.
    ScopedClass fresh(Class::create("SimDisplayView"));
  }
  EXPECT_EQ(class_registry().lookup("SimDisplayView"), nullptr);
}

TEST(ClassRegistry, ClassMethodsAndAllocationThroughALookedUpClass) {
  auto context = Class::create("SimServiceContext");
  int shared_calls = 0;
  context->class_method("sharedServiceContextForDeveloperDir:error:",
                         [&](const Args& args) -> error::Result<Value> {
                           ++shared_calls;
                           // The first call below passes no arguments, yet this handler runs and
                           // counts it. Reading `args[0]` then gives a value with no string in it,
                           // which leads to the error.
                           if (!args[0].get<std::string>()) return error::Error("no developer directory");
                           return Value();
                         })
      .method("initWithDeveloperDir:connectionType:error:",
              [](Object& self, const Args&) -> error::Result<Value> { return Value(self.shared_from_this()); })
      .ivar("_developerDir", IvarType::Object)
      .on_alloc([](Object& self) { self.define_value("connectionType", 0); });
  ScopedClass registered(context);

  auto cls = class_registry().lookup("SimServiceContext");
  ASSERT_NE(cls, nullptr);
  EXPECT_TRUE(cls->responds_to("sharedServiceContextForDeveloperDir:error:"));
  EXPECT_FALSE(cls->responds_to("initWithDeveloperDir:connectionType:error:"));  // an instance method
  EXPECT_TRUE(cls->instances_respond_to("initWithDeveloperDir:connectionType:error:"));
  EXPECT_EQ(cls->invoke("sharedServiceContextForDeveloperDir:error:").error().message(), "no developer directory");
  EXPECT_TRUE(cls->invoke("sharedServiceContextForDeveloperDir:error:", {"/dev"})->is_none());
  EXPECT_EQ(shared_calls, 2);

  // The failure is returned in place of running the handler, which is why `shared_calls` stays at
  // 2.
  cls->fail_class_selector("sharedServiceContextForDeveloperDir:error:", error::Error("service unavailable"));
  EXPECT_EQ(cls->invoke("sharedServiceContextForDeveloperDir:error:", {"/dev"}).error().message(),
            "service unavailable");
  EXPECT_EQ(shared_calls, 2);
  // Removal wins over the failure set just before: the error is now the unrecognized selector one,
  // not "service unavailable".
  cls->remove_class_selector("sharedServiceContextForDeveloperDir:error:");
  EXPECT_FALSE(cls->responds_to("sharedServiceContextForDeveloperDir:error:"));
  EXPECT_EQ(cls->invoke("sharedServiceContextForDeveloperDir:error:").error().message(),
            "+[SimServiceContext sharedServiceContextForDeveloperDir:error:]: unrecognized selector sent to class");

  auto instance = cls->alloc();
  EXPECT_EQ(instance->object_class(), context);
  EXPECT_TRUE(instance->has_ivar("_developerDir"));
  // The allocation hook defined this value on the new object, so it can be read as a message
  // before any init method has run.
  EXPECT_EQ(*instance->invoke("connectionType"), Value(0));
  // The init method answers its own receiver, so the result is the object that was allocated and
  // not a second one.
  EXPECT_EQ(instance->invoke("initWithDeveloperDir:connectionType:error:", {"/dev", 0})->object(), instance);
}

}  // namespace
}  // namespace kelmora::platform::objc
