#pragma once
// Replaces the settings store for one test and restores what was there before.
#include "env/settings.hpp"

namespace kelmora::testing {

class ScopedSettings {
 public:
  explicit ScopedSettings(env::Snapshot values = {}) : saved_(*env::snapshot()) { env::reset_for_tests(std::move(values)); }
  ~ScopedSettings() { env::reset_for_tests(std::move(saved_)); }
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

 private:
  env::Snapshot saved_;
};

}  // namespace kelmora::testing
