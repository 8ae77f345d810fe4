/*
 * Sends messages to accessibility elements and translation objects and turns their replies into
 * plain values or JSON. The sends share one helper, which reads a null receiver and a failed
 * invocation alike as no reply. Its callers catch what a message raises, log it and go on with a
 * default, so one failing attribute does not end the walk over a tree. Replies bound for JSON are
 * first tested for a lossless conversion and otherwise become description text.
 */
#include "native/accessibility/ax_elements.hpp"

#include <cmath>
#include <exception>

#include <nlohmann/json.hpp>

#include "native/accessibility/ax_debug_log.hpp"
#include "platform/coresim/faults.hpp"
#include "text/ascii.hpp"

namespace kelmora::native::accessibility {

namespace objc = platform::objc;

namespace {

// Searched for inside the lower-cased role, so an entry with an upper-case letter would never
// match.
constexpr std::string_view kInteractiveRoleWords[] = {
    "button", "cell",      "checkbox", "collection", "combobox", "control", "link",      "menu",
    "picker", "radio",     "scroll",   "search",     "segmented", "select", "slider",    "stepper",
    "switch", "tab",       "table",    "textfield",  "text field", "textinput", "text input", "toggle",
    "webview"};

//! Sends `selector`; none when not answered or failed. Exceptions pass to the caller.
std::optional<objc::Value> send(const objc::ObjectRef& object, std::string_view selector, const objc::Args& args = {}) {
  // Lets callers pass on an element or translator they did not get: it reads as an unanswered
  // selector.
  if (!object) return std::nullopt;
  // An unanswered selector is an error of `invoke`: one lookup instead of two.
  auto reply = object->invoke(selector, args);
  if (!reply.ok()) return std::nullopt;
  return std::move(*reply);
}

// Must accept no kind that json_of does not convert: json_of turns an unknown kind into null, and
// the value would be lost instead of described.
bool is_json_value(const objc::Value& value) {
  switch (value.kind()) {
    case objc::Value::Kind::Bool:
    case objc::Value::Kind::Int:
    case objc::Value::Kind::UInt:
    case objc::Value::Kind::String: return true;
    // JSON has no NaN or infinity, so such a number goes out as its description.
    case objc::Value::Kind::Double: return std::isfinite(*value.get<double>());
    case objc::Value::Kind::Array: return value.get<objc::Array>()->empty();  // elements are objects
    case objc::Value::Kind::Dictionary:
      // One unfit item at any depth turns down the whole dictionary, which then becomes a single
      // description string, not a partly converted object. An empty dictionary passes.
      for (const auto& [key, item] : *value.get<objc::Dictionary>())
        if (!is_json_value(item)) return false;
      return true;
    default: return false;
  }
}

nlohmann::ordered_json json_of(const objc::Value& value) {
  switch (value.kind()) {
    case objc::Value::Kind::Bool: return *value.get<bool>();
    case objc::Value::Kind::Int: return *value.get<std::int64_t>();
    case objc::Value::Kind::UInt: return *value.get<std::uint64_t>();
    case objc::Value::Kind::Double: return *value.get<double>();
    case objc::Value::Kind::String: return *value.get<std::string>();
    // Only empty arrays get this far, because is_json_value turns down the others, so no element
    // is dropped here.
    case objc::Value::Kind::Array: return nlohmann::ordered_json::array();
    case objc::Value::Kind::Dictionary: {
      auto out = nlohmann::ordered_json::object();
      for (const auto& [key, item] : *value.get<objc::Dictionary>()) out[key] = json_of(item);
      return out;
    }
    default: return nullptr;
  }
}

}  // namespace

NativeError ZRPAXError(std::int64_t code, std::string message) {
  return {std::string(kAccessibilityBridgeDomain), code, std::move(message)};
}

std::string ZRPAXExceptionDescription() {
  // Throws the current exception again to learn its type. With no exception being handled, the
  // bare throw would end the process.
  try {
    throw;
  } catch (const platform::coresim::RaisedException& raised) {
    return raised.name + ": " + raised.reason;
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::optional<objc::Value> ZRPAXObject(const objc::ObjectRef& element, std::string_view selector) {
  try {
    return send(element, selector);
  } catch (...) {
    ZRPAXDebugLog("selector {} threw {}", selector, ZRPAXExceptionDescription());
    return std::nullopt;
  }
}

bool ZRPAXBool(const objc::ObjectRef& element, std::string_view selector) {
  auto reply = ZRPAXObject(element, selector);
  if (!reply) return false;
  auto number = reply->number();
  return number && *number != 0;
}

objc::Rect ZRPAXFrame(const objc::ObjectRef& element) {
  try {
    auto reply = send(element, "accessibilityFrame");
    if (reply) {
      // A reply of another type falls through to the zero rectangle, which ZRPAXRectIsUsable turns
      // down for its size.
      if (const auto* rect = reply->get<objc::Rect>()) return *rect;
    }
  } catch (...) {
    ZRPAXDebugLog("accessibilityFrame threw {}", ZRPAXExceptionDescription());
  }
  return {};
}

std::int64_t ZRPAXTranslationPID(const objc::ObjectRef& translation) {
  try {
    auto reply = send(translation, "pid");
    if (reply) return reply->integer().value_or(0);
  } catch (...) {
    ZRPAXDebugLog("translation pid threw {}", ZRPAXExceptionDescription());
  }
  return 0;
}

void ZRPAXSetBridgeDelegateTokenOnTranslation(const objc::ObjectRef& translation, std::string_view token) {
  try {
    // The reply is ignored: a translation that does not take the token goes unreported, and the
    // caller carries on.
    send(translation, "setBridgeDelegateToken:", {objc::Value(token)});
  } catch (...) {
    ZRPAXDebugLog("setBridgeDelegateToken threw {}", ZRPAXExceptionDescription());
  }
}

objc::ObjectRef ZRPAXMacPlatformElementFromTranslation(const objc::ObjectRef& translator,
                                                       const objc::ObjectRef& translation) {
  // The helper checks only the receiver; without this line a null translation would be sent as the
  // argument.
  if (!translation) return nullptr;
  try {
    auto reply = send(translator, "macPlatformElementFromTranslation:", {objc::Value(translation)});
    return reply ? reply->object() : nullptr;
  } catch (...) {
    ZRPAXDebugLog("macPlatformElementFromTranslation threw {}", ZRPAXExceptionDescription());
    return nullptr;
  }
}

nlohmann::ordered_json ZRPAXJSONValue(const std::optional<objc::Value>& value) {
  // Nothing must be caught first: the tests below look into the value, and an absent one cannot be
  // read.
  if (!value || value->is_none()) return nullptr;
  if (is_json_value(*value)) return json_of(*value);
  return value->description();
}

bool ZRPAXRoleLooksInteractive(std::string_view role) {
  const std::string lower = text::ascii_lower(role);
  // A match anywhere counts: "AXPopUpButton" becomes "axpopupbutton" and holds "button", while
  // "axstatictext" holds none of the words.
  for (auto word : kInteractiveRoleWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace kelmora::native::accessibility
