// The commands that read logs, processes and performance, and capture the screen: `logs`,
// `stats`, `sample`, `screenshot` and `record`.
#include "cli/command_definition.hpp"
#include "cli/default_text.hpp"

namespace kelmora::cli {
namespace {

// Each default is written in the form its reader expects: float_default where the value is read as
// a double, decimal_default where it is read as an integer. So 30.0 becomes "30", 1.5 stays "1.5"
// and 200 becomes "200".
const DefaultText kLogsSeconds{[] { return float_default(30.0); }};
const DefaultText kLogsLimit{[] { return decimal_default(200); }};
const DefaultText kStatsInterval{[] { return float_default(1.5); }};
const DefaultText kSampleSeconds{[] { return decimal_default(3); }};
const DefaultText kRecordSeconds{[] { return float_default(5.0); }};

// The ids given here are the keys read_logs asks for. They are plain strings, so a rename has to
// be made in both functions; the compiler does not notice a mismatch. The same holds for the other
// pairs below.
void define_logs(CommandNode& logs) {
  add_udid_positional(logs);
  add_value_option(logs, {.id = "seconds", .default_text = &kLogsSeconds});
  add_value_option(logs, {.id = "limit", .default_text = &kLogsLimit});
}

error::Result<Command, ParseFailure> read_logs(const CommandNode& command) {
  ArgReader reader(command);
  commands::Logs logs;
  logs.udid = reader.optional<std::string>("udid", to_text);
  logs.seconds = reader.always<double>("seconds", to_number);
  logs.limit = reader.always<std::size_t>("limit", to_size);
  // A value that does not convert does not stop the function. The reader keeps the failure, and
  // finish is where it can leave instead of the command, so the filled record must not be returned
  // directly.
  return std::move(reader).finish<Command>(std::move(logs));
}

void define_stats(CommandNode& stats) {
  add_udid_positional(stats);
  // Without a default text the option may stay absent, which is why read_stats uses optional for
  // it and always for the interval.
  add_value_option(stats, {.id = "pid"});
  add_flag_option(stats, {.id = "watch"});
  add_value_option(stats, {.id = "interval", .default_text = &kStatsInterval});
}

error::Result<Command, ParseFailure> read_stats(const CommandNode& command) {
  ArgReader reader(command);
  commands::Stats stats;
  stats.udid = reader.optional<std::string>("udid", to_text);
  stats.pid = reader.optional<std::int32_t>("pid", to_i32);
  stats.watch = reader.flag("watch");
  // A watch loop cannot sleep for an infinite or undefined interval.
  stats.interval = reader.always<double>("interval", to_finite_number);
  return std::move(reader).finish<Command>(std::move(stats));
}

void define_sample(CommandNode& sample) {
  add_udid_positional(sample);
  add_value_option(sample, {.id = "pid"});
  // Whole seconds, unlike the durations of logs and record: the default is an integer text and
  // read_sample converts to an unsigned integer, so "2.5" is not accepted.
  add_value_option(sample, {.id = "seconds", .default_text = &kSampleSeconds});
}

error::Result<Command, ParseFailure> read_sample(const CommandNode& command) {
  ArgReader reader(command);
  commands::Sample sample;
  sample.udid = reader.optional<std::string>("udid", to_text);
  sample.pid = reader.optional<std::int32_t>("pid", to_i32);
  sample.seconds = reader.always<std::uint64_t>("seconds", to_u64);
  return std::move(reader).finish<Command>(std::move(sample));
}

void define_screenshot(CommandNode& screenshot) {
  add_udid_positional(screenshot);
  add_value_option(screenshot, {.id = "output", .short_name = "o"});
  add_flag_option(screenshot, {.id = "stdout"});
  // Both spellings belong to one option, so read_screenshot asks for the id with_bezel whichever
  // was typed.
  add_flag_option(screenshot, {.id = "with_bezel", .visible_alias = "bezel"});
}

error::Result<Command, ParseFailure> read_screenshot(const CommandNode& command) {
  ArgReader reader(command);
  commands::Screenshot screenshot;
  screenshot.udid = reader.optional<std::string>("udid", to_text);
  // The path and the stdout flag are read independently of each other. With neither on the line,
  // output is absent and stdout false, and the command is still valid.
  screenshot.output = reader.optional<std::filesystem::path>("output", to_path);
  screenshot.stdout = reader.flag("stdout");
  screenshot.with_bezel = reader.flag("with_bezel");
  return std::move(reader).finish<Command>(std::move(screenshot));
}

void define_record(CommandNode& record) {
  add_udid_positional(record);
  add_value_option(record, {.id = "output", .short_name = "o"});
  add_flag_option(record, {.id = "stdout"});
  add_value_option(record, {.id = "seconds", .default_text = &kRecordSeconds});
}

error::Result<Command, ParseFailure> read_record(const CommandNode& command) {
  ArgReader reader(command);
  commands::Record record;
  record.udid = reader.optional<std::string>("udid", to_text);
  record.output = reader.optional<std::filesystem::path>("output", to_path);
  record.stdout = reader.flag("stdout");
  // The default takes the same road as typed text: 5.0 is written as "5" and converted back here.
  record.seconds = reader.always<double>("seconds", to_seconds);
  return std::move(reader).finish<Command>(std::move(record));
}

}  // namespace

// Each pair holds the define function first and the read function second; add_commands calls the
// one before the parse, command_from_parsed the other after it.
const CommandDefinition kLogsDefinition{&define_logs, &read_logs};
const CommandDefinition kStatsDefinition{&define_stats, &read_stats};
const CommandDefinition kSampleDefinition{&define_sample, &read_sample};
const CommandDefinition kScreenshotDefinition{&define_screenshot, &read_screenshot};
const CommandDefinition kRecordDefinition{&define_record, &read_record};

}  // namespace kelmora::cli
