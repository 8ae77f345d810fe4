#pragma once
// `kelmora wait-for` (alias `wait`), `assert` and `back`: one action each through the service,
// which waits, asserts or navigates back on the device; its answer is printed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "accessibility/source.hpp"
#include "cli/command.hpp"
#include "error/result.hpp"

namespace kelmora {

//! {"action": "waitFor" for "wait-for" (else `command_name`), "selector", "source", "maxDepth",
//! "includeHidden", "timeoutMs", "pollMs"} through the action route; "{} requires a selector
//! flag." without a selector.
error::Result<nlohmann::json> service_wait_for_selector(std::string_view service_url, std::string_view udid,
                                                        std::string_view command_name, const SelectorArgs& selector,
                                                        accessibility::AccessibilitySource source,
                                                        std::optional<std::size_t> max_depth, bool include_hidden,
                                                        std::uint64_t timeout_ms, std::uint64_t poll_ms);

error::Status run_wait_for_command(const Cli& cli, const commands::WaitFor& command);
error::Status run_assert_command(const Cli& cli, const commands::Assert& command);
error::Status run_back_command(const Cli& cli, const commands::Back& command);

}  // namespace kelmora
