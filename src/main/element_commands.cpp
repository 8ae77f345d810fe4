/*
 * Builds the JSON body of a wait, assert or back action, sends it to the service and prints the
 * reply. The two selector commands share run_element_query, which resolves the service URL and
 * device first and then leaves the body to service_wait_for_selector; back fills its own smaller
 * body. A failure at any step returns at once, so nothing is printed unless the service has
 * answered with success.
 */
#include "main/element_commands.hpp"

#include <string>

#include <fmt/format.h>

#include "main/command_target.hpp"
#include "service_client/http_client.hpp"

namespace kelmora {
namespace {

error::Status print_reply(error::Result<nlohmann::json> reply) {
  if (!reply) return std::move(reply).error();
  cli::println_json(*reply);
  return {};
}

// Query::kWord is the command's own word and picks the action, so one body serves both commands; a
// Query type needs that constant and the selector, source, depth and timing fields read here.
template <class Query>
error::Status run_element_query(const Cli& cli, const Query& command) {
  auto target = command_target(cli, command.udid);
  if (!target) return std::move(target).error();
  return print_reply(service_wait_for_selector(target->service_url, target->udid, Query::kWord, command.selector,
                                               command.source, command.max_depth, command.include_hidden,
                                               command.timeout_ms, command.poll_interval_ms));
}

}  // namespace

error::Result<nlohmann::json> service_wait_for_selector(std::string_view service_url, std::string_view udid,
                                                        std::string_view command_name, const SelectorArgs& selector,
                                                        accessibility::AccessibilitySource source,
                                                        std::optional<std::size_t> max_depth, bool include_hidden,
                                                        std::uint64_t timeout_ms, std::uint64_t poll_ms) {
  // Checked before the body is built, so a call without a selector costs no request to the
  // service.
  if (!selector.given()) return error::Error(fmt::format("{} requires a selector flag.", command_name));
  // wait-for is the one word renamed for the service; assert passes through as it is. The maxDepth
  // key is present even without a limit, then holding null.
  const nlohmann::json body = {
      {"action", command_name == "wait-for" ? std::string("waitFor") : std::string(command_name)},
      {"selector", SelectorArgs::to_json(selector)},
      {"source", accessibility::canonical_name(source)},
      {"maxDepth", max_depth ? nlohmann::json(*max_depth) : nlohmann::json(nullptr)},
      {"includeHidden", include_hidden},
      {"timeoutMs", timeout_ms},
      {"pollMs", poll_ms}};
  return cli::service_action(service_url, udid, body, cli::client_options_for(service_url));
}

error::Status run_wait_for_command(const Cli& cli, const commands::WaitFor& command) {
  return run_element_query(cli, command);
}

error::Status run_assert_command(const Cli& cli, const commands::Assert& command) {
  return run_element_query(cli, command);
}

error::Status run_back_command(const Cli& cli, const commands::Back& command) {
  auto target = command_target(cli, command.udid);
  if (!target) return std::move(target).error();
  const nlohmann::json body = {{"action", "back"},
                               {"fallbackSwipe", command.fallback_swipe},
                               {"pollMs", command.poll_interval_ms},
                               {"timeoutMs", command.timeout_ms}};
  return print_reply(
      cli::service_action(target->service_url, target->udid, body, cli::client_options_for(target->service_url)));
}

}  // namespace kelmora
