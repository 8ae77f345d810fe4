/*
 * Carries values across the C boundary in both directions: incoming C strings are checked and
 * copied into owned text, and outgoing texts, JSON and bytes are copied into heap memory that the
 * caller must release. Errors leave as text through one slot, and a NULL slot turns that step into
 * a no-op. JSON is first written to text and then takes the same copying path as other strings.
 */
#include "native/capi/conversions.hpp"

#include <cstdlib>
#include <cstring>

#include "env/settings.hpp"
#include "native/capi/mismatch_marks.hpp"
#include "native/runtime/core_simulator_mismatch.hpp"
#include "native/runtime/json_writer.hpp"
#include "text/utf8.hpp"

namespace kelmora::native::capi {

std::string text_argument(const char* text) {
  if (text == nullptr) return {};
  std::string_view view(text);
  return text::is_valid_utf8(view) ? std::string(view) : std::string();
}

std::optional<std::string> optional_text_argument(const char* text) {
  if (text == nullptr) return std::nullopt;
  return text_argument(text);
}

char* ZRPCopyCString(std::optional<std::string_view> text) {
  std::string_view view = text.value_or(std::string_view());
  auto* copy = static_cast<char*>(std::calloc(view.size() + 1, 1));
  // For "abc", four zeroed bytes are allocated and three copied, so the last one is the
  // terminator. An empty view may have a null data pointer, which memcpy must not be given.
  if (copy != nullptr && !view.empty()) std::memcpy(copy, view.data(), view.size());
  return copy;
}

void ZRPSetErrorMessage(char** error, const std::optional<NativeError>& native_error) {
  if (error == nullptr) return;
  if (native_error) {
    ZRPSetErrorMessage(error, *native_error);
  } else {
    *error = ZRPCopyCString(kUnknownNativeError);
  }
}

void ZRPSetErrorMessage(char** error, const NativeError& native_error) {
  if (error == nullptr) return;
  *error = ZRPCopyCString(native_error.localized_description());
  // The mark is applied to the string just stored, so the assignment above has to come first.
  if (reports_core_simulator_mismatch(native_error)) mark_core_simulator_mismatch(*error);
}

char* ZRPJSONStringFromObject(const nlohmann::ordered_json& object, char** error) {
  auto text = write_json(object);
  if (!text.ok()) {
    ZRPSetErrorMessage(error, text.error());
    return nullptr;
  }
  return ZRPCopyCString(*text);
}

zrp_native_bytes ZRPOwnedBytesFromData(std::span<const std::uint8_t> data) {
  // malloc(0) may return either NULL or a unique pointer; leaving early gives empty data one
  // single form.
  if (data.empty()) return {nullptr, 0};
  auto* copy = static_cast<std::uint8_t*>(std::malloc(data.size()));
  if (copy == nullptr) return {nullptr, 0};
  std::memcpy(copy, data.data(), data.size());
  return {copy, data.size()};
}

zrp_native_bytes ZRPOwnedBytesFromData(const SharedData* data) {
  if (data == nullptr) return {nullptr, 0};
  return ZRPOwnedBytesFromData(data->bytes());
}

}  // namespace kelmora::native::capi
