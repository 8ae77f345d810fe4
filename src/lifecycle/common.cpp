/*
 * Provides small helpers for building argument lists, checking on a service or process, and going
 * through text line by line.
 */
#include "lifecycle/common.hpp"

#include <thread>

#include <nlohmann/json.hpp>

#include "lifecycle/lifecycle.hpp"
#include "service_client/http_client.hpp"
#include "text/utf8.hpp"

namespace kelmora::lifecycle {

std::string path_text(const std::filesystem::path& path) { return text::utf8_lossy(path.native()); }

void append_option(std::vector<std::string>& args, std::string_view option, const std::optional<std::string>& value) {
  if (!value) return;
  args.emplace_back(option);
  args.push_back(*value);
}

void append_option(std::vector<std::string>& args, std::string_view option,
                   const std::optional<std::uint32_t>& value) {
  // Wrapped in an optional string so that the call goes to the string overload.
  if (value) append_option(args, option, std::optional<std::string>(std::to_string(*value)));
}

bool service_answers_health(const std::string& url) {
  return service_client::http_request_json(url, "GET", "/api/health", std::nullopt, service_client::HttpClientOptions{}).ok();
}

bool gone_within(std::uint32_t pid, std::chrono::nanoseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process_exists(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last look after the deadline, so a process that ended during the final sleep counts as
  // gone and a zero `wait` still checks once.
  return !process_exists(pid);
}

// The views point into a decoded copy local to this call, so `line` must not keep them. The text
// `a\n\nb\n` gives `a`, an empty line and `b`.
void for_each_line(std::string_view text, const std::function<void(std::string_view)>& line) {
  const std::string decoded = text::utf8_lossy(text);
  std::string_view rest = decoded;
  while (!rest.empty()) {
    auto newline = rest.find('\n');
    line(rest.substr(0, newline));
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
  }
}

}  // namespace kelmora::lifecycle
