#include "native/display/objc_calls.hpp"

#include <sys/random.h>

#include <cstdint>
#include <cstdio>

#include "text/trim.hpp"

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
  if (const auto* text = reply->get<std::string>()) return *text;
  return std::nullopt;
}

std::optional<std::string> trimmed(std::optional<std::string> value) {
  if (!value) return std::nullopt;
  auto view = text::trim(*value);
  if (view.empty()) return std::nullopt;
  return std::string(view);
}

void set_ivar_if_declared(const objc::ObjectRef& object, std::string_view name, objc::Value value) {
  if (object && object->has_ivar(name)) (void)object->set_ivar(name, std::move(value));
}

objc::ObjectRef ivar_object(const objc::ObjectRef& object, std::string_view name) {
  if (!object) return nullptr;
  auto value = object->ivar(name);
  return value ? value->object() : nullptr;
}

std::string new_uuid_text() {
  std::uint8_t b[16] = {};
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

}  // namespace kelmora::native::display
