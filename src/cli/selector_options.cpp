/*
 * Declares the five element selector options on a command's node, reads them back into a
 * `SelectorArgs`, and renders such a record as JSON. Declaring and reading are tied together by
 * the option ids alone, so an id must be spelled the same in both functions.
 */
#include "cli/selector_options.hpp"

#include <nlohmann/json.hpp>

#include "cli/option_declaration.hpp"

namespace kelmora::cli {

// Keeps all five keys whatever was given: a selector with only the id "ok" yields "id": "ok" and
// null for the other four. The JSON key is `elementType`, while the option id is `element_type`.
nlohmann::json SelectorArgs::to_json(const SelectorArgs& selector) {
  auto text = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  return {{"elementType", text(selector.element_type)},
          {"id", text(selector.id)},
          {"index", selector.index ? nlohmann::json(*selector.index) : nlohmann::json(nullptr)},
          {"label", text(selector.label)},
          {"value", text(selector.value)}};
}

void add_selector_options(CommandNode& command) {
  add_value_option(command, {.id = "id"});
  add_value_option(command, {.id = "label"});
  add_value_option(command, {.id = "value"});
  add_value_option(command, {.id = "element_type", .hidden_alias = "type"});
  add_value_option(command, {.id = "index"});
}

SelectorArgs read_selector_args(ArgReader& reader) {
  SelectorArgs selector;
  selector.id = reader.optional<std::string>("id", to_text);
  selector.label = reader.optional<std::string>("label", to_text);
  selector.value = reader.optional<std::string>("value", to_text);
  selector.element_type = reader.optional<std::string>("element_type", to_text);
  selector.index = reader.optional<std::size_t>("index", to_size);
  return selector;
}

}  // namespace kelmora::cli
