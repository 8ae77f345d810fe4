// The commands that run scripts of steps: `maestro test` and `batch`.
#include "cli/command_definition.hpp"

namespace kelmora::cli {
namespace {

// The single positional list "args" covers both FLOW and UDID FLOW. Neither this declaration nor
// the reading splits it, so the number of words, one or two, is what tells the forms apart later.
void define_maestro(CommandNode& maestro) {
  CommandNode& test = add_nested(maestro, "test");
  add_positional(test, {.id = "args", .value_name = "UDID_OR_FLOW", .min_values = 1, .max_values = 2,
                        .help = "FLOW, or UDID FLOW: the flow file (YAML) to run, after the device's name or UDID"});
  add_value_option(test, {.id = "artifacts_dir"});
  add_flag_option(test, {.id = "continue_on_error"});
  require_nested(maestro);
}

// The word is checked before a reader is made, because the option names asked for below are
// declared only on `test`. A nested command added in define_maestro needs a branch here too, or it
// ends as unrecognized.
error::Result<MaestroCommand, ParseFailure> read_maestro_nested(const CommandNode& nested) {
  if (nested.word != maestro_commands::Test::kWord) return unrecognized(nested);
  ArgReader reader(nested);
  maestro_commands::Test test;
  test.args = reader.list("args");
  test.artifacts_dir = reader.optional<std::filesystem::path>("artifacts_dir", to_path);
  test.continue_on_error = reader.flag("continue_on_error");
  return std::move(reader).finish<MaestroCommand>(std::move(test));
}

error::Result<Command, ParseFailure> read_maestro(const CommandNode& maestro) {
  return read_group<commands::Maestro, MaestroCommand>(maestro, &read_maestro_nested);
}

void define_batch(CommandNode& batch) {
  add_udid_positional(batch);
  // The id and the long name differ on purpose: the option is typed `--step` once per step, while
  // the id only supplies the value name, so usage reads `--step <STEPS>`.
  add_value_option(batch, {.id = "steps", .long_name = "step", .repeatable = true});
  add_value_option(batch, {.id = "file"});
  add_flag_option(batch, {.id = "stdin"});
  add_flag_option(batch, {.id = "continue_on_error"});
}

error::Result<Command, ParseFailure> read_batch(const CommandNode& command) {
  ArgReader reader(command);
  commands::Batch batch;
  batch.udid = reader.optional<std::string>("udid", to_text);
  // Asks for "step", not "steps": the declaration stores the long name on the argument and not the
  // id, so the reading has to use the same word.
  batch.steps = reader.list("step");
  batch.file = reader.optional<std::filesystem::path>("file", to_path);
  batch.stdin = reader.flag("stdin");
  // Steps may come from `--step`, `--file` or `--stdin`. None of the three is required and no
  // conflict between them is declared in this reading, so the command receives whatever
  // combination was given.
  batch.continue_on_error = reader.flag("continue_on_error");
  return std::move(reader).finish<Command>(std::move(batch));
}

}  // namespace

const CommandDefinition kMaestroDefinition{&define_maestro, &read_maestro};
const CommandDefinition kBatchDefinition{&define_batch, &read_batch};

}  // namespace kelmora::cli
