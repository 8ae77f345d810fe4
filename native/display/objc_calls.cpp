/*
 * Probes private objects whose selectors and instance variables may be absent: a missing object,
 * an unanswered selector and a failed send all end in the same empty result, so callers need no
 * separate checks.
 */
#include "native/display/objc_calls.hpp"


#include <cstdint>

#include "random/uuid.hpp"
#include "text/ascii.hpp"

namespace kelmora::native::display {

namespace objc = platform::objc;

bool answers(const objc::ObjectRef& object, std::string_view selector) {
  return object && object->responds_to(selector);
}

std::optional<objc::Value> send_if_answered(const objc::ObjectRef& object, std::string_view selector,
                                            const objc::Args& args) {
  if (!answers(object, selector)) return std::nullopt;
  auto reply = object->invoke(selector, args);
  if (!reply.ok()) return std::nullopt;
  return std::move(*reply);
}

std::optional<std::string> text_property(const objc::ObjectRef& object, std::string_view selector) {
  auto reply = send_if_answered(object, selector);
  if (!reply) return std::nullopt;
  // A reply of another type is dropped, not converted.
  if (const auto* text = reply->get<std::string>()) return *text;
  return std::nullopt;
}

std::optional<std::string> trimmed(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  auto view = text::trim(*value);
  if (view.empty()) return std::nullopt;
  // Builds a new string, since the parameter holding the text ends with this call.
  return std::string(view);
}

void set_ivar_if_declared(const objc::ObjectRef& object, std::string_view name, objc::Value value) {
  // The outcome of the write is ignored; callers get no sign that it was skipped or failed.
  if (object && object->has_ivar(name)) (void)object->set_ivar(name, std::move(value));
}

// Null stands for a missing object as well as for a variable that yields no value.
objc::ObjectRef ivar_object(const objc::ObjectRef& object, std::string_view name) {
  if (!object) return nullptr;
  auto value = object->ivar(name);
  return value ? value->object() : nullptr;
}

std::string new_uuid_text() {
  auto uuid = random::random_uuid();
  // Without a random source every token is the nil pattern with the version bits.
  return uuid.ok() ? std::move(*uuid) : std::string("00000000-0000-4000-8000-000000000000");
}

}  // namespace kelmora::native::display
