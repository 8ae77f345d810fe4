// The stand-in for a top-level command whose definition has not landed: it accepts whatever
// follows it (the walk hands it nothing), has no help of its own and is left out of the
// listing, so that the word reaches the dispatch, which answers that it is not available.
#include "cli/command_definition.hpp"

namespace kelmora::cli {
namespace {

void define_unavailable(CLI::App& command) {
  command.allow_extras();
  command.set_help_flag();
  command.group("");
}

error::Result<Command, ParseFailure> read_unavailable(const CLI::App& command) {
  return Command{Unavailable{command.get_name()}};
}

}  // namespace

const CommandDefinition kUnavailableDefinition{&define_unavailable, &read_unavailable};

}  // namespace kelmora::cli
