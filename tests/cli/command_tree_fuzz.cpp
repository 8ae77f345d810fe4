// Feeds arbitrary argument vectors through the command tree: every line must end as a record
// or as a help, version or refusal exit, never as a crash or an escaping exception (a reader
// that asks for an argument its definition lacks would throw). Input: arguments separated by
// NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/command_tree.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  while (!text.empty() && args.size() < 64) {
    auto end = text.find('\0');
    args.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  auto result = kelmora::cli::parse_command_tree(args);
  if (auto* cli = std::get_if<kelmora::cli::Cli>(&result)) {
    (void)kelmora::cli::command_words(cli->command);
  } else {
    const auto& exit = std::get<kelmora::cli::ParseExit>(result);
    if (exit.status != 0 && exit.status != 2) __builtin_trap();
    if (exit.status == 2 && exit.err.empty()) __builtin_trap();
  }
  return 0;
}
