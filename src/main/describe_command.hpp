#pragma once
// `kelmora describe` (alias `snapshot`): the accessibility tree of one device from the service,
// or in this process from the native layer (`--direct`, and when a request with the source
// auto fails), printed as JSON, one compact JSON line or the agent outline.
#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "accessibility/source.hpp"
#include "cli/command.hpp"
#include "error/result.hpp"

namespace kelmora {

//! The snapshot: from the service at `service_url` unless `direct`, from the native layer
//! otherwise. The direct road and a point on the service road refuse in-app sources.
error::Result<nlohmann::json> describe_ui_snapshot(std::string_view udid, std::optional<Point> point,
                                                   accessibility::AccessibilitySource source,
                                                   std::optional<std::size_t> max_depth, bool include_hidden,
                                                   bool interactive_only, bool direct, std::string_view service_url);

error::Status run_describe_command(const Cli& cli, const commands::DescribeUi& describe);

}  // namespace kelmora
