/*
 * Tells Android ids by prefix; a bare "android:" counts too.
 */
#include "android/android_management.hpp"

namespace kelmora::android {

bool is_android_id(std::string_view id) { return id.size() >= 8 && id.starts_with("android:"); }

}  // namespace kelmora::android
