/*
 * Reads or replaces the text on a simulator's pasteboard through the service's HTTP interface,
 * printing a JSON result. Both commands first resolve a target, which supplies the service URL and
 * the UDID. Setting also gathers its text from one of three sources, and what a lone positional
 * argument means depends on whether standard input or a file was chosen. Text read from either of
 * those is checked as UTF-8 before it is sent.
 */
#include "commands/pasteboard_command.hpp"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/command_target.hpp"
#include "commands/positional_args.hpp"
#include "service_client/http_client.hpp"
#include "text/utf8.hpp"

namespace kelmora::commands {
namespace {

using Json = nlohmann::json;

// The bytes pass through unchanged or the whole read fails; nothing is replaced or cut, because
// the text ends up in a JSON string, which must be valid UTF-8.
error::Result<std::string> utf8_text(std::string bytes, std::string_view what) {
  if (auto bad = text::utf8_error_description(bytes)) return error::Error(fmt::format("{}: {}", what, *bad));
  return bytes;
}

error::Result<std::string> read_stdin() {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, stdin);
    bytes.append(buffer, n);
    // A short count means end of input or an error, and ferror below tells them apart. Input of
    // exactly 65536 bytes takes a second read that returns 0.
    if (n < sizeof buffer) break;
  }
  if (std::ferror(stdin)) return error::system_error(errno, "read standard input");
  return utf8_text(std::move(bytes), "read standard input");
}

error::Result<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return error::system_error(errno, fmt::format("read {}", path.string()));
  // Stream buffer iterators copy every byte, whitespace included, and binary mode prevents newline
  // translation, so the file arrives exactly as stored.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return error::system_error(errno, fmt::format("read {}", path.string()));
  return utf8_text(std::move(bytes), fmt::format("read {}", path.string()));
}

error::Status run_pasteboard_get(const cli::Cli& cli, const cli::pasteboard_commands::Get& get) {
  auto target = command_target(cli, get.udid);
  if (!target) return std::move(target).error();
  auto reply = service_client::http_request_json(target->service_url, "GET",
                                      fmt::format("/api/simulators/{}/pasteboard", service_client::url_path_component(target->udid)),
                                      std::nullopt, service_client::client_options_for(target->service_url));
  if (!reply) return std::move(reply).error();
  const auto text = reply->find("text");
  // A reply without a string under "text" prints as empty text and still counts as success.
  service_client::println_json(Json{{"text", reply->is_object() && text != reply->end() && text->is_string() ? *text : Json("")},
                         {"udid", target->udid}});
  return {};
}

error::Status run_pasteboard_set(const cli::Cli& cli, const cli::pasteboard_commands::Set& set) {
  // The flag says that the text comes from elsewhere. One positional value is then the UDID;
  // without it, that value is the text.
  auto split = parse_optional_udid_text_args("pasteboard set", set.args, set.stdin || set.file.has_value());
  if (!split) return std::move(split).error();
  // The target is resolved before the text is read, so a failure here leaves standard input
  // untouched.
  auto target = command_target(cli, split->first);
  if (!target) return std::move(target).error();
  auto text = read_text_input(split->second, set.stdin, set.file);
  if (!text) return std::move(text).error();
  auto sent = service_client::service_post_ok(target->service_url, target->udid, "pasteboard", Json{{"text", *text}},
                                   service_client::client_options_for(target->service_url));
  if (!sent) return std::move(sent).error();
  service_client::println_json(Json{{"action", "pasteboard-set"}, {"ok", true}, {"udid", target->udid}});
  return {};
}

}  // namespace

error::Result<std::string> read_text_input(const std::optional<std::string>& text, bool from_stdin,
                                           const std::optional<std::filesystem::path>& file) {
  // Counts the sources in use: none gives 0 and a file together with --stdin gives 2, both
  // refused. Past this check, the last return can rely on the file being set.
  if (int{text.has_value()} + int{from_stdin} + int{file.has_value()} != 1)
    return error::Error("Specify exactly one input source: text argument, --stdin, or --file.");
  if (text) return *text;
  if (from_stdin) return read_stdin();
  return read_file(*file);
}

error::Status run_pasteboard_command(const cli::Cli& cli, const cli::commands::Pasteboard& pasteboard) {
  if (const auto* get = std::get_if<cli::pasteboard_commands::Get>(&pasteboard.command))
    return run_pasteboard_get(cli, *get);
  // std::get throws if the variant holds anything but Set, so a new subcommand needs its own
  // branch before this line.
  return run_pasteboard_set(cli, std::get<cli::pasteboard_commands::Set>(pasteboard.command));
}

}  // namespace kelmora::commands
