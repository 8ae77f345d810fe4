#pragma once
// The records that element steps carry: a selector naming an element, and the payloads of the
// tap, wait, query and scroll-until-visible steps, with one touch of a touch sequence. Every
// member is optional unless noted; null reads as absent. An absent "selector" is the empty
// selector; null or a value of another kind is refused. Each record may also be written as an
// array of its members in declaration order.
#include <cstdint>
#include <optional>
#include <string>

#include "json/schema.hpp"

namespace kelmora::batch {

//! "type" is read as "elementType" (not both).
struct ElementSelectorPayload {
  std::optional<std::string> text;
  std::optional<std::string> id;
  std::optional<std::string> label;
  std::optional<std::string> value;
  std::optional<std::string> element_type;
  std::optional<std::uint64_t> index;
  std::optional<bool> enabled;
  std::optional<bool> checked;
  std::optional<bool> focused;
  std::optional<bool> selected;
  //! The string fields are unanchored regular expressions.
  std::optional<bool> regex;
  //! Compared with the label, value and hint keys: any text the element shows.
  std::optional<std::string> shown_text;
  //! Only elements on the screen count: those whose frame's centre lies within the root's frame.
  std::optional<bool> on_screen;
  //! Of matches nested inside each other only the innermost count.
  std::optional<bool> innermost;

  //! No string field, no boolean field and no index ("regex", "onScreen" and "innermost" alone
  //! do not count).
  bool empty() const;
  bool operator==(const ElementSelectorPayload&) const = default;
};

struct WaitForPayload {
  ElementSelectorPayload selector;
  std::optional<std::string> source;
  std::optional<std::uint64_t> max_depth;
  std::optional<bool> include_hidden;
  std::optional<std::uint64_t> timeout_ms;  //!< 5000 when absent; 0: one read
  std::optional<std::uint64_t> poll_ms;     //!< 100 when absent; at least 10
  bool operator==(const WaitForPayload&) const = default;
};

struct TapElementPayload {
  std::optional<double> x;
  std::optional<double> y;
  std::optional<bool> normalized;  //!< true when absent: "x" and "y" are fractions of the screen
  ElementSelectorPayload selector;
  std::optional<std::string> source;
  std::optional<std::uint64_t> max_depth;
  std::optional<bool> include_hidden;
  std::optional<std::uint64_t> wait_timeout_ms;  //!< 0 when absent: no waiting
  std::optional<std::uint64_t> poll_ms;          //!< 100 when absent; at least 10
  std::optional<std::uint64_t> duration_ms;      //!< 20 when absent: the hold
  std::optional<WaitForPayload> expect;  //!< null reads as absent
  bool operator==(const TapElementPayload&) const = default;
};

struct AccessibilityQueryPayload {
  ElementSelectorPayload selector;
  std::optional<std::string> source;
  std::optional<std::uint64_t> max_depth;
  std::optional<bool> include_hidden;
  std::optional<std::uint64_t> limit;
  bool operator==(const AccessibilityQueryPayload&) const = default;
};

struct ScrollUntilVisiblePayload {
  ElementSelectorPayload selector;
  std::optional<std::string> source;
  std::optional<std::uint64_t> max_depth;
  std::optional<bool> include_hidden;
  std::optional<std::uint64_t> timeout_ms;   //!< 10000 when absent
  std::optional<std::uint64_t> poll_ms;      //!< 100 when absent; at least 10
  std::optional<std::string> direction;      //!< "down" when absent
  std::optional<std::uint64_t> duration_ms;  //!< 350 when absent
  std::optional<std::uint32_t> steps;        //!< 12 when absent; 0 counts as 1
  bool operator==(const ScrollUntilVisiblePayload&) const = default;
};

//! One event of a touch sequence; x, y and phase are required.
struct TouchSequenceEvent {
  double x = 0;
  double y = 0;
  std::string phase;
  std::optional<std::uint64_t> delay_ms_after;
  bool operator==(const TouchSequenceEvent&) const = default;
};

const json::Struct<ElementSelectorPayload>& json_schema(json::Tag<ElementSelectorPayload>);
const json::Struct<WaitForPayload>& json_schema(json::Tag<WaitForPayload>);
const json::Struct<TapElementPayload>& json_schema(json::Tag<TapElementPayload>);
const json::Struct<AccessibilityQueryPayload>& json_schema(json::Tag<AccessibilityQueryPayload>);
const json::Struct<ScrollUntilVisiblePayload>& json_schema(json::Tag<ScrollUntilVisiblePayload>);
const json::Struct<TouchSequenceEvent>& json_schema(json::Tag<TouchSequenceEvent>);

//! Reads a count or index ("expected usize" when it does not fit 64 bits or is no integer).
bool read_usize(const json::Value& value, std::uint64_t& out, json::Decoder& d);

}  // namespace kelmora::batch

namespace kelmora::api::routes {
// Callers name the step records api::routes::ElementSelectorPayload and the like.
using batch::ElementSelectorPayload;
using batch::WaitForPayload;
using batch::TapElementPayload;
using batch::AccessibilityQueryPayload;
using batch::ScrollUntilVisiblePayload;
using batch::TouchSequenceEvent;
}  // namespace kelmora::api::routes
