/*
 * Exercises the text side of batches: splitting a step line into words, sorting words into valued
 * options and flags, reading booleans and numbers, working out a sleep duration, and gathering
 * step lines from their source. The first tests mostly run tables of input and expected result
 * through one free function, each row independent of the others. The last group uses a fixture
 * that writes real files, since reading from a path is part of what it covers. Refusals are
 * compared by message text, so changing a message in the library means changing it here too.
 */
#include "batch/batch_lines.hpp"

#include <filesystem>
#include <fstream>
#include <cmath>
#include <sstream>
#include <variant>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace kelmora::batch {
namespace {

using Words = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Quoted and bare pieces that touch form one word: `ab"c d"e` gives `abc de`, and `'it''s'` gives
// `its`. In double quotes a backslash keeps the next character literally, so backslash-n yields
// the letter n and not a newline, while single quotes keep the backslash itself. An empty pair of
// quotes still makes a word, and `#` has no special meaning here.
TEST(TokenizeStep, QuotingEscapesAndWhiteSpace) {
  struct Case {
    std::string line;
    Words words;
  };
  const Case cases[] = {
      {"type 'it''s'", {"type", "its"}},
      {"type \"it's\"", {"type", "it's"}},
      {"type it\\ is", {"type", "it is"}},
      {"type ab\"c d\"e", {"type", "abc de"}},
      {"type \"a\\\"b\"", {"type", "a\"b"}},
      {"type \"a\\nb\"", {"type", "anb"}},
      {"type 'a\\b'", {"type", "a\\b"}},
      {"type \"\"", {"type", ""}},
      {"type '' x", {"type", "", "x"}},
      {"", {}},
      {"   \t ", {}},
      // No-break space, ideographic space and a line separator split words.
      {"tap\u00A0--x\u30001\u2028--y 2", {"tap", "--x", "1", "--y", "2"}},
      // Inside quotes they are kept.
      {"type '\u00A0a'", {"type", "\u00A0a"}},
      {"tap # note", {"tap", "#", "note"}},
      {"type caf\u00E9", {"type", "caf\u00E9"}},
  };
  for (const auto& c : cases) {
    auto words = tokenize_step(c.line);
    // The fatal form leaves the test before a refused result is dereferenced on the next line.
    ASSERT_TRUE(words.ok()) << c.line;
    EXPECT_EQ(*words, c.words) << c.line;
  }
}

// An open quote and a trailing backslash have separate messages. When both apply, as in `"abc\`,
// the dangling escape is the one reported.
TEST(TokenizeStep, RefusesOpenQuotesAndDanglingEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"type \"", "Unterminated quote in batch step."},
      {"type 'abc", "Unterminated quote in batch step."},
      {"type abc\\", "Dangling escape in batch step."},
      {"type \"abc\\", "Dangling escape in batch step."},
  };
  for (const auto& [line, message] : cases) {
    auto words = tokenize_step(line);
    ASSERT_FALSE(words.ok()) << line;
    EXPECT_EQ(words.error().message(), message) << line;
    EXPECT_EQ(words.error().kind(), error::AppError::Kind::BadRequest);
  }
}

// The two dash forms differ in what they accept as a value. After `--x`, only a following word
// that starts with `--` is refused, so `-3` becomes its value; otherwise x turns into a flag.
// After `-x`, a following word with any leading dash is refused, and `-x` then leaves neither a
// value nor a flag. An inline value is split at the first `=`, so `--a=b=c` gives `b=c`.
// Positional words are dropped.
TEST(ParseStepOptions, ValuesFlagsAndPositionalWords) {
  struct Case {
    Words words;
    Pairs values;
    Words flags;
  };
  const Case cases[] = {
      {{"--x=1", "--x", "2"}, {{"x", "1"}, {"x", "2"}}, {}},
      {{"--x", "--y", "3"}, {{"y", "3"}}, {"x"}},
      {{"--x", "-3"}, {{"x", "-3"}}, {}},
      {{"--x", "--"}, {}, {"x", ""}},
      {{"-x", "4"}, {{"x", "4"}}, {}},
      {{"-x", "-4"}, {}, {}},
      {{"-x"}, {}, {}},
      {{"-", ""}, {{"", ""}}, {}},
      {{"--delay-ms="}, {{"delay-ms", ""}}, {}},
      {{"--a=b=c"}, {{"a", "b=c"}}, {}},
      {{"--normalized", "0.5"}, {{"normalized", "0.5"}}, {}},
      {{"--x", ""}, {{"x", ""}}, {}},
      {{"word", "", "--flag"}, {}, {"flag"}},
  };
  for (const auto& c : cases) {
    const StepOptions options = parse_step_options(c.words);
    EXPECT_EQ(options.values, c.values) << ::testing::PrintToString(c.words);
    EXPECT_EQ(options.flags, c.flags) << ::testing::PrintToString(c.words);
  }
  // Repeated options stay in the list in order, and the lookup returns the last one, here `2` over
  // `1`. A name given with a value is not a flag, a flag has no value, and names are
  // case-sensitive.
  const StepOptions options = parse_step_options({"--x=1", "--x", "2", "--f", "--f"});
  EXPECT_EQ(options.value("x"), "2");
  EXPECT_TRUE(options.flag("f"));
  EXPECT_FALSE(options.flag("x"));
  EXPECT_FALSE(options.value("f").has_value());
  EXPECT_FALSE(options.value("X").has_value());
}

