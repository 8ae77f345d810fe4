#include "android/android_management.hpp"

namespace kelmora::api::routes {

namespace {
constexpr std::string_view kNoAndroidSupport = "Android emulator support is not available in this build.";
}  // namespace

bool is_android_id(std::string_view id) { return id.size() >= 8 && id.starts_with("android:"); }

void boot_android_device(const AppState&, std::string id, AndroidDone done) {
  done(error::AppError::not_found("Unknown Android emulator " + id));
}

void android_accessibility_tree(const AppState&, std::string id, std::optional<std::uint64_t>, AndroidValueDone done) {
  done(error::AppError::not_found("Unknown Android emulator " + id));
}

void create_android_emulator(const AppState&, AndroidEmulatorRequest, AndroidValueDone done) {
  done(error::AppError::native(std::string(kNoAndroidSupport)));
}

void android_creation_options(const AppState&, AndroidValueDone done) {
  done(error::AppError::native(std::string(kNoAndroidSupport)));
}

void android_send_touch(const AppState&, std::string id, std::string, double, double, AndroidDone done) {
  done(error::AppError::not_found("Unknown Android emulator " + id));
}

}  // namespace kelmora::api::routes
