/*
 * Builds the schemas by which the JSON decoder turns an element step's payload into its struct.
 * The four payloads that hold a selector share one helper, which adds the selector and
 * tree-reading members and refuses selector fields put at the wrong level; a touch event has a
 * plain schema of its own. The selector's schema refuses an object in which no key is known. Both
 * checks work from one list of field names, which has to stay in step with the selector schema.
 * Defaults for absent timings are not filled in here: those members stay unset.
 */
#include "batch/step_payloads.hpp"

#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace kelmora::batch {

using json::ArraySurplus;
using json::Struct;
using json::Tag;

// Tests whether each member was given, not what it holds: `enabled: false` or an empty `text`
// makes the selector non-empty. A selector of `regex: true` alone passes the member check below
// and is still empty here.
bool ElementSelectorPayload::empty() const {
  return !text && !id && !label && !value && !element_type && !shown_text && !index && !enabled && !checked && !focused && !selected;
}

// Handed to the schemas as the reader for `index`, `maxDepth` and `limit`; the millisecond members
// go without it and use the reader for their type.
bool read_usize(const json::Value& value, std::uint64_t& out, json::Decoder& d) {
  return json::decode_integer(value, out, d, "usize");
}

namespace {

// Must name every key of the selector schema, the alias `type` included. A key missing here would
// be refused when it stands alone in a selector, and would go unnoticed beside `selector`.
constexpr std::string_view kSelectorFields[] = {"text",    "id",      "label",   "value",    "elementType", "type",
                                                "index",   "enabled", "checked", "focused", "selected",    "regex",
                                                "shownText", "onScreen", "innermost"};

bool is_selector_field(std::string_view key) {
  for (std::string_view field : kSelectorFields)
    if (key == field) return true;
  return false;
}

// Puts the separator before each key but the first, told by `out` still being empty: keys `txt`
// and `idd` give "`txt`, `idd`".
std::string quoted_list(const std::vector<std::string_view>& keys) {
  std::string out;
  for (std::string_view key : keys) out += fmt::format("{}`{}`", out.empty() ? "" : ", ", key);
  return out;
}

//! A selector whose members are all unknown would match any element: it is refused, naming them.
bool check_selector_members(const json::Value& object, json::Decoder& d) {
  std::vector<std::string_view> unknown;
  for (const auto& member : object.members()) {
    // One known key is enough to accept the object, so `{"txt": "OK", "id": "a"}` passes here
    // while `{"txt": "OK"}` is refused.
    if (is_selector_field(member.key)) return true;
    unknown.push_back(member.key);
  }
  // Reached with no unknown keys only for `{}`, which is accepted as the empty selector. Past this
  // point the object has a member, so `front()` below is valid and is the first unknown key.
  if (unknown.empty()) return true;
  return d.fail(fmt::format("selector names no field it understands: {} (a selector takes `text`, `id`, `label`, "
                            "`value`, `elementType`, `index`, `enabled`, `checked`, `focused`, `selected`, `regex`, `shownText`, `onScreen`, `innermost`)",
                            quoted_list(unknown)),
                object.members().front().key_end);
}

//! Selector fields beside "selector" instead of inside it would be ignored, and the step would
//! act on any element: they are refused, naming them.
bool check_no_selector_fields(const json::Value& object, json::Decoder& d) {
  std::vector<std::string_view> misplaced;
  const json::Member* first = nullptr;
  for (const auto& member : object.members()) {
    // Other keys are passed over, so a payload member must never share a name with a selector
    // field: it would be refused as misplaced. `{"text": "OK", "timeoutMs": 500}` fails, naming
    // `text`.
    if (!is_selector_field(member.key)) continue;
    // Keeps the first misplaced member, whose key end is the position reported, while the loop
    // goes on to collect the rest for the message.
    if (!first) first = &member;
    misplaced.push_back(member.key);
  }
  if (misplaced.empty()) return true;
  return d.fail(fmt::format("selector fields stand beside `selector`: {}; give them inside `selector`",
                            quoted_list(misplaced)),
                first->key_end);
}

// The members with which the element payloads name and read the tree, in their order.
template <class P>
Struct<P> with_element_members(Struct<P> schema) {
  schema.check_members(check_no_selector_fields);
  // Appends to whatever the caller has already registered, so the caller decides which members
  // come before `selector` and which after `includeHidden`.
  schema.defaulted("selector", &P::selector)
      .optional("source", &P::source)
      .optional("maxDepth", &P::max_depth, read_usize)
      .optional("includeHidden", &P::include_hidden);
  return schema;
}

}  // namespace

