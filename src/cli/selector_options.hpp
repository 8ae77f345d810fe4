#pragma once
// The element selector block of `wait-for` and `assert`: five optional options, declared after
// the arguments already present and read back as a `SelectorArgs`.
#include "cli/arg_reader.hpp"
#include "cli/command.hpp"
#include "cli/command_node.hpp"

namespace kelmora::cli {

//! `--id`, `--label`, `--value`, `--element-type` (also `--type`, never shown) and `--index`.
void add_selector_options(CommandNode& command);

//! The five fields; an option not given is absent. Value errors stay in `reader`.
SelectorArgs read_selector_args(ArgReader& reader);

}  // namespace kelmora::cli
