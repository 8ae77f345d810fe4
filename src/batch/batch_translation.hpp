#pragma once
// Batch lines as the service's JSON step objects ("action" plus the step's camelCase fields).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "batch/batch_lines.hpp"
#include "error/app_error.hpp"

namespace kelmora::batch {

//! One line as one step object; quoting errors, "Empty batch step.", "Unsupported service batch
//! step `{}`." and the key and sleep readers' errors fail it.
error::AppResult<nlohmann::json> batch_line_to_json_step(std::string_view line);

//! The element selector of a line's options; every member present (null when not given).
nlohmann::json batch_selector_json(const StepOptions& options);

//! The expectation of a tap, when one of the `--expect-` selector options is given.
std::optional<nlohmann::json> batch_expectation_json(const StepOptions& options);

//! Every line translated in order; the first failing line's error ends it.
error::AppResult<std::vector<nlohmann::json>> batch_lines_to_json_steps(const std::vector<std::string>& lines);

//! The body that posts a batch: {"action": "batch", "continueOnError": flag, "steps": [...]}.
nlohmann::json service_batch_body(std::vector<nlohmann::json> steps, bool continue_on_error);

}  // namespace kelmora::batch
