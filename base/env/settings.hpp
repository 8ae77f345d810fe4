#pragma once
// Process-wide settings store. The real process environment is written only during the
// single-threaded start-up; afterwards every read and run-time change of a setting goes
// through this store (an atomic snapshot seeded from the environment), and child processes
// get an explicit environment built from it.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmora::env {

using Snapshot = std::map<std::string, std::string, std::less<>>;

//! Current snapshot (never null). Seeded from `environ` on first use.
std::shared_ptr<const Snapshot> snapshot();

//! The raw value of a setting, as bytes.
std::optional<std::string> get(std::string_view name);

//! The value when it is set and valid UTF-8 ("unset or not valid Unicode" reads as absent).
std::optional<std::string> get_utf8(std::string_view name);

//! Sets / removes a setting. While the process is still single-threaded (before
//! `seal_process_environment`) the real environment is written as well.
void set(std::string_view name, std::string_view value);
void unset(std::string_view name);

//! Sets several settings in one snapshot, so that a reader sees all of them or none.
void set_all(const std::vector<std::pair<std::string, std::string>>& values);

//! Called once before the first service thread starts: from here on the real process
//! environment is never written again.
void seal_process_environment();

//! `NAME=value` strings for a child process, built from the snapshot plus overrides
//! (an override with no value removes the setting).
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& overrides = {});

//! Replaces the whole snapshot (tests only).
void reset_for_tests(Snapshot values);

}  // namespace kelmora::env