TEST(ValueReaders, BooleansAndIntegers) {
  EXPECT_EQ(parse_bool_value("YES"), true);
  EXPECT_EQ(parse_bool_value("On"), true);
  EXPECT_EQ(parse_bool_value("1"), true);
  EXPECT_EQ(parse_bool_value("Off"), false);
  EXPECT_EQ(parse_bool_value("0"), false);
  // The readers do not trim, so a leading space is enough to refuse a word that would otherwise
  // read.
  for (const char* text : {"y", "", " true", "2"}) EXPECT_FALSE(parse_bool_value(text).has_value()) << text;

  // A leading plus is allowed but any minus is refused, even `-0`. One above the largest value is
  // refused, not wrapped or clamped, and the 32-bit reader does the same at its own limit.
  EXPECT_EQ(parse_u64_value("+7"), 7u);
  EXPECT_EQ(parse_u64_value("18446744073709551615"), 18446744073709551615u);
  for (const char* text : {"-0", " 7", "7 ", "18446744073709551616", "+", "", "1.0", "0x10"})
    EXPECT_FALSE(parse_u64_value(text).has_value()) << text;
  EXPECT_EQ(parse_u32_value("4294967295"), 4294967295u);
  EXPECT_FALSE(parse_u32_value("4294967296").has_value());
}

TEST(ValueReaders, FloatingPoint) {
  // A number too large for a double is accepted as infinity, so callers that need a finite value
  // must check for it themselves, as the sleep duration does.
  const std::pair<const char*, double> good[] = {{"0.5", 0.5}, {".5", 0.5}, {"5.", 5}, {"+1e3", 1000}, {"-2.5E-1", -0.25},
                                                 {"1e999", HUGE_VAL}, {"-Infinity", -HUGE_VAL}, {"INF", HUGE_VAL}};
  for (const auto& [text, value] : good) EXPECT_EQ(parse_f64_value(text), value) << text;
  // NaN never compares equal, not even to itself, so it cannot sit in the table above.
  EXPECT_TRUE(std::isnan(*parse_f64_value("NaN")));
  for (const char* text : {"", ".", "+", "1e", "0x10", "nan(1)", " 1", "1 ", "+-1", "1.2.3", "e5", "infinit"})
    EXPECT_FALSE(parse_f64_value(text).has_value()) << text;
}

// A bare number counts milliseconds and fractions round to the nearest whole one: `0.5` gives 1,
// while `0.0004s` is 0.4 ms and gives 0. Values past the 64-bit range, such as `1e30`, stop at the
// maximum. A recognised option takes precedence over the word even when it is malformed: `ms` set
// to `abc` is refused although the word `500` would read. Unknown option names are ignored.
TEST(SleepDuration, WordsOptionsAndRefusals) {
  struct Case {
    Pairs values;
    std::optional<std::string> word;
    // Holds the milliseconds when the row should succeed and the exact message when it should be
    // refused; the loop branches on which one is present.
    std::variant<std::uint64_t, std::string> expected;
  };
  const std::string requires_duration = "sleep requires a duration, for example `sleep 500`, `sleep 500ms`, or `sleep 0.5s`.";
  const Case cases[] = {
      {{}, "500", 500u},
      {{}, "500ms", 500u},
      {{}, "0.5s", 500u},
      {{}, "1.5s", 1500u},
      {{}, "0.0004s", 0u},
      {{}, "0.5", 1u},
      {{}, " 250 ms ", 250u},
      {{}, "1e30", 18446744073709551615u},
      {{}, "-0", 0u},
      {{}, "ms", std::string("sleep duration must be numeric.")},
      {{}, "s", std::string("sleep duration must be numeric.")},
      {{}, "-1", std::string("sleep duration must be finite and non-negative.")},
      {{}, "nan", std::string("sleep duration must be finite and non-negative.")},
      {{}, std::nullopt, requires_duration},
      {{{"seconds", "inf"}}, std::nullopt, std::string("sleep --seconds must be finite and non-negative.")},
      {{{"milliseconds", "20"}}, std::nullopt, 20u},
      {{{"duration-ms", "7"}}, std::nullopt, 7u},
      {{{"s", "2"}}, std::nullopt, 2000u},
      {{{"seconds", "1"}, {"ms", "20"}}, std::nullopt, 20u},
      {{{"ms", "1"}, {"ms", "30"}}, std::nullopt, 30u},
      {{{"ms", "abc"}}, "500", std::string("sleep --ms must be numeric.")},
      {{{"other", "1"}}, "3", 3u},
  };
  for (const auto& c : cases) {
    auto ms = parse_batch_sleep_duration_ms(c.values, c.word);
    const std::string where = c.word.value_or("<none>");
    if (auto* value = std::get_if<std::uint64_t>(&c.expected)) {
      ASSERT_TRUE(ms.ok()) << where << ": " << ms.error().message();
      EXPECT_EQ(*ms, *value) << where;
    } else {
      ASSERT_FALSE(ms.ok()) << where;
      EXPECT_EQ(ms.error().message(), std::get<std::string>(c.expected)) << where;
    }
  }
}

