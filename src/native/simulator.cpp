/*
 * Reads the simulator list into records, writes a record as client JSON and tells device families
 * apart by words in its metadata. Reading goes through a private mirror of the record in which the
 * two booleans have their own type, so the decoder sends them to the lenient reader; the mirror is
 * then moved field by field into the public record. Keys are spelled once for reading and once for
 * writing, so a renamed key has to change in both places. The family tests search a lower-cased
 * text, so their words must be lower case too.
 */
#include "native/simulator.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "json/schema.hpp"
#include "text/ascii.hpp"

namespace kelmora::native::bridge {
namespace {

// A boolean field read by deserialize_boolish.
struct Boolish {
  bool value = false;
};

}  // namespace
}  // namespace kelmora::native::bridge

namespace kelmora::json {
// Ties the lenient rules to this wrapper alone, so plain `bool` fields keep their own decoding.
// The specialization has to stand before the schema below, which needs it when it names the two
// wrapped members.
template <>
struct Decode<native::bridge::Boolish> {
  static bool decode(const Value& value, native::bridge::Boolish& out, Decoder& d) {
    return native::bridge::deserialize_boolish(value, out.value, d);
  }
};
}  // namespace kelmora::json

namespace kelmora::native::bridge {
namespace {

// The record as the list spells it; only the two booleans differ from `Simulator`.
struct SimulatorText {
  std::string udid;
  std::string name;
  std::string state;
  Boolish is_booted;
  Boolish is_available;
  // Held as raw JSON because the value may be null: the key must be present, but its content is
  // passed on as listed.
  nlohmann::json last_booted_at;
  nlohmann::json data_path;
  nlohmann::json log_path;
  nlohmann::json device_type_identifier;
  std::string device_type_name;
  nlohmann::json runtime_identifier;
  std::string runtime_name;
  // This and the five fields after it stay empty when the list leaves their key out, which is the
  // usual case for an unpaired simulator.
  std::optional<std::string> paired_watch_udid;
  std::optional<std::string> paired_watch_name;
  std::optional<std::string> paired_phone_udid;
  std::optional<std::string> paired_phone_name;
  std::optional<std::string> device_pair_identifier;
  std::optional<std::string> device_pair_state;
};

struct EnvelopeText {
  std::vector<SimulatorText> simulators;
};

// Built on the first call and kept in a function-local static, so the returned reference stays
// good for later reads and concurrent first calls build it only once.
const json::Struct<SimulatorText>& json_schema(json::Tag<SimulatorText>) {
  static const auto schema = json::Struct<SimulatorText>("Simulator")
                                 .required("udid", &SimulatorText::udid)
                                 .required("name", &SimulatorText::name)
                                 .required("state", &SimulatorText::state)
                                 .required("isBooted", &SimulatorText::is_booted)
                                 .required("isAvailable", &SimulatorText::is_available)
                                 .required("lastBootedAt", &SimulatorText::last_booted_at)
                                 .required("dataPath", &SimulatorText::data_path)
                                 .required("logPath", &SimulatorText::log_path)
                                 .required("deviceTypeIdentifier", &SimulatorText::device_type_identifier)
                                 .required("deviceTypeName", &SimulatorText::device_type_name)
                                 .required("runtimeIdentifier", &SimulatorText::runtime_identifier)
                                 .required("runtimeName", &SimulatorText::runtime_name)
                                 .optional("pairedWatchUDID", &SimulatorText::paired_watch_udid)
                                 .optional("pairedWatchName", &SimulatorText::paired_watch_name)
                                 .optional("pairedPhoneUDID", &SimulatorText::paired_phone_udid)
                                 .optional("pairedPhoneName", &SimulatorText::paired_phone_name)
                                 .optional("devicePairIdentifier", &SimulatorText::device_pair_identifier)
                                 .optional("devicePairState", &SimulatorText::device_pair_state);
  return schema;
}

const json::Struct<EnvelopeText>& json_schema(json::Tag<EnvelopeText>) {
  static const auto schema =
      json::Struct<EnvelopeText>("SimulatorsEnvelope").required("simulators", &EnvelopeText::simulators);
  return schema;
}

// The initializers are positional and must follow the declaration order of `Simulator`. Many
// neighbours share a type, so swapping, say, the watch's identifier and its name would still
// compile and silently exchange them.
Simulator to_record(SimulatorText&& t) {
  return Simulator{std::move(t.udid),
                   std::move(t.name),
                   std::move(t.state),
                   t.is_booted.value,
                   t.is_available.value,
                   std::move(t.last_booted_at),
                   std::move(t.data_path),
                   std::move(t.log_path),
                   std::move(t.device_type_identifier),
                   std::move(t.device_type_name),
                   std::move(t.runtime_identifier),
                   std::move(t.runtime_name),
                   std::move(t.paired_watch_udid),
                   std::move(t.paired_watch_name),
                   std::move(t.paired_phone_udid),
                   std::move(t.paired_phone_name),
                   std::move(t.device_pair_identifier),
                   std::move(t.device_pair_state)};
}

// The view points into the string held by `value`, so that value must outlive it. Null, numbers
// and containers give an empty view instead of the exception `get_ref` would throw.
std::string_view string_or_empty(const nlohmann::json& value) {
  return value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : std::string_view();
}

// A plain substring search without word boundaries. An empty word would match every text, so the
// lists must not hold one.
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  for (auto word : words)
    if (text.find(word) != std::string_view::npos) return true;
  return false;
}

}  // namespace

