#pragma once
// Guarded reads of the translator's platform elements and translation objects: every message is
// sent only when the receiver answers it, and whatever a getter raises is logged and read as the
// default (nothing, NO, 0, the zero rectangle).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "native/runtime/native_error.hpp"
#include "platform/objc/object.hpp"

namespace kelmora::native::accessibility {

inline constexpr std::string_view kAccessibilityBridgeDomain = "KelMora.AccessibilityBridge";

//! An error of the bridge's domain with `message` as its description.
NativeError ZRPAXError(std::int64_t code, std::string message);

//! The reply of `selector` when the element answers it; none when it does not, when the send
//! fails or when it raises ("selector %s threw %@").
std::optional<platform::objc::Value> ZRPAXObject(const platform::objc::ObjectRef& element, std::string_view selector);
//! A boolean reply (a number that is not 0); NO otherwise.
bool ZRPAXBool(const platform::objc::ObjectRef& element, std::string_view selector);
//! `accessibilityFrame`; the zero rectangle when not answered or raised ("accessibilityFrame threw %@").
platform::objc::Rect ZRPAXFrame(const platform::objc::ObjectRef& element);
//! The translation's `pid`; 0 when it has none or raises ("translation pid threw %@").
std::int64_t ZRPAXTranslationPID(const platform::objc::ObjectRef& translation);
void ZRPAXSetBridgeDelegateTokenOnTranslation(const platform::objc::ObjectRef& translation, std::string_view token);
//! The translator's platform element for `translation`; null when there is no translation, the
//! translator does not answer, or it raises ("macPlatformElementFromTranslation threw %@").
platform::objc::ObjectRef ZRPAXMacPlatformElementFromTranslation(const platform::objc::ObjectRef& translator,
                                                                 const platform::objc::ObjectRef& translation);

//! A reply as a JSON value: nothing is null; text, finite numbers, booleans and dictionaries
//! (or empty arrays) of such stay as they are; anything else is its description text.
nlohmann::ordered_json ZRPAXJSONValue(const std::optional<platform::objc::Value>& value);

//! Whether a role names a control: its lower-cased text holds one of the control words.
bool ZRPAXRoleLooksInteractive(std::string_view role);

//! The text of the exception being handled, for the debug log (only inside a catch block).
std::string ZRPAXExceptionDescription();

}  // namespace kelmora::native::accessibility