const Struct<ElementSelectorPayload>& json_schema(Tag<ElementSelectorPayload>) {
  using P = ElementSelectorPayload;
  // Built once, on the first call, and shared from then on, so the returned reference stays valid.
  // Members are registered in the struct's declaration order, which the array form follows; keep
  // both in the same order.
  static const auto schema = Struct<P>("ElementSelectorPayload")
                                 .optional("text", &P::text)
                                 .optional("id", &P::id)
                                 .optional("label", &P::label)
                                 .optional("value", &P::value)
                                 .optional("elementType", &P::element_type)
                                 .alias("type")
                                 .optional("index", &P::index, read_usize)
                                 .optional("enabled", &P::enabled)
                                 .optional("checked", &P::checked)
                                 .optional("focused", &P::focused)
                                 .optional("selected", &P::selected)
                                 .optional("regex", &P::regex)
                                 // Defaulted, so the array form of the fields before them stays whole.
                                 .defaulted("shownText", &P::shown_text)
                                 .defaulted("onScreen", &P::on_screen)
                                 .defaulted("innermost", &P::innermost)
                                 .check_members(check_selector_members)
                                 .allow_array(ArraySurplus::Length);
  return schema;
}

const Struct<WaitForPayload>& json_schema(Tag<WaitForPayload>) {
  using P = WaitForPayload;
  static const auto schema = with_element_members(Struct<P>("WaitForPayload"))
                                 .optional("timeoutMs", &P::timeout_ms)
                                 .optional("pollMs", &P::poll_ms)
                                 .allow_array(ArraySurplus::Length);
  return schema;
}

// `expect` holds a whole WaitForPayload with a selector of its own, separate from the one that
// names the element to tap.
const Struct<TapElementPayload>& json_schema(Tag<TapElementPayload>) {
  using P = TapElementPayload;
  // The coordinates are registered before the shared members because the struct declares them
  // first: in the array form `selector` takes the fourth place, after `x`, `y` and `normalized`.
  static const auto schema = with_element_members(Struct<P>("TapElementPayload")
                                                      .optional("x", &P::x)
                                                      .optional("y", &P::y)
                                                      .optional("normalized", &P::normalized))
                                 .optional("waitTimeoutMs", &P::wait_timeout_ms)
                                 .optional("pollMs", &P::poll_ms)
                                 .optional("durationMs", &P::duration_ms)
                                 .optional("expect", &P::expect)
                                 .allow_array(ArraySurplus::Length);
  return schema;
}

const Struct<AccessibilityQueryPayload>& json_schema(Tag<AccessibilityQueryPayload>) {
  using P = AccessibilityQueryPayload;
  static const auto schema = with_element_members(Struct<P>("AccessibilityQueryPayload"))
                                 .optional("limit", &P::limit, read_usize)
                                 .allow_array(ArraySurplus::Length);
  return schema;
}

// `direction` is taken as any string; this schema does not check it against the known directions.
const Struct<ScrollUntilVisiblePayload>& json_schema(Tag<ScrollUntilVisiblePayload>) {
  using P = ScrollUntilVisiblePayload;
  static const auto schema = with_element_members(Struct<P>("ScrollUntilVisiblePayload"))
                                 .optional("timeoutMs", &P::timeout_ms)
                                 .optional("pollMs", &P::poll_ms)
                                 .optional("direction", &P::direction)
                                 .optional("durationMs", &P::duration_ms)
                                 .optional("steps", &P::steps)
                                 .allow_array(ArraySurplus::Length);
  return schema;
}

// Has no selector, so it skips the shared helper and its check for misplaced fields. `phase` must
// be present, but its text is not checked here.
const Struct<TouchSequenceEvent>& json_schema(Tag<TouchSequenceEvent>) {
  using P = TouchSequenceEvent;
  static const auto schema = Struct<P>("TouchSequenceEvent")
                                 .required("x", &P::x)
                                 .required("y", &P::y)
                                 .required("phase", &P::phase)
                                 .optional("delayMsAfter", &P::delay_ms_after)
                                 .allow_array(ArraySurplus::Length);
  return schema;
}

}  // namespace kelmora::batch