// `out` is written only on the paths that return true; after a failure it keeps its former value
// and the reason is in `d`.
bool deserialize_boolish(const json::Value& value, bool& out, json::Decoder& d) {
  using Kind = json::Value::Kind;
  switch (value.kind()) {
    case Kind::Bool:
      out = value.as_bool();
      return true;
    case Kind::Unsigned:
    case Kind::Signed:
    case Kind::Float:
      // Only the integers 0 and 1. A fraction, an exponent or more than 64 bits make a float.
      if (value.kind() == Kind::Unsigned && value.as_unsigned() <= 1) {
        out = value.as_unsigned() == 1;
        return true;
      }
      // Reached by 2, which is unsigned but above 1, by -1, which is signed, and by 1.0, which is
      // a float.
      return d.fail("expected 0 or 1 for boolean field", value.end());
    case Kind::String: {
      // The spellings are compared whole and exactly: "tRUE", " true" and the empty string all end
      // in the failure below.
      const auto& s = value.as_string();
      if (s == "1" || s == "true" || s == "True" || s == "TRUE") {
        out = true;
        return true;
      }
      if (s == "0" || s == "false" || s == "False" || s == "FALSE") {
        out = false;
        return true;
      }
      return d.fail("expected boolean-like string", value.end());
    }
    default:
      // A container is reported where it opens, since its end may lie many lines further on; other
      // values are reported at their end, like the failures above.
      return d.fail("expected boolean-compatible value", value.is_container() ? value.begin() : value.end());
  }
}

error::AppResult<std::vector<Simulator>> read_simulators(std::string_view text) {
  auto envelope = json::read<EnvelopeText>(text);
  // One bad record fails the entire read, so the conversion below only ever starts from a complete
  // list. An empty list is a success with no records.
  if (!envelope.ok()) return error::AppError::internal(envelope.error().message);
  std::vector<Simulator> simulators;
  simulators.reserve(envelope->simulators.size());
  // Keeps the order of the list and moves the strings out of the local envelope, which is not used
  // again.
  for (auto& simulator : envelope->simulators) simulators.push_back(to_record(std::move(simulator)));
  return simulators;
}

nlohmann::json write_simulator(const Simulator& s) {
  // A braced list whose items are all pairs starting with a string becomes a JSON object. The held
  // values go out as they came in, so a null `dataPath` is written as null and its key is not
  // dropped.
  nlohmann::json out = {
      {"udid", s.udid},
      {"name", s.name},
      {"state", s.state},
      {"isBooted", s.is_booted},
      {"isAvailable", s.is_available},
      {"lastBootedAt", s.last_booted_at.get()},
      {"dataPath", s.data_path.get()},
      {"logPath", s.log_path.get()},
      {"deviceTypeIdentifier", s.device_type_identifier.get()},
      {"deviceTypeName", s.device_type_name},
      {"runtimeIdentifier", s.runtime_identifier.get()},
      {"runtimeName", s.runtime_name},
  };
  // Tests for presence, not content: an empty optional adds no key, while one holding an empty
  // string is still written as "".
  auto put = [&out](const char* key, const std::optional<std::string>& value) {
    if (value) out[key] = *value;
  };
  put("pairedWatchUDID", s.paired_watch_udid);
  put("pairedWatchName", s.paired_watch_name);
  put("pairedPhoneUDID", s.paired_phone_udid);
  put("pairedPhoneName", s.paired_phone_name);
  put("devicePairIdentifier", s.device_pair_identifier);
  put("devicePairState", s.device_pair_state);
  return out;
}

std::string simulator_metadata_text(const Simulator& s) {
  std::string text = s.name;
  // Each part gets its space even when it is empty. With name "A", type name "B", runtime name "C"
  // and both identifiers null the result is "a b c" followed by two spaces.
  for (std::string_view part : {std::string_view(s.device_type_name), std::string_view(s.runtime_name),
                                string_or_empty(s.device_type_identifier.get()), string_or_empty(s.runtime_identifier.get())}) {
    text += ' ';
    text += part;
  }
  return text::ascii_lower(text);
}

bool simulator_is_tvos(const Simulator& simulator) {
  // Both the spaced and the hyphenated spelling are listed because display names use spaces and
  // identifiers use hyphens: "Apple TV 4K" matches through "apple tv", "Apple-TV-4K" through
  // "apple-tv".
  static constexpr std::array<std::string_view, 4> words = {"tvos", "apple-tv", "apple tv", "appletv"};
  return contains_any(simulator_metadata_text(simulator), words);
}

bool simulator_is_watchos(const Simulator& simulator) {
  // A runtime name such as "watchOS 10.0" is enough for a match, whatever the device type is
  // called.
  static constexpr std::array<std::string_view, 3> words = {"watchos", "apple-watch", "apple watch"};
  return contains_any(simulator_metadata_text(simulator), words);
}

}  // namespace kelmora::native::bridge
