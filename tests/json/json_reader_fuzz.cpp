// Parses arbitrary bytes strictly and reads them into a payload with every kind of field.
// Beyond not crashing, it checks that a document the reader accepts is one the tokenizer
// accepts with the same content, and that every error names a position.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/schema.hpp"
#include "text/json.hpp"

namespace {

using namespace kelmora;

enum class Level { Low, High };

// Can be written as an object or, through `allow_array`, as `["n", 1, 0.5]`, so the fuzzer reaches
// both readers.
struct Item {
  std::string name;
  std::int32_t weight = 0;
  std::optional<double> ratio;
};

// `id` is the sole required field, so an input as short as `{"id":""}` already decodes completely.
struct Payload {
  std::string id;
  std::uint16_t port = 0;
  std::uint32_t count = 0;
  std::uint64_t total = 0;
  bool enabled = false;
  Level level = Level::Low;
  std::optional<std::filesystem::path> root;
  std::vector<Item> items;
  std::optional<std::vector<std::string>> tags;
  // Takes a value of whatever kind, which leads the input through the free-form reader as well.
  nlohmann::json extra;
};

const json::Struct<Item>& json_schema(json::Tag<Item>) {
  static const auto schema = json::Struct<Item>("Item")
                                 .required("name", &Item::name)
                                 .defaulted("weight", &Item::weight)
                                 .optional("ratio", &Item::ratio)
                                 .allow_array();
  return schema;
}

const json::Enum<Level>& json_schema(json::Tag<Level>) {
  static const json::Enum<Level> schema("Level", {{"low", Level::Low}, {"high", Level::High}});
  return schema;
}

// Found by argument-dependent lookup through `Payload`, although the library's templates live in
// another namespace.
const json::Struct<Payload>& json_schema(json::Tag<Payload>) {
  static const auto schema = json::Struct<Payload>("Payload")
                                 .required("id", &Payload::id)
                                 .defaulted("port", &Payload::port)
                                 .defaulted("count", &Payload::count)
                                 .defaulted("total", &Payload::total)
                                 .defaulted("enabled", &Payload::enabled)
                                 .defaulted("level", &Payload::level)
                                 .optional("root", &Payload::root)
                                 .defaulted("items", &Payload::items)
                                 .optional("tags", &Payload::tags)
                                 .defaulted("extra", &Payload::extra);
  return schema;
}

// Aborts rather than asserts, so the check also works in builds that define NDEBUG and the fuzzer
// records a crash.
void check_located(const std::string& message) {
  if (message.find(" at line ") == std::string::npos || message.find(" column ") == std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A view over the fuzzer's buffer: the length comes from `size`, since the bytes need not end in
  // a zero.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(text);
  // A rejected text is checked only for its position. The tokenizer may accept it all the same,
  // for example when arrays nest 129 deep.
  if (!value.ok()) {
    check_located(value.error().message);
    return 0;
  }
  // Acceptance is tested first, so the second parse and the comparison run only on text the
  // tokenizer takes.
  if (!kelmora::json::accept_nlohmann(text) || value->to_nlohmann() != kelmora::json::parse_nlohmann(text)) std::abort();
  auto payload = json::decode<Payload>(*value);
  // Failing to fit `Payload` is a normal outcome for valid JSON; only an error without a position
  // counts as a finding.
  if (!payload.ok()) check_located(payload.error().message);
  return 0;
}
