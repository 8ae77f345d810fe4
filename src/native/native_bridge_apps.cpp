// The facade's app, pasteboard, URL, appearance and recent-log operations.
#include <fmt/format.h>

#include "native/c_text.hpp"
#include "native/native_bridge.hpp"
#include "native/take_error.hpp"
#include "zrp_native.h"

namespace kelmora::native::bridge {
namespace {

// Both texts are converted before the call; the first one holding a NUL is reported.
template <class Call>
error::AppResult<void> two_text_call(std::string_view first, std::string_view second, Call call) {
  // The converted copies are locals of this function, so the pointers passed to `call` stay valid
  // until it returns. They are needed because a string_view need not end in a NUL.
  auto a = c_string(first);
  if (!a.ok()) return std::move(a).error();
  auto b = c_string(second);
  if (!b.ok()) return std::move(b).error();
  char* error = nullptr;
  // `call` is one of the C functions below: two texts and an error slot in, true for success.
  const bool ok = call(a->c_str(), b->c_str(), &error);
  if (ok) return {};
  return take_error_or_unknown(error);
}

}  // namespace

error::AppResult<void> NativeBridge::install_app(std::string_view udid, std::string_view path) const {
  return two_text_call(udid, path, &zrp_native_install_app);
}

error::AppResult<void> NativeBridge::uninstall_app(std::string_view udid, std::string_view bundle_id) const {
  return two_text_call(udid, bundle_id, &zrp_native_uninstall_app);
}

error::AppResult<void> NativeBridge::open_url(std::string_view udid, std::string_view url) const {
  return two_text_call(udid, url, &zrp_native_open_url);
}

error::AppResult<void> NativeBridge::launch_bundle(std::string_view udid, std::string_view bundle_id) const {
  // The result goes through two steps in turn, each pairing a fragment of native error text with
  // advice for the user. The fragments must match the native wording, so a change there silently
  // loses the advice. Both messages are formatted even when the launch succeeded.
  auto launched = two_text_call(udid, bundle_id, &zrp_native_launch_bundle);
  launched = with_next_step(std::move(launched), "current state: Shutdown",
                            fmt::format("Boot the simulator before launching an app on it: `kelmora boot {}`.", udid));
  // Unlike the step before, this one also passes an error kind, NotFound, for an app that is not
  // installed.
  return with_next_step(std::move(launched), "FBSOpenApplicationServiceErrorDomain, code=4",
                        fmt::format("{} is not installed on this simulator: install it with `kelmora install {} PATH`.",
                                    bundle_id, udid),
                        error::AppError::Kind::NotFound);
}

error::AppResult<void> NativeBridge::clear_app_data(std::string_view udid, std::string_view bundle_id) const {
  return two_text_call(udid, bundle_id, &zrp_native_clear_app_data);
}

// Goes straight to the native call, without the advice that `launch_bundle` attaches to its
// failures.
error::AppResult<void> NativeBridge::relaunch_bundle(std::string_view udid, std::string_view bundle_id) const {
  return two_text_call(udid, bundle_id, &zrp_native_relaunch_bundle);
}

// An empty text arrives as a pointer to a lone NUL, not as a null pointer.
error::AppResult<void> NativeBridge::set_pasteboard_text(std::string_view udid, std::string_view text) const {
  return two_text_call(udid, text, &zrp_native_set_pasteboard_text);
}

error::AppResult<void> NativeBridge::toggle_appearance(std::string_view udid) const {
  auto id = c_string(udid);
  if (!id.ok()) return std::move(id).error();
  char* error = nullptr;
  const bool ok = zrp_native_toggle_appearance(id->c_str(), &error);
  if (ok) return {};
  return take_error_or_unknown(error);
}

error::AppResult<std::string> NativeBridge::pasteboard_text(std::string_view udid) const {
  auto id = c_string(udid);
  if (!id.ok()) return std::move(id).error();
  char* error = nullptr;
  char* text = zrp_native_get_pasteboard_text(id->c_str(), &error);
  // The text and the error slot are handed over together, so the one helper settles both outcomes.
  return string_from_raw(text, error);
}

error::AppResult<std::vector<LogEntry>> NativeBridge::recent_logs(std::string_view udid, double seconds,
                                                                  std::uint64_t limit,
                                                                  const LogFilters& filters) const {
  auto id = c_string(udid);
  if (!id.ok()) return std::move(id).error();
  char* error = nullptr;
  // `limit` goes to the native call as well as to the trim below. The filters see only what came
  // back, so the result can hold fewer than `limit` entries.
  char* text = zrp_native_recent_logs(id->c_str(), seconds, limit, &error);
  auto json = string_from_raw(text, error);
  if (!json.ok()) return std::move(json).error();
  auto entries = read_log_entries(*json);
  if (!entries.ok()) return std::move(entries).error();
  // Must run before the trim: trimming first would let entries that the filters reject use up
  // places in the limit.
  filter_log_entries(*entries, filters);
  // Entries are oldest first, so the surplus is cut from the front. With 7 entries and a limit of
  // 3, the erase covers indexes 0 to 3 and keeps 4 to 6; a limit of 0 empties the list. The size
  // check keeps `end() - limit` from landing before `begin()`.
  if (entries->size() > limit) entries->erase(entries->begin(), entries->end() - static_cast<std::ptrdiff_t>(limit));
  return entries;
}

}  // namespace kelmora::native::bridge
