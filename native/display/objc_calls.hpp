#pragma once
// Small helpers for messaging private objects the way the bridge does: send a selector only
// when the object answers it, and read texts and numbers out of the replies.
#include <optional>
#include <string>
#include <string_view>

#include "platform/objc/object.hpp"

namespace kelmora::native::display {

bool answers(const platform::objc::ObjectRef& object, std::string_view selector);
//! Sends `selector` when answered; none when not answered or the send failed.
std::optional<platform::objc::Value> send_if_answered(const platform::objc::ObjectRef& object, std::string_view selector,
                                                      const platform::objc::Args& args = {});
//! The text reply of `selector` when answered and text; none otherwise.
std::optional<std::string> text_property(const platform::objc::ObjectRef& object, std::string_view selector);
//! Trimmed of white space and line ends; none when empty.
std::optional<std::string> trimmed(std::optional<std::string> text);
//! Writes the instance variable when the object's class declares it.
void set_ivar_if_declared(const platform::objc::ObjectRef& object, std::string_view name, platform::objc::Value value);
platform::objc::ObjectRef ivar_object(const platform::objc::ObjectRef& object, std::string_view name);
//! A new random (version 4) UUID in its upper-case text form.
std::string new_uuid_text();

}  // namespace kelmora::native::display
