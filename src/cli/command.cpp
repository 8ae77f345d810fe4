/*
 * Visits the command variant and, where the record has a `command` member, that nested variant
 * too, joining their words with a space.
 */
#include "cli/command.hpp"

namespace kelmora::cli {

std::string command_words(const Command& command) {
  return std::visit(
      [](const auto& record) {
        std::string words(record.kWord);
        if constexpr (requires { record.command; })
          std::visit([&words](const auto& nested) { (words += ' ') += nested.kWord; }, record.command);
        return words;
      },
      command);
}

}  // namespace kelmora::cli
