#pragma once
// What a batch run ends with, on the service or in this process: the report, and the run's
// error when a failing step stopped it.
#include <optional>

#include <nlohmann/json.hpp>

#include "error/error.hpp"

namespace kelmora::service_client {

struct BatchOutcome {
  //! {"failureCount", "ok", "steps"}; when the run stopped, the records up to the failing step,
  //! that one included.
  nlohmann::json report;
  //! "Batch step {n} failed: {message}" (as the service's answer, when it came from one).
  std::optional<error::Error> failure;
};

}  // namespace kelmora::service_client
