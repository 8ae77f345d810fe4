#include "android/android_management.hpp"

namespace kelmora::api::routes {

bool is_android_id(std::string_view id) { return id.size() >= 8 && id.starts_with("android:"); }

void android_accessibility_tree(const AppState&, std::string id, std::optional<std::uint64_t>, AndroidValueDone done) {
  done(error::AppError::not_found("Unknown Android emulator " + id));
}

void android_send_touch(const AppState&, std::string id, std::string, double, double, AndroidDone done) {
  done(error::AppError::not_found("Unknown Android emulator " + id));
}

}  // namespace kelmora::api::routes
