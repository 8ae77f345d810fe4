#pragma once
// `kelmora describe` (alias `snapshot`): the accessibility tree of one device from the service,
// or in this process from the native layer (`--direct`, and when a request with the source
// auto fails), printed as JSON, one compact JSON line or the agent outline. `wait-for` (alias
// `wait`) and `assert`: one action each through the service, which waits or asserts on the
// device; its answer is printed.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "accessibility/source.hpp"
#include "cli/command.hpp"
#include "error/result.hpp"

namespace kelmora::commands {

//! The snapshot: from the service at `service_url` unless `direct`, from the native layer
//! otherwise. The direct road and a point on the service road refuse in-app sources.
error::Result<nlohmann::json> describe_ui_snapshot(std::string_view udid, std::optional<cli::Point> point,
                                                   accessibility::AccessibilitySource source,
                                                   std::optional<std::size_t> max_depth, bool include_hidden,
                                                   bool interactive_only, bool direct, std::string_view service_url);

//! Whether the snapshot is a device's own tree ("source" native-ax or android-uiautomator), the
//! tree whose element references `tap @eN` takes.
bool has_device_tree(const nlohmann::json& snapshot);

//! The centre, in 0..1 of its root, of the element that "@e{reference}" names in the device's
//! own tree as the service reads it now (the tree every outline's references number).
error::Result<std::pair<double, double>> referenced_element_point(std::string_view service_url, std::string_view udid,
                                                                 std::uint64_t reference);

error::Status run_describe_command(const cli::Cli& cli, const cli::commands::DescribeUi& describe);

//! {"action": "waitFor" for "wait-for" (else `command_name`), "selector", "source", "maxDepth",
//! "includeHidden", "timeoutMs", "pollMs"} through the action route; "{} requires a selector
//! flag." without a selector.
error::Result<nlohmann::json> service_wait_for_selector(std::string_view service_url, std::string_view udid,
                                                        std::string_view command_name,
                                                        const cli::SelectorArgs& selector,
                                                        accessibility::AccessibilitySource source,
                                                        std::optional<std::size_t> max_depth, bool include_hidden,
                                                        std::uint64_t timeout_ms, std::uint64_t poll_ms);

error::Status run_wait_for_command(const cli::Cli& cli, const cli::commands::WaitFor& command);
error::Status run_assert_command(const cli::Cli& cli, const cli::commands::Assert& command);

}  // namespace kelmora::commands