// GoogleTest builds a new fixture object for each test, so the directory object and the file
// counter start afresh every time.
class ReadBatchSteps : public ::testing::Test {
 protected:
  // Binary mode keeps `\r\n` as written on platforms that translate line ends. The stream is a
  // temporary, closed at the end of its statement, so the text is on disk before the path is
  // returned. The counter gives a second file in the same test a different name.
  std::filesystem::path write(const std::string& text) {
    const auto path = dir_.path() / ("steps-" + std::to_string(++written_) + ".txt");
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  kelmora::testing::TempDir dir_;
  int written_ = 0;
};

// Only a `#` that starts the trimmed line makes a comment; `tap # note` passes through whole. Both
// line endings must give the same list, a last line without a newline still counts, and a file
// holding nothing but comments and blanks succeeds with an empty list.
TEST_F(ReadBatchSteps, FileLinesAreTrimmedWithoutBlanksAndComments) {
  const auto unix_lines = read_batch_steps({}, write("tap --x 1\n\n  # note\n  type hi  \ntap # note\nlast"), false);
  ASSERT_TRUE(unix_lines.ok());
  EXPECT_EQ(*unix_lines, (Words{"tap --x 1", "type hi", "tap # note", "last"}));
  const auto crlf = read_batch_steps({}, write("tap --x 1\r\n\r\n  # note\r\n  type hi  \r\ntap # note\r\nlast\r\n"), false);
  ASSERT_TRUE(crlf.ok());
  EXPECT_EQ(*crlf, *unix_lines);
  const auto only_comments = read_batch_steps({}, write("\n# a\n   \n\t# b\n"), false);
  ASSERT_TRUE(only_comments.ok());
  EXPECT_TRUE(only_comments->empty());
}

// Steps given as values pass through untouched, including empty ones and those starting with `#`,
// whereas standard input gets the same filtering as a file.
TEST_F(ReadBatchSteps, StepValuesAndStandardInput) {
  const auto steps = read_batch_steps({"", "# note", " tap "}, std::nullopt, false);
  ASSERT_TRUE(steps.ok());
  EXPECT_EQ(*steps, (Words{"", "# note", " tap "}));
  std::istringstream input("sleep 5\n# skip\nhome");
  const auto from_stdin = read_batch_steps({}, std::nullopt, true, input);
  ASSERT_TRUE(from_stdin.ok());
  EXPECT_EQ(*from_stdin, (Words{"sleep 5", "home"}));
}

// No source and two sources share one message.
TEST_F(ReadBatchSteps, SourceCountAndUnreadableInput) {
  const std::string message = "Specify exactly one batch source: --step, --file, or --stdin.";
  std::istringstream input("home");
  EXPECT_EQ(read_batch_steps({"tap"}, std::nullopt, true, input).error().message(), message);
  EXPECT_EQ(read_batch_steps({}, std::nullopt, false).error().message(), message);
  EXPECT_EQ(read_batch_steps({"tap"}, write("home"), false).error().message(), message);

  auto missing = read_batch_steps({}, dir_.path() / "no-such-batch-file", false);
  ASSERT_FALSE(missing.ok());
  // Only the system's part of the message is matched, which leaves the surrounding wording free to
  // change.
  EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos) << missing.error().message();
  // The bytes 0xFF and 0xFE never occur in UTF-8. The valid first line does not rescue the input:
  // the whole read is refused.
  std::istringstream bad("tap\n\xff\xfe\n");
  auto not_utf8 = read_batch_steps({}, std::nullopt, true, bad);
  ASSERT_FALSE(not_utf8.ok());
  EXPECT_NE(not_utf8.error().message().find("UTF-8"), std::string::npos);
}

}  // namespace
}  // namespace kelmora::batch
