/*
 * Reads device steps and batches from JSON and writes steps back. The decode functions lead to
 * read_document, which sets up a Decoder; that reaches read_batch_step, which splits off the
 * "action" tag, looks up its Kind in tag_words and jumps through kReaders to read_variant, where
 * the variant's schema fills the fields. encode_batch_step goes the other way with the same tag
 * table and schemas. The enumerators of Kind and the alternatives of Step::Variant must stay in
 * the same order, because one is cast to an index into the other.
 */
#include "batch/batch_step.hpp"

#include <array>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/parser.hpp"
#include "json/tagged.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kelmora::batch {
bool read_batch_step(const json::Value& value, BatchStep& out, json::Decoder& d);
}  // namespace kelmora::batch

namespace kelmora::json {
// Lets the decoder read a BatchStep wherever one occurs, including as an element of the `steps`
// vector. It has to stand before the first use that would instantiate Decode for this type.
template <>
struct Decode<batch::BatchStep> {
  static bool decode(const Value& value, batch::BatchStep& out, Decoder& d) {
    return batch::read_batch_step(value, out, d);
  }
};
}  // namespace kelmora::json

namespace kelmora::batch {

using json::ArraySurplus;
using json::Decoder;
using json::Struct;
using json::Tag;
using json::Value;
using Step = BatchStep;

// ---- the variants with fields ----------------------------------------------------------

const Struct<Step::Sleep>& json_schema(Tag<Step::Sleep>) {
  // Built once, on the first call, and then shared by reference. The order of the calls is also
  // the order of the elements in the array form, so ["sleep", 500] fills ms; moving a line changes
  // what existing arrays mean. Neither field is required, and nothing here chooses between them
  // when both are given.
  static const auto schema = Struct<Step::Sleep>("variant BatchStep::Sleep")
                                 .optional("ms", &Step::Sleep::ms)
                                 .optional("seconds", &Step::Sleep::seconds)
                                 .allow_array(ArraySurplus::Length);
  return schema;
}

// With every field optional, {"action":"back"} alone is a complete step; the empty fields tell the
// caller that no value was given.
const Struct<Step::Back>& json_schema(Tag<Step::Back>) {
  static const auto schema = Struct<Step::Back>("variant BatchStep::Back")
                                 .optional("timeoutMs", &Step::Back::timeout_ms)
                                 .optional("pollMs", &Step::Back::poll_ms)
                                 .optional("fallbackSwipe", &Step::Back::fallback_swipe)
                                 .allow_array(ArraySurplus::Length);
  return schema;
}

// key_code has 16 bits, so 65535 reads and 65536 is refused rather than cut down.
const Struct<Step::Key>& json_schema(Tag<Step::Key>) {
  static const auto schema = Struct<Step::Key>("variant BatchStep::Key")
                                 .required("keyCode", &Step::Key::key_code)
                                 .optional("modifiers", &Step::Key::modifiers)
                                 .allow_array(ArraySurplus::Length);
  return schema;
}

// Required means that the list is present, not that it has elements. Each code has the same 16-bit
// range as in Key.
const Struct<Step::KeySequence>& json_schema(Tag<Step::KeySequence>) {
  static const auto schema = Struct<Step::KeySequence>("variant BatchStep::KeySequence")
                                 .required("keyCodes", &Step::KeySequence::key_codes)
                                 .optional("delayMs", &Step::KeySequence::delay_ms)
                                 .allow_array(ArraySurplus::Length);
  return schema;
}

// Only the position is required. phase, down and up are read independently, so a step with all
// three, or none, decodes.
const Struct<Step::Touch>& json_schema(Tag<Step::Touch>) {
  static const auto schema = Struct<Step::Touch>("variant BatchStep::Touch")
                                 .required("x", &Step::Touch::x)
                                 .required("y", &Step::Touch::y)
                                 .optional("phase", &Step::Touch::phase)
                                 .optional("down", &Step::Touch::down)
                                 .optional("up", &Step::Touch::up)
                                 .optional("delayMs", &Step::Touch::delay_ms)
                                 .allow_array(ArraySurplus::Length);
  return schema;
}

const Struct<Step::TouchSequence>& json_schema(Tag<Step::TouchSequence>) {
  static const auto schema = Struct<Step::TouchSequence>("variant BatchStep::TouchSequence")
                                 .required("events", &Step::TouchSequence::events)
                                 .allow_array(ArraySurplus::Length);
  return schema;
}

// Unlike in Touch, phase must be given. It and edge are read as plain text, so any string passes
// this stage.
const Struct<Step::EdgeTouch>& json_schema(Tag<Step::EdgeTouch>) {
  static const auto schema = Struct<Step::EdgeTouch>("variant BatchStep::EdgeTouch")
                                 .required("x", &Step::EdgeTouch::x)
                                 .required("y", &Step::EdgeTouch::y)
                                 .required("phase", &Step::EdgeTouch::phase)
                                 .required("edge", &Step::EdgeTouch::edge)
                                 .allow_array(ArraySurplus::Length);
  return schema;
}

const Struct<Step::MultiTouch>& json_schema(Tag<Step::MultiTouch>) {
  static const auto schema = Struct<Step::MultiTouch>("variant BatchStep::MultiTouch")
                                 .required("x1", &Step::MultiTouch::x1)
                                 .required("y1", &Step::MultiTouch::y1)
                                 .required("x2", &Step::MultiTouch::x2)
                                 .required("y2", &Step::MultiTouch::y2)
                                 .required("phase", &Step::MultiTouch::phase)
                                 .allow_array(ArraySurplus::Length);
  return schema;
}

// An object with only startX is refused for startY, the first absent required field in this order.
const Struct<Step::Swipe>& json_schema(Tag<Step::Swipe>) {
  static const auto schema = Struct<Step::Swipe>("variant BatchStep::Swipe")
                                 .required("startX", &Step::Swipe::start_x)
                                 .required("startY", &Step::Swipe::start_y)
                                 .required("endX", &Step::Swipe::end_x)
                                 .required("endY", &Step::Swipe::end_y)
                                 .optional("durationMs", &Step::Swipe::duration_ms)
                                 .optional("steps", &Step::Swipe::steps)
                                 .allow_array(ArraySurplus::Length);
  return schema;
}

// delta may be a fraction, while steps and durationMs must be whole numbers. The preset name is
// not checked against a list here.
const Struct<Step::Gesture>& json_schema(Tag<Step::Gesture>) {
  static const auto schema = Struct<Step::Gesture>("variant BatchStep::Gesture")
                                 .required("preset", &Step::Gesture::preset)
                                 .optional("durationMs", &Step::Gesture::duration_ms)
                                 .optional("delta", &Step::Gesture::delta)
                                 .optional("steps", &Step::Gesture::steps)
                                 .allow_array(ArraySurplus::Length);
  return schema;
}

const Struct<Step::Type>& json_schema(Tag<Step::Type>) {
  static const auto schema = Struct<Step::Type>("variant BatchStep::Type")
                                 .required("text", &Step::Type::text)
                                 .optional("delayMs", &Step::Type::delay_ms)
                                 .allow_array(ArraySurplus::Length);
  return schema;
}

// durationMs has 32 bits here but 64 in Swipe and Gesture, so 4294967296 reads there and is
// refused here.
const Struct<Step::Button>& json_schema(Tag<Step::Button>) {
  static const auto schema = Struct<Step::Button>("variant BatchStep::Button")
                                 .required("button", &Step::Button::button)
                                 .optional("durationMs", &Step::Button::duration_ms)
                                 .optional("phase", &Step::Button::phase)
                                 .optional("usagePage", &Step::Button::usage_page)
                                 .optional("usage", &Step::Button::usage)
                                 .allow_array(ArraySurplus::Length);
  return schema;
}

const Struct<Step::Crown>& json_schema(Tag<Step::Crown>) {
  static const auto schema = Struct<Step::Crown>("variant BatchStep::Crown")
                                 .required("delta", &Step::Crown::delta)
                                 .allow_array(ArraySurplus::Length);
  return schema;
}

// stopApp and clearState are plain booleans, so an absent member reads as false and cannot be told
// apart from a written false.
const Struct<Step::Launch>& json_schema(Tag<Step::Launch>) {
  static const auto schema = Struct<Step::Launch>("variant BatchStep::Launch")
                                 .required("bundleId", &Step::Launch::bundle_id)
                                 .defaulted("stopApp", &Step::Launch::stop_app)
                                 .defaulted("clearState", &Step::Launch::clear_state)
                                 .allow_array(ArraySurplus::Length);
  return schema;
}

const Struct<Step::OpenUrl>& json_schema(Tag<Step::OpenUrl>) {
  static const auto schema = Struct<Step::OpenUrl>("variant BatchStep::OpenUrl")
                                 .required("url", &Step::OpenUrl::url)
                                 .allow_array(ArraySurplus::Length);
  return schema;
}

const Struct<Step::Describe>& json_schema(Tag<Step::Describe>) {
  static const auto schema = Struct<Step::Describe>("variant BatchStep::Describe")
                                 .optional("source", &Step::Describe::source)
                                 .optional("maxDepth", &Step::Describe::max_depth, read_usize)
                                 .optional("includeHidden", &Step::Describe::include_hidden)
                                 .allow_array(ArraySurplus::Length);
  return schema;
}

// Without allow_array, a batch has to be an object. Each element of steps goes through
// Decode<BatchStep>, and the first one that fails refuses the whole batch.
const Struct<BatchPayload>& json_schema(Tag<BatchPayload>) {
  static const auto schema = Struct<BatchPayload>("BatchPayload")
                                 .required("steps", &BatchPayload::steps)
                                 .optional("continueOnError", &BatchPayload::continue_on_error);
  return schema;
}

namespace {

// Serves reading, writing and messages. Two names, "assertNot" and "waitForNot", lead to
// AssertNot, so a position in this table is not the value of Kind: "query" is entry 7 counting
// from 0, but K::Query is 6.
const json::Enum<Step::Kind>& tag_words() {
  using K = Step::Kind;
  static const json::Enum<K> words(
      "BatchStep", {{"sleep", K::Sleep},
                    {"tap", K::Tap},
                    {"back", K::Back},
                    {"waitFor", K::WaitFor},
                    {"assert", K::Assert},
                    {"assertNot", K::AssertNot},
                    {"waitForNot", K::AssertNot},
                    {"query", K::Query},
                    {"scrollUntilVisible", K::ScrollUntilVisible},
                    {"key", K::Key},
                    {"keySequence", K::KeySequence},
                    {"touch", K::Touch},
                    {"touchSequence", K::TouchSequence},
                    {"edgeTouch", K::EdgeTouch},
                    {"multiTouch", K::MultiTouch},
                    {"swipe", K::Swipe},
                    {"gesture", K::Gesture},
                    {"type", K::Type},
                    {"button", K::Button},
                    {"crown", K::Crown},
                    {"launch", K::Launch},
                    {"openUrl", K::OpenUrl},
                    {"home", K::Home},
                    {"dismissKeyboard", K::DismissKeyboard},
                    {"appSwitcher", K::AppSwitcher},
                    {"rotateLeft", K::RotateLeft},
                    {"rotateRight", K::RotateRight},
                    {"toggleAppearance", K::ToggleAppearance},
                    {"describe", K::Describe}});
  return words;
}

// Picks the variants that only wrap a payload struct. Their payload members sit beside "action"
// and not under a "payload" key, so giving an ordinary variant a member of that name would change
// its JSON form.
template <class V>
concept PayloadVariant = requires(V v) { v.payload; };

// Reads what follows the tag (the object's other members or the array's other elements) as
// variant V.
template <class V>
bool read_variant(const Value& rest, Step& out, Decoder& d) {
  // Filled aside and moved into `out` only on success, so a failed read leaves `out` as it was.
  V value{};
  // For a variant without fields, other object members are ignored but extra array elements are
  // not: ["home", 1] fails with "invalid length 1, expected 0 elements in sequence".
  if constexpr (std::is_empty_v<V>) {
    if (rest.is_array() && !rest.items().empty())
      return d.fail(fmt::format("invalid length {}, expected 0 elements in sequence", rest.items().size()), {});
  } else if constexpr (PayloadVariant<V>) {
    if (!d.decode(rest, value.payload)) return false;
  } else {
    if (!d.decode(rest, value)) return false;
  }
  out.step = std::move(value);
  return true;
}

// A refusal stays one line: control characters of a name shown as given are escaped.
std::string one_line(std::string_view text) {
  std::string out;
  // Unsigned, because a signed char would make UTF-8 bytes from 0x80 up negative and so smaller
  // than 0x20.
  for (unsigned char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  return out;
}

using Reader = bool (*)(const Value&, Step&, Decoder&);

template <std::size_t... I>
constexpr std::array<Reader, sizeof...(I)> make_readers(std::index_sequence<I...>) {
  return {&read_variant<std::variant_alternative_t<I, Step::Variant>>...};
}

// Indexed by Kind. A new step therefore needs the same position in Kind and in Step::Variant,
// besides a name in tag_words; a mismatch would compile and read into the wrong type.
constexpr auto kReaders = make_readers(std::make_index_sequence<std::variant_size_v<Step::Variant>>{});

}  // namespace

// The tag is settled before any field is looked at, so an unknown action is reported even when
// other members are bad too.
bool read_batch_step(const Value& value, Step& out, Decoder& d) {
  json::TaggedValue tagged;
  if (!json::split_tagged(value, "action", "BatchStep", tagged, d)) return false;
  const auto& tag = tagged.tag->as_string();
  const auto kind = tag_words().find(tag);
  if (!kind) return d.fail(tag_words().unknown_variant(one_line(tag)), {});
  return kReaders[static_cast<std::size_t>(*kind)](tagged.rest, out, d);
}

namespace {

// Readers of documents: map order, null as "unit value", no positions, the message alone.
template <class T>
error::Result<T, std::string> read_document(const Value& value) {
  T out{};
  Decoder d;
  d.omit_positions();
  d.describe_null_as_unit();
  // map_ordered sorts members by name, so which of several errors is reported does not depend on
  // the order in the text.
  if (!d.decode(json::map_ordered(value), out)) return d.take_error().message;
  return out;
}

template <class T>
error::Result<T, std::string> read_text(std::string_view text) {
  auto value = json::parse(text);
  if (!value.ok()) return value.error().message;
  return read_document<T>(*value);
}

}  // namespace


const std::vector<std::string_view>& batch_step_tags() {
  static const std::vector<std::string_view> tags = [] {
    std::vector<std::string_view> out;
    for (const auto& [name, kind] : tag_words().variants()) out.push_back(name);
    return out;
  }();
  return tags;
}

std::string_view batch_step_action(BatchStep::Kind kind) { return tag_words().text(kind); }

// Derived from the active alternative, so nothing about the name the step was read by is stored.
std::string_view BatchStep::action() const { return batch_step_action(kind()); }

error::Result<BatchStep, std::string> decode_batch_step(const Value& value) { return read_document<BatchStep>(value); }
error::Result<BatchStep, std::string> decode_batch_step(const nlohmann::json& value) {
  return read_document<BatchStep>(json::from_nlohmann(value));
}
error::Result<BatchStep, std::string> decode_batch_step(std::string_view text) { return read_text<BatchStep>(text); }

error::Result<BatchPayload, std::string> decode_batch_payload(const Value& value) {
  return read_document<BatchPayload>(value);
}
error::Result<BatchPayload, std::string> decode_batch_payload(const nlohmann::json& value) {
  return read_document<BatchPayload>(json::from_nlohmann(value));
}
error::Result<BatchPayload, std::string> decode_batch_payload(std::string_view text) {
  return read_text<BatchPayload>(text);
}

bool is_batch_body(const Value& body) {
  const Value* action = body.find("action");
  return action && action->is_string() &&
         text::equals_ignoring_ascii_case(text::trim_unicode(action->as_string()), "batch");
}

error::Result<ActionRequest, std::string> decode_action_body(const Value& body) {
  // A body with a missing or non-string action also takes this branch, so its error carries the
  // single-step prefix.
  if (!is_batch_body(body)) {
    auto step = decode_batch_step(body);
    if (!step.ok()) return "Invalid action payload: " + step.error();
    return ActionRequest(std::move(*step));
  }
  auto batch = decode_batch_payload(body);
  if (!batch.ok()) return "Invalid batch action payload: " + batch.error();
  // decode_batch_payload lets an empty or overlong list through, so the bounds of 1 and 256 steps
  // are enforced here; calling that function alone applies no limit.
  if (batch->steps.empty()) return std::string("Batch action must include at least one step.");
  if (batch->steps.size() > kMaxBatchSteps)
    return fmt::format("Batch action cannot contain more than {} steps.", kMaxBatchSteps);
  return ActionRequest(std::move(*batch));
}

Value encode_batch_step(const BatchStep& step) {
  // "action" goes first; the fields follow it at the same level.
  Value::Object members{json::Member{"action", {}, Value::string(std::string(step.action()))}};
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        // The return for a variant without fields leaves just this lambda, so the object still
        // gets built with "action" alone. For the rest, payload members are encoded without their
        // wrapper, mirroring read_variant.
        Value fields;
        if constexpr (std::is_empty_v<V>) return;
        else if constexpr (PayloadVariant<V>) fields = json::encode(v.payload);
        else fields = json::encode(v);
        for (auto& member : fields.members()) members.push_back(std::move(member));
      },
      step.step);
  return Value::object(std::move(members));
}

// Goes through encode_batch_step so that both JSON forms hold the same members.
nlohmann::json batch_step_to_json(const BatchStep& step) { return encode_batch_step(step).to_nlohmann(); }

}  // namespace kelmora::batch
