#pragma once
// Device steps as JSON: one step is an object tagged by its member "action" (or an array whose
// first element is the tag and whose others are the fields by position); a batch carries a list
// of steps. Reading is strict and reports the first problem in a fixed order:
//   - the tag first ("missing field `action`", "invalid type: …, expected variant identifier",
//     "unknown variant `x`, expected one of `sleep`, … `describe`");
//   - then the members the variant knows, in ascending byte order of their names, each checked
//     for its kind when visited (others are ignored, a repeated name counts once with its last
//     value);
//   - then the first absent required field in field order.
// Integers read exactly: no fraction or exponent (5.0 and 1e3 are refused), nothing negative or
// above the field's width. No defaults are applied: an absent optional member stays empty.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "batch/step_payloads.hpp"
#include "error/result.hpp"
#include "json/value.hpp"

namespace kelmora::batch {

struct BatchStep {
  //! In the order of `Variant` and of the tag list in messages.
  enum class Kind {
    Sleep, Tap, Back, WaitFor, Assert, AssertNot, Query, ScrollUntilVisible, Key, KeySequence, Touch,
    TouchSequence, EdgeTouch, MultiTouch, Swipe, Gesture, Type, Button, Crown, Launch, OpenUrl, Home,
    DismissKeyboard, AppSwitcher, RotateLeft, RotateRight, ToggleAppearance, Describe,
  };

  struct Sleep {
    std::optional<std::uint64_t> ms;
    std::optional<double> seconds;
    bool operator==(const Sleep&) const = default;
  };
  struct Tap {
    TapElementPayload payload;
    bool operator==(const Tap&) const = default;
  };
  struct Back {
    std::optional<std::uint64_t> timeout_ms;
    std::optional<std::uint64_t> poll_ms;
    std::optional<bool> fallback_swipe;
    bool operator==(const Back&) const = default;
  };
  struct WaitFor {
    WaitForPayload payload;
    bool operator==(const WaitFor&) const = default;
  };
  struct Assert {
    WaitForPayload payload;
    bool operator==(const Assert&) const = default;
  };
  //! Also read under the tag "waitForNot".
  struct AssertNot {
    WaitForPayload payload;
    bool operator==(const AssertNot&) const = default;
  };
  struct Query {
    AccessibilityQueryPayload payload;
    bool operator==(const Query&) const = default;
  };
  struct ScrollUntilVisible {
    ScrollUntilVisiblePayload payload;
    bool operator==(const ScrollUntilVisible&) const = default;
  };
  struct Key {
    std::uint16_t key_code = 0;
    std::optional<std::uint32_t> modifiers;
    bool operator==(const Key&) const = default;
  };
  struct KeySequence {
    std::vector<std::uint16_t> key_codes;  //!< may be empty here; the executor refuses that
    std::optional<std::uint64_t> delay_ms;
    bool operator==(const KeySequence&) const = default;
  };
  struct Touch {
    double x = 0;
    double y = 0;
    std::optional<std::string> phase;
    std::optional<bool> down;
    std::optional<bool> up;
    std::optional<std::uint64_t> delay_ms;
    bool operator==(const Touch&) const = default;
  };
  struct TouchSequence {
    std::vector<TouchSequenceEvent> events;
    bool operator==(const TouchSequence&) const = default;
  };
  struct EdgeTouch {
    double x = 0;
    double y = 0;
    std::string phase;
    std::string edge;
    bool operator==(const EdgeTouch&) const = default;
  };
  struct MultiTouch {
    double x1 = 0;
    double y1 = 0;
    double x2 = 0;
    double y2 = 0;
    std::string phase;
    bool operator==(const MultiTouch&) const = default;
  };
  struct Swipe {
    double start_x = 0;
    double start_y = 0;
    double end_x = 0;
    double end_y = 0;
    std::optional<std::uint64_t> duration_ms;
    std::optional<std::uint32_t> steps;
    bool operator==(const Swipe&) const = default;
  };
  struct Gesture {
    std::string preset;
    std::optional<std::uint64_t> duration_ms;
    std::optional<double> delta;
    std::optional<std::uint32_t> steps;
    bool operator==(const Gesture&) const = default;
  };
  struct Type {
    std::string text;
    std::optional<std::uint64_t> delay_ms;
    bool operator==(const Type&) const = default;
  };
  struct Button {
    std::string button;
    std::optional<std::uint32_t> duration_ms;
    std::optional<std::string> phase;
    std::optional<std::uint32_t> usage_page;
    std::optional<std::uint32_t> usage;
    bool operator==(const Button&) const = default;
  };
  struct Crown {
    double delta = 0;
    bool operator==(const Crown&) const = default;
  };
  struct Launch {
    std::string bundle_id;
    bool stop_app = false;     //!< stop a running instance first, so the app starts afresh
    bool clear_state = false;  //!< also empty the app's data first (stops it too)
    bool operator==(const Launch&) const = default;
  };
  struct OpenUrl {
    std::string url;
    bool operator==(const OpenUrl&) const = default;
  };
  struct Home {
    bool operator==(const Home&) const = default;
  };
  struct DismissKeyboard {
    bool operator==(const DismissKeyboard&) const = default;
  };
  struct AppSwitcher {
    bool operator==(const AppSwitcher&) const = default;
  };
  struct RotateLeft {
    bool operator==(const RotateLeft&) const = default;
  };
  struct RotateRight {
    bool operator==(const RotateRight&) const = default;
  };
  struct ToggleAppearance {
    bool operator==(const ToggleAppearance&) const = default;
  };
  struct Describe {
    std::optional<std::string> source;
    std::optional<std::uint64_t> max_depth;
    std::optional<bool> include_hidden;
    bool operator==(const Describe&) const = default;
  };

