/*
 * Guards that save state when built and put it back in their destructors. Copying is deleted, so
 * one saved state is never restored by two objects.
 */
#pragma once
// Test helpers: settings and working directory restored when the scope ends.
#include <filesystem>

#include "env/settings.hpp"

namespace kelmora::testing {

class SettingsScope {
 public:
  SettingsScope() : saved_(*env::snapshot()) {}
  ~SettingsScope() { env::reset_for_tests(saved_); }
  SettingsScope(const SettingsScope&) = delete;
  SettingsScope& operator=(const SettingsScope&) = delete;

 private:
  env::Snapshot saved_;
};

class WorkingDirScope {
 public:
  // The initializer reads the old directory before the body changes it; current_path() gives an
  // absolute path, which stays valid after the move.
  explicit WorkingDirScope(const std::filesystem::path& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~WorkingDirScope() { std::filesystem::current_path(saved_); }
  WorkingDirScope(const WorkingDirScope&) = delete;
  WorkingDirScope& operator=(const WorkingDirScope&) = delete;

 private:
  std::filesystem::path saved_;
};

}  // namespace kelmora::testing
