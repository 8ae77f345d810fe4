#pragma once
// The conversions every C function of the interface uses between C and native values:
// text arguments in, texts, JSON, byte copies and error texts out. They push no pool of their
// own (they run inside their caller's). Texts and bytes they allocate are released with
// zrp_native_free_string and zrp_native_free_bytes.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "native/runtime/native_error.hpp"
#include "native/runtime/shared_data.hpp"
#include "zrp_native.h"

namespace kelmora::native::capi {

//! A text argument: NULL, or a text that is not valid UTF-8, reads as the empty text.
std::string text_argument(const char* text);
//! An optional text argument: NULL is absent; a text that is not valid UTF-8 is the empty text.
std::optional<std::string> optional_text_argument(const char* text);

//! A newly allocated, NUL-terminated copy (zero-filled, one byte more than the text); the
//! empty text for an absent one. NULL only when allocation fails.
char* ZRPCopyCString(std::optional<std::string_view> text);

//! Stores a copy of the error's description ("Unknown native error." when there is no error or
//! it has none) through `error` when `error` is not NULL.
void ZRPSetErrorMessage(char** error, const std::optional<NativeError>& native_error);
void ZRPSetErrorMessage(char** error, const NativeError& native_error);

//! The compact JSON text of `object` ("{}" when it holds text that is not UTF-8). On a write
//! failure returns NULL and stores the failure's description through a non-NULL `error`.
char* ZRPJSONStringFromObject(const nlohmann::ordered_json& object, char** error);

//! {newly allocated copy, length}; {NULL, 0} for empty or absent data or when allocation fails.
zrp_native_bytes ZRPOwnedBytesFromData(std::span<const std::uint8_t> data);
zrp_native_bytes ZRPOwnedBytesFromData(const SharedData* data);

}  // namespace kelmora::native::capi