  using Variant = std::variant<Sleep, Tap, Back, WaitFor, Assert, AssertNot, Query, ScrollUntilVisible, Key, KeySequence,
                               Touch, TouchSequence, EdgeTouch, MultiTouch, Swipe, Gesture, Type, Button, Crown, Launch,
                               OpenUrl, Home, DismissKeyboard, AppSwitcher, RotateLeft, RotateRight, ToggleAppearance,
                               Describe>;
  Variant step;

  Kind kind() const { return static_cast<Kind>(step.index()); }
  //! The tag the step is written with ("assertNot" for AssertNot, whichever name it was read by).
  std::string_view action() const;

  bool operator==(const BatchStep&) const = default;
};

//! A batch: the steps in run order; `continue_on_error` empty when absent or null (false).
struct BatchPayload {
  std::vector<BatchStep> steps;
  std::optional<bool> continue_on_error;
  bool operator==(const BatchPayload&) const = default;
};

//! The 29 tag names in message order ("waitForNot" after "assertNot").
const std::vector<std::string_view>& batch_step_tags();

//! The step's tag name for a kind.
std::string_view batch_step_action(BatchStep::Kind kind);

// ---- reading ---------------------------------------------------------------------------
// The messages are the decoder's own texts without prefix; they carry no position.

error::Result<BatchStep, std::string> decode_batch_step(const json::Value& value);
error::Result<BatchStep, std::string> decode_batch_step(const nlohmann::json& value);
//! A text that is not JSON gives the reader's syntax message.
error::Result<BatchStep, std::string> decode_batch_step(std::string_view text);

//! The value must be an object with "steps" (required, a sequence) and "continueOnError"
//! (optional boolean); every other member, "action" included, is ignored. Steps are not counted.
error::Result<BatchPayload, std::string> decode_batch_payload(const json::Value& value);
error::Result<BatchPayload, std::string> decode_batch_payload(const nlohmann::json& value);
error::Result<BatchPayload, std::string> decode_batch_payload(std::string_view text);

// ---- the action route's body -----------------------------------------------------------

inline constexpr std::size_t kMaxBatchSteps = 256;

//! Whether an action body is a batch: an object whose "action" is a string equal to "batch"
//! once Unicode white space is trimmed from both ends, ASCII letters compared without case.
bool is_batch_body(const json::Value& body);

//! What an action body asks for: one step or a batch of 1 to `kMaxBatchSteps` steps.
using ActionRequest = std::variant<BatchStep, BatchPayload>;

//! Reads an action body. Errors are the texts the route answers with status 400:
//! "Invalid batch action payload: {}", "Batch action must include at least one step.",
//! "Batch action cannot contain more than 256 steps." (counted only once every step has read)
//! and "Invalid action payload: {}".
error::Result<ActionRequest, std::string> decode_action_body(const json::Value& body);

// ---- writing ---------------------------------------------------------------------------

//! The step as an object: "action" and the members that hold a value (an empty selector is left
//! out). Reading it back gives the same step.
json::Value encode_batch_step(const BatchStep& step);
nlohmann::json batch_step_to_json(const BatchStep& step);

}  // namespace kelmora::batch

namespace kelmora::api::routes {
// Callers name them api::routes::BatchStep and api::routes::BatchPayload.
using batch::BatchStep;
using batch::BatchPayload;
}  // namespace kelmora::api::routes
