// The facade's boot, creation and creation-options operations.
#include <nlohmann/json.hpp>

#include "json/text.hpp"
#include "native/c_text.hpp"
#include "native/native_bridge.hpp"
#include "native/take_error.hpp"
#include "zrp_native.h"

namespace kelmora::native::bridge {
namespace {

//! Native JSON text read as an arbitrary value; text that does not read is `Internal`.
error::AppResult<nlohmann::json> json_from_raw(char* text, char* error_text) {
  // A native failure is returned before any parsing, so the "not JSON" message below is used only
  // for text the native layer gave as a success.
  auto raw = string_from_raw(text, error_text);
  if (!raw.ok()) return std::move(raw).error();
  // With `false`, bad text yields a discarded value instead of an exception, which is why the
  // check follows at once. The message carries the whole raw text.
  auto value = json::parse_nlohmann(*raw, false);
  if (value.is_discarded()) return error::AppError::internal("The native layer answered text that is not JSON: " + *raw);
  return value;
}

}  // namespace

error::AppResult<void> NativeBridge::boot_simulator(std::string_view udid) const {
  auto id = c_string(udid);
  if (!id.ok()) return std::move(id).error();
  char* error = nullptr;
  if (zrp_native_boot_simulator(id->c_str(), &error)) return {};
  return take_error_or_unknown(error);
}

error::AppResult<nlohmann::json> NativeBridge::simulator_creation_options() const {
  char* error = nullptr;
  char* text = zrp_native_simulator_creation_options(&error);
  return json_from_raw(text, error);
}

error::AppResult<nlohmann::json> NativeBridge::create_simulator(
    std::string_view name, std::string_view device_type_identifier, const std::optional<std::string>& runtime_identifier,
    const std::optional<NativePairedWatchSpec>& paired_watch) const {
  // Texts are checked one after another, and the first one refused is reported. The native call
  // comes after the last check, so a bad watch name cannot leave a new simulator behind without
  // its watch.
  auto n = c_string(name);
  if (!n.ok()) return std::move(n).error();
  auto type = c_string(device_type_identifier);
  if (!type.ok()) return std::move(type).error();
  auto runtime = optional_c_string(runtime_identifier);
  if (!runtime.ok()) return std::move(runtime).error();
  // Declared outside the block below because the native call takes pointers into these strings;
  // locals of that block would be gone by then. Without a watch they stay empty.
  std::optional<std::string> watch_name, watch_type, watch_runtime;
  if (paired_watch) {
    auto wn = c_string(paired_watch->name);
    if (!wn.ok()) return std::move(wn).error();
    auto wt = c_string(paired_watch->device_type_identifier);
    if (!wt.ok()) return std::move(wt).error();
    auto wr = optional_c_string(paired_watch->runtime_identifier);
    if (!wr.ok()) return std::move(wr).error();
    // Stored only after the three watch texts have passed their checks.
    watch_name = std::move(*wn);
    watch_type = std::move(*wt);
    watch_runtime = std::move(*wr);
  }
  char* error = nullptr;
  // `c_pointer` lends pointers into the optionals above, which therefore have to live until this
  // call returns.
  char* text = zrp_native_create_simulator(n->c_str(), type->c_str(), c_pointer(*runtime), c_pointer(watch_name),
                                           c_pointer(watch_type), c_pointer(watch_runtime), &error);
  return json_from_raw(text, error);
}

}  // namespace kelmora::native::bridge
