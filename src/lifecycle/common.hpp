#pragma once
// Small pieces the lifecycle's parts share.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmora::lifecycle {

//! A path as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

//! Appends `option` and `value` when there is a value.
void append_option(std::vector<std::string>& args, std::string_view option, const std::optional<std::string>& value);
void append_option(std::vector<std::string>& args, std::string_view option, const std::optional<std::uint32_t>& value);

//! Whether GET /api/health on `url` gives a JSON answer with a success status.
bool service_answers_health(const std::string& url);

//! Polls every 50 ms for up to `wait`; whether the process is gone.
bool gone_within(std::uint32_t pid, std::chrono::nanoseconds wait);

//! Calls `line` for each line of `text` (decoded as UTF-8 with replacement), without its "\n".
void for_each_line(std::string_view text, const std::function<void(std::string_view)>& line);

}  // namespace kelmora::lifecycle
