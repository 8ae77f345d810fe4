/*
 * Follows a Maestro flow from its text to the steps it would run, without running any. A flow is
 * read into a header and a list of YAML commands; each command is then planned on its own into a
 * service step, a screenshot or a pause. planned() turns such a result, or its error, into JSON,
 * so that tables can compare all outcomes alike. Other tests cover the reading of files, the form
 * of text patterns, and the check that refuses a whole flow before its first step. The last test
 * compares the division into documents with a Python YAML parser.
 */
#include "batch/maestro_flow.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <variant>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "support/temp_dir.hpp"

namespace kelmora::batch {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

const fs::path kFixtures = BATCH_FIXTURES;

// A fixture that cannot be read yields a flow without commands, so expect_plans() then also stops
// at its count check, naming the fixture.
MaestroFlow read_fixture(const std::string& name) {
  auto flow = read_maestro_flow(kFixtures / name);
  EXPECT_TRUE(flow.ok()) << name << ": " << (flow.ok() ? "" : flow.error().to_string());
  return flow.ok() ? std::move(*flow) : MaestroFlow{};
}

//! What one command plans to, as JSON: {"step", "detail"}, {"screenshot"}, {"pauseMs"} or {"error"}.
Json planned(const YamlValue& command, const std::optional<std::string>& app_id = std::nullopt) {
  // A plan holds one of three alternatives. The first two are tried through pointers, which are
  // null when the plan holds something else; the final std::get would throw if a fourth
  // alternative were added and not handled here. The four outcomes have different member names, so
  // an error can never equal a step.
  auto plan = plan_maestro_command(command, app_id);
  if (!plan) return {{"error", plan.error().message()}};
  if (auto* step = std::get_if<MaestroServiceStep>(&*plan)) return {{"step", step->step}, {"detail", step->detail}};
  if (auto* shot = std::get_if<MaestroScreenshot>(&*plan)) return {{"screenshot", shot->file_name.string()}};
  return {{"pauseMs", std::get<MaestroPause>(*plan).ms}};
}

// One command of a fixture: the name reported for it and its plan in the form that planned()
// returns.
struct Expected {
  std::string name;
  Json plan;
};

// Compares a fixture command by command, in file order. The count check is fatal because the loop
// indexes both lists by the same number. Each command is planned with the application id of the
// header, as `launchApp` may depend on it.
void expect_plans(const std::string& fixture, const std::vector<Expected>& expected) {
  const MaestroFlow flow = read_fixture(fixture);
  ASSERT_EQ(flow.commands.size(), expected.size()) << fixture;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(maestro_command_name(flow.commands[i]), expected[i].name) << fixture << " #" << i;
    EXPECT_EQ(planned(flow.commands[i], flow.app_id), expected[i].plan) << fixture << " #" << i;
  }
}

// Every selector of a flow counts only what is on the screen and the innermost of nested matches.
Json selector(Json members) {
  // The selector that a mapping produces: unlike the one from a bare string, it lists all its
  // members, with null for those not given.
  Json all = {{"text", nullptr},    {"shownText", nullptr}, {"regex", false},   {"id", nullptr},
              {"label", nullptr},   {"value", nullptr},     {"elementType", nullptr}, {"index", nullptr},
              {"enabled", nullptr}, {"checked", nullptr},   {"focused", nullptr}, {"selected", nullptr},
              {"onScreen", true},   {"innermost", true}};
  // An empty pair of braces arrives here as null, not as an empty object, and update() throws on
  // anything but an object. The test lets `selector({})` stand for a selector with nothing set.
  if (members.is_object()) all.update(members);
  return all;
}

//! The selector of a bare string whose text pattern is `body`.
Json bare(const std::string& body) {
  // The prefix turns on case-insensitive matching and lets a dot match a line break, and the
  // anchors demand the whole text. The group around the body is needed because a body may contain
  // `|`: in `^A|B$` the first anchor would bind to A alone and the last one to B alone. A bare
  // string yields just these four members, without the nulls of the mapping form.
  return {{"shownText", "(?is)^(?:" + body + ")$"}, {"regex", true}, {"onScreen", true}, {"innermost", true}};
}

//! A mapping's text pattern whose body is `body`.
Json shown(const std::string& body) { return "(?is)^(?:" + body + ")$"; }

// A space of a flow's text as its pattern writes it.
const std::string sp = "(?: |\\r?\\n)";

// The detail defaults to null, which is what a command has when it reports nothing beyond its
// step.
Json step(Json body, Json detail = nullptr) { return {{"step", std::move(body)}, {"detail", std::move(detail)}}; }

// `launchApp` takes the application id from the header unless the command names its own, as the
// row with `com.example.other` does. `stopApp` is true unless it is switched off, while
// `clearState` appears only when asked for. An option that cannot be carried out gives an error in
// place of a launch without it. The last row shows that `stopApp` is known as an option but not as
// a command.
TEST(MaestroFlowFixtures, LaunchAppIsFilledFromTheHeader) {
  const Json launch = step({{"action", "launch"}, {"bundleId", "com.example.fixture"}, {"stopApp", true}},
                           {{"bundleId", "com.example.fixture"}});
  expect_plans("launch_with_header.yaml",
               {{"launchApp", launch},
                {"launchApp", launch},
                {"launchApp", launch},
                {"launchApp", {{"error", "`launchApp` cannot honour `permissions` (this launch option is not supported)."}}},
                {"launchApp", step({{"action", "launch"}, {"bundleId", "com.example.fixture"}, {"stopApp", true}, {"clearState", true}},
                                   {{"bundleId", "com.example.fixture"}})},
                {"launchApp", step({{"action", "launch"}, {"bundleId", "com.example.fixture"}, {"stopApp", false}},
                                   {{"bundleId", "com.example.fixture"}})},
                {"launchApp", step({{"action", "launch"}, {"bundleId", "com.example.other"}, {"stopApp", true}},
                                   {{"bundleId", "com.example.other"}})},
                {"stopApp", {{"error", "Unsupported Maestro command `stopApp` in this compatibility runner."}}}});
  EXPECT_EQ(read_fixture("launch_with_header.yaml").app_id, "com.example.fixture");
}

TEST(MaestroFlowFixtures, TapsTypingAndErasing) {
  // Round brackets matter: this is 64 copies of the value 42, the code of the backspace key,
  // whereas braces would make a list of the two numbers 64 and 42. 64 is the number of characters
  // erased when the command gives none.
  std::vector<std::uint16_t> backspaces(64, 42);
  // A point in percent becomes fractions with `normalized` true, so 50% and 25% give 0.5 and 0.25;
  // a point in pixels keeps its numbers with `normalized` false. The row with `\+123456` has two
  // alternatives, since as a pattern that text matches "+123456" but not itself, and the second
  // alternative is the same text escaped. Erasing is expressed as one backspace code for each
  // character, which is why a count above 512 is refused.
  expect_plans(
      "tap_and_text.yaml",
      {{"tapOn", step({{"action", "tap"}, {"selector", bare("Sign" + sp + "in")}, {"waitTimeoutMs", 5000}})},
       {"tapOn", step({{"action", "tap"}, {"selector", selector({{"id", "login.button"}})}, {"waitTimeoutMs", 2000}})},
       {"tapOn", step({{"action", "tap"}, {"selector", selector({{"shownText", shown(".*button.*")}, {"regex", true}})}, {"waitTimeoutMs", 5000}})},
       {"tapOn",
        step({{"action", "tap"}, {"selector", selector({{"shownText", shown("OK")}, {"regex", true}, {"id", "^a\\.b$"}})}, {"waitTimeoutMs", 5000}})},
       {"tapOn", step({{"action", "tap"}, {"selector", bare("(?:\\+123456)|\\\\\\+123456")}, {"waitTimeoutMs", 5000}})},
       {"tapOn", step({{"action", "tap"}, {"x", 0.5}, {"y", 0.25}, {"normalized", true}})},
       {"tapOn", step({{"action", "tap"}, {"x", 100.0}, {"y", 200.0}, {"normalized", false}})},
       {"inputText", step({{"action", "type"}, {"text", "hello world"}})},
       {"inputText", step({{"action", "type"}, {"text", "secret"}})},
       {"eraseText", step({{"action", "keySequence"}, {"keyCodes", backspaces}, {"delayMs", 5}}, {{"charactersToErase", 64}})},
       {"eraseText", step({{"action", "keySequence"}, {"keyCodes", {42, 42, 42, 42, 42, 42}}, {"delayMs", 5}}, {{"charactersToErase", 6}})},
       {"eraseText", step({{"action", "keySequence"}, {"keyCodes", {42, 42, 42}}, {"delayMs", 5}}, {{"charactersToErase", 3}})},
       {"eraseText", {{"error", "eraseText cannot erase more than 512 characters."}}}});
}

TEST(MaestroFlowFixtures, AssertionsAndScrolling) {
  // An assertion waits 5000 ms by default and a scroll 10000 ms. The direction is passed on in the
  // letter case of the flow, so both `DOWN` and `down` reach the step; the default is written in
  // lower case.
  expect_plans(
      "assert_and_scroll.yaml",
      {{"assertVisible", step({{"action", "assert"}, {"selector", bare("Welcome")}, {"timeoutMs", 5000}})},
       {"assertVisible",
        step({{"action", "assert"}, {"selector", selector({{"id", "greeting"}, {"enabled", true}, {"index", 2}})}, {"timeoutMs", 5000}})},
       {"assertNotVisible",
        step({{"action", "assertNot"}, {"selector", selector({{"shownText", shown("Loading")}, {"regex", true}})}, {"timeoutMs", 5000}})},
       {"scrollUntilVisible", step({{"action", "scrollUntilVisible"},
                                    {"selector", selector({{"shownText", shown("Settings")}, {"regex", true}})},
                                    {"direction", "DOWN"},
                                    {"timeoutMs", 20000}})},
       // A bare string is the selector only; it scrolls down.
       {"scrollUntilVisible", step({{"action", "scrollUntilVisible"},
                                    {"selector", bare("Footer")},
                                    {"direction", "down"},
                                    {"timeoutMs", 10000}})},
       {"scrollUntilVisible", step({{"action", "scrollUntilVisible"},
                                    {"selector", selector({{"id", "top"}})},
                                    {"direction", "UP"},
                                    {"timeoutMs", 10000}})}});
}

TEST(MaestroFlowFixtures, SwipesKeysPausesScreenshotsAndLinks) {
  const Json two_points = {{"error", "swipe `start` and `end` must be percentages of the screen, for example `90%, 50%`."}};
  // Two points in percent become fractions: `90%, 50%` gives 0.9 and 0.5. The detail keeps the
  // texts as they were written, so a report shows what the flow said. A swipe without a duration
  // carries no `durationMs` at all, leaving the choice to whoever runs the step. `pressKey` turns
  // `Home` into the `home` action and not into a key code, although the key parser knows a key of
  // that name. A pause is capped at 10000 ms, and a screenshot without a name is called
  // `screenshot.png`.
  expect_plans(
      "swipe_keys_misc.yaml",
      {// The direction is the finger's: right moves it rightwards, which is the scroll-left gesture.
       {"swipe", step({{"action", "gesture"}, {"preset", "scroll-left"}, {"durationMs", 400}}, {{"direction", "RIGHT"}})},
       {"swipe", step({{"action", "gesture"}, {"preset", "scroll-down"}}, {{"direction", "up"}})},
       {"swipe", step({{"action", "gesture"}, {"preset", "scroll-down"}}, {{"direction", "up"}})},
       {"swipe", step({{"action", "swipe"}, {"startX", 0.9}, {"startY", 0.5}, {"endX", 0.1}, {"endY", 0.5}},
                      {{"start", "90%, 50%"}, {"end", "10%, 50%"}})},
       {"swipe", two_points},
       {"swipe", {{"error", "Unsupported Maestro swipe direction `diagonal`."}}},
       {"pressKey", step({{"action", "home"}}, {{"key", "Home"}})},
       {"pressKey", step({{"action", "key"}, {"keyCode", 40}, {"modifiers", 0}}, {{"key", "Enter"}})},
       {"pressKey", {{"error", "Unsupported key `Volume Up`."}}},
       {"waitForAnimationToEnd", {{"pauseMs", 500}}},
       {"waitForAnimationToEnd", {{"pauseMs", 1000}}},
       {"waitForAnimationToEnd", {{"pauseMs", 10000}}},
       {"takeScreenshot", {{"screenshot", "welcome.png"}}},
       {"takeScreenshot", {{"screenshot", "login.png"}}},
       {"takeScreenshot", {{"screenshot", "screenshot.png"}}},
       {"takeScreenshot", {{"error", "takeScreenshot name must be a relative path inside the artifacts directory."}}},
       {"openLink", step({{"action", "openUrl"}, {"url", "https://example.com/path?q=1&r='x'"}},
                         {{"url", "https://example.com/path?q=1&r='x'"}})},
       {"openLink", step({{"action", "openUrl"}, {"url", "app://first"}}, {{"url", "app://first"}})},
       {"runFlow", {{"error", "Unsupported Maestro command `runFlow` in this compatibility runner."}}}});
}

TEST(MaestroFlowFixtures, CommandsMappingAndThreeDocuments) {
  // This flow has no header, so no application id is there to fill in. Reading it still succeeds;
  // only planning the `launchApp` fails.
  const MaestroFlow mapping = read_fixture("commands_mapping.yaml");
  EXPECT_FALSE(mapping.app_id.has_value());
  ASSERT_EQ(mapping.commands.size(), 2u);
  EXPECT_EQ(planned(mapping.commands[0]), (Json{{"error", "launchApp requires `appId` or `bundleId`."}}));
  // With three documents in the file, the header comes from the first one and a single command is
  // left to run.
  const MaestroFlow three = read_fixture("three_documents.yaml");
  EXPECT_EQ(three.app_id, "com.example.first");
  ASSERT_EQ(three.commands.size(), 1u);
  EXPECT_EQ(planned(three.commands[0], three.app_id)["step"]["bundleId"], "com.example.first");
}

// An error is a chain with the outermost context first and the cause after it. A wrong structure
// gives one entry, whereas a syntax error gives two: which flow was being parsed, then the
// parser's own message with its position.
TEST(MaestroFlowReading, FlowErrors) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"appId: com.example.app\n", {"Maestro flow must be a command list or contain `commands`."}},
      {"", {"Maestro flow is empty."}},
      {"# nothing\n", {"Maestro flow is empty."}},
      {"appId: a\n---\ncommands: 3\n", {"Maestro flow must be a command list or contain `commands`."}},
      {"- tapOn: [\n", {"parse Maestro flow f.yaml", "yaml-cpp: error at line 2, column 1: end of sequence flow not found"}},
  };
  for (const auto& [text, chain] : cases) {
    auto flow = maestro_flow_from_text(text, "f.yaml");
    ASSERT_FALSE(flow.ok()) << text;
    EXPECT_EQ(flow.error().chain().front(), chain.front()) << text;
    EXPECT_EQ(flow.error().chain(), chain) << text;
  }
  // An empty command list is a valid flow that does nothing. Only a text without any document
  // counts as empty and is refused above.
  auto empty_list = maestro_flow_from_text("[]", "f.yaml");
  ASSERT_TRUE(empty_list.ok());
  EXPECT_TRUE(empty_list->commands.empty());
  // A first document that is just a string is taken as the application id itself.
  auto header_string = maestro_flow_from_text("com.example.bare\n---\n- launchApp\n", "f.yaml");
  ASSERT_TRUE(header_string.ok());
  EXPECT_EQ(header_string->app_id, "com.example.bare");

  const kelmora::testing::TempDir temp;
  // This is a reference into `temp`, so `temp` has to live as long as any path built from it is
  // used.
  const fs::path& dir = temp.path();
  auto missing = read_maestro_flow(dir / "missing.yaml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().chain().front(), "read Maestro flow " + (dir / "missing.yaml").string());
  // Only the length of the chain is checked, because the second entry describes the failure of the
  // system call and its wording is not ours to fix.
  EXPECT_EQ(missing.error().chain().size(), 2u);
  // Only regular files (or links to them) up to the size bound are read; nothing waits on a FIFO.
  std::ofstream(dir / "flow.yaml") << "- inputText: hi\n";
  // The stream in the line above is a temporary that closes at the end of its statement, so the
  // content is on disk before the link is read.
  fs::create_symlink(dir / "flow.yaml", dir / "link.yaml");
  auto linked = read_maestro_flow(dir / "link.yaml");
  ASSERT_TRUE(linked.ok()) << linked.error().message();
  EXPECT_EQ(linked->commands.size(), 1u);
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would not return. If
  // the check of the file type were lost, the test would hang here and not fail.
  ASSERT_EQ(::mkfifo((dir / "fifo.yaml").c_str(), 0600), 0);
  // The value alone fills the limit, and the 13 characters before it and the newline after it take
  // the file 14 bytes over. The file is thus refused although it is regular and valid YAML.
  std::ofstream(dir / "large.yaml") << "- inputText: " << std::string(kMaxFlowFileBytes, 'a') << "\n";
  // A directory and an endless device must be recognised by their type; reading /dev/zero until
  // its end would never finish. Every refusal carries the same two entries, the path being read
  // and the reason.
  const std::pair<fs::path, std::string> refused[] = {
      {dir / "fifo.yaml", "a FIFO, not a regular file"},
      {dir, "a directory, not a regular file"},
      {"/dev/zero", "a device, not a regular file"},
      {dir / "large.yaml", "the flow file is larger than 4194304 bytes"},
  };
  for (const auto& [path, why] : refused) {
    auto flow = read_maestro_flow(path);
    ASSERT_FALSE(flow.ok()) << path;
    EXPECT_EQ(flow.error().chain(), (std::vector<std::string>{"read Maestro flow " + path.string(), why}));
  }
  // The byte 0xe9 is an accented letter in Latin-1 but, followed by a newline, not valid UTF-8.
  // The error must name the reading of the file, not the parsing, since the text never counts as a
  // flow.
  std::ofstream(dir / "latin1.yaml", std::ios::binary) << "- inputText: caf\xe9\n";
  auto latin1 = read_maestro_flow(dir / "latin1.yaml");
  ASSERT_FALSE(latin1.ok());
  EXPECT_EQ(latin1.error().chain().front(), "read Maestro flow " + (dir / "latin1.yaml").string());
}

// The default directory is named after the flow file with only the last extension removed, so
// `a.b.yaml` gives `a.b`. A path without a file name, or with one that is not valid UTF-8, falls
// back to `maestro-flow`. A directory given by the caller is used unchanged.
TEST(MaestroFlowReading, ArtifactsDirectory) {
  EXPECT_EQ(maestro_artifacts_dir("flows/login.yaml", std::nullopt), fs::path("kelmora-artifacts/login"));
  EXPECT_EQ(maestro_artifacts_dir("flows/a.b.yaml", std::nullopt), fs::path("kelmora-artifacts/a.b"));
  EXPECT_EQ(maestro_artifacts_dir("flows/", std::nullopt), fs::path("kelmora-artifacts/maestro-flow"));
  EXPECT_EQ(maestro_artifacts_dir("flows/\xff.yaml", std::nullopt), fs::path("kelmora-artifacts/maestro-flow"));
  EXPECT_EQ(maestro_artifacts_dir("x.yaml", fs::path("out/here")), fs::path("out/here"));

  const kelmora::testing::TempDir temp;
  const fs::path root = temp.path() / "maestro-artifacts";
  // Missing parent directories are created as well. The same call two lines further down shows
  // that an existing directory is not an error, so a flow can be run again into the same place.
  EXPECT_TRUE(create_maestro_artifacts_dir(root / "a" / "b").ok());
  EXPECT_TRUE(fs::is_directory(root / "a" / "b"));
  EXPECT_TRUE(create_maestro_artifacts_dir(root / "a" / "b").ok());
  // A regular file where a parent directory is needed makes the creation fail; the failure is a
  // single message without a chain of causes.
  std::ofstream(root / "file") << "x";
  auto blocked = create_maestro_artifacts_dir(root / "file" / "sub");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().chain().size(), 1u);
}

TEST(MaestroSelector, Forms) {
  // Wraps one YAML value as the only item of a command list and returns that item, so the value is
  // read by the same path as a real flow. Here it serves directly as a selector, not as a command.
  auto one = [](const std::string& yaml) {
    auto flow = maestro_flow_from_text("- " + yaml, "s.yaml");
    EXPECT_TRUE(flow.ok()) << yaml;
    return flow.ok() ? flow->commands.at(0) : YamlValue{};
  };
  // Values of the wrong type are ignored, not converted: `yes` and 'true' are strings, so neither
  // switches anything on, and an index of -1 or '2' leaves the member null. `regex: true` keeps
  // `id` as a pattern; otherwise it is escaped and anchored, `a.b` becoming `^a\.b$`. The type is
  // read from the key `type`, so `elementType` has no effect. Within a character class a space
  // gains `\r\n` beside it, because the group used elsewhere would not work there.
  const std::pair<std::string, Json> cases[] = {
      // A pattern that does not match its own text also takes that text as written.
      {"Log.?in", bare("(?:Log.?in)|Log\\.\\?in")},
      {"{text: OK, id: a.b}", selector({{"shownText", shown("OK")}, {"regex", true}, {"id", "^a\\.b$"}})},
      {"{text: OK, id: a.b, regex: true}", selector({{"shownText", shown("OK")}, {"regex", true}, {"id", "a.b"}})},
      {"{text: OK, id: a.b, regex: yes}", selector({{"shownText", shown("OK")}, {"regex", true}, {"id", "^a\\.b$"}})},
      {"{text: x, id: '#$&()*+-.?[\\]^{|}~/'}",
       selector({{"shownText", shown("x")}, {"regex", true},
                 {"id", "^\\#\\$\\&\\(\\)\\*\\+\\-\\.\\?\\[\\\\\\]\\^\\{\\|\\}\\~/$"}})},
      // The text is always a pattern: a literal one is escaped, and so are the other texts beside it.
      {"{text: 'a.b c', id: a.b, label: L+, regex: false}",
       selector({{"shownText", shown("a\\.b" + sp + "c")}, {"regex", true}, {"id", "^a\\.b$"}, {"label", "^L\\+$"}})},
      // A space, plainly, escaped, in a class or quoted, also matches a line break; a pattern that
      // does not compile is matched as written.
      {"Hello World", bare("Hello" + sp + "World")},
      {"'a[ b]\\ c'", bare("(?:a[ \\r\\nb]" + sp + "c)|a\\[" + sp + "b\\]\\\\" + sp + "c")},
      {"'[] ]x[^ ][[:alpha:] ]'", bare("(?:[] \\r\\n]x[^ \\r\\n][[:alpha:] \\r\\n])|\\[\\]" + sp + "\\]x\\[\\^" + sp +
                                         "\\]\\[\\[:alpha:\\]" + sp + "\\]")},
      {"'\\Qa.b c\\E d'", bare("(?:a\\.b" + sp + "c" + sp + "d)|\\\\Qa\\.b" + sp + "c\\\\E" + sp + "d")},
      {"'(a b'", bare("\\(a" + sp + "b")},
      {"{id: x}", selector({{"id", "x"}})},
      {"{index: -1}", selector({})},
      {"{index: '2'}", selector({})},
      {"{index: 2}", selector({{"index", 2}})},
      {"{elementType: Button}", selector({})},
      {"{type: Button, label: L, value: V, checked: false, focused: true, selected: 'true'}",
       selector({{"elementType", "Button"}, {"label", "L"}, {"value", "V"}, {"checked", false}, {"focused", true}})},
      {"!tagged {id: x}", selector({{"id", "x"}})},
  };
  for (const auto& [yaml, expected] : cases) {
    auto s = maestro_selector(one(yaml));
    ASSERT_TRUE(s.ok()) << yaml;
    EXPECT_EQ(*s, expected) << yaml;
  }
  // Null, a number, a flag and a list are refused outright. A number is not taken as its text, so
  // a flow that looks for "42" has to quote it.
  for (const std::string yaml : {"~", "42", "true", "[a]"}) {
    auto s = maestro_selector(one(yaml));
    ASSERT_FALSE(s.ok()) << yaml;
    EXPECT_EQ(s.error().message(), "Selector must be a string or mapping.");
  }
}

// What a flow's text reaches, matched the way the service searches an element's text.
TEST(MaestroSelector, TextsReachWhatTheElementShows) {
  // `shown` is the text on the screen, and `matches` tells whether the selector built from `yaml`
  // must find it.
  struct Case {
    std::string yaml, shown;
    bool matches;
  };
  // As a pattern, `Forgot password?` makes the d optional and never matches the question mark; the
  // row passes through the second alternative, the text as written. `Sign in (2)` likewise means
  // "Sign in 2" when read as a pattern. `a?` can match nothing at all, and only the anchors keep
  // it from matching inside "b". With `regex: false` the dot is literal, so `a.c` does not find
  // "abc".
  const Case cases[] = {
      {"Log.?in", "login", true},
      {"Log.?in", "Log in now", false},  // the whole text
      {"Hello World", "Hello\nWorld", true},
      {"'hello world.*'", "Hello World\nHere is a second line", true},
      {"'(a b'", "(A B", true},  // not a valid pattern: as written
      // A text written as the element shows it, though as a pattern it means something else.
      {"Forgot password?", "Forgot password?", true},
      {"'Password*'", "Password*", true},
      {"'Sign in (2)'", "sign in (2)", true},
      {"'a?'", "b", false},
      {"{text: 'a.c', regex: false}", "abc", false},
  };
  for (const auto& [yaml, shown_text, matches] : cases) {
    auto flow = maestro_flow_from_text("- " + yaml, "t.yaml");
    ASSERT_TRUE(flow.ok()) << yaml;
    auto s = maestro_selector(flow->commands.at(0));
    ASSERT_TRUE(s.ok()) << yaml;
    const re2::RE2 pattern((*s)["shownText"].get<std::string>());
    ASSERT_TRUE(pattern.ok()) << yaml << ": " << pattern.error();
    // PartialMatch searches anywhere in the text, so the demand that the whole text match rests
    // entirely on the anchors inside the pattern.
    EXPECT_EQ(re2::RE2::PartialMatch(shown_text, pattern), matches) << yaml << " against " << shown_text;
  }
}

TEST(MaestroCommands, FormsAndArgumentRefusals) {
  // Reads a whole flow and returns its first command. A flow without commands yields the default
  // value, which the planner then refuses, so the comparison in the table fails instead of the
  // program.
  auto command = [](const std::string& yaml) {
    auto flow = maestro_flow_from_text(yaml, "c.yaml");
    EXPECT_TRUE(flow.ok()) << yaml;
    return flow.ok() && !flow->commands.empty() ? flow->commands.front() : YamlValue{};
  };
  // A command must be a string or a mapping with exactly one string key, and its name is
  // case-sensitive. Both parts of a point must use the same unit, since mixing percent and pixels
  // would have no single meaning. An absolute screenshot path is refused, and so is one that
  // climbs out through `..`, even from within a subdirectory. A command given as a bare name has
  // no argument, which `tapOn`, `openLink` and `pressKey` each report in their own words.
  const std::pair<std::string, std::string> errors[] = {
      {"- {tapOn: a, inputText: b}", "Maestro command must contain exactly one action."},
      {"- {}", "Maestro command must contain exactly one action."},
      {"- {1: a}", "Maestro command name must be a string."},
      {"- 42", "Maestro command must be a string or mapping."},
      {"- tapOn", "Selector must be a string or mapping."},
      {"- tapOn: {point: 50%}", "point must be `x,y`."},
      {"- tapOn: {point: '50%, 25'}", "point must give both parts in percent or both in pixels."},
      {"- tapOn: {point: ', 25'}", "cannot parse float from empty string"},
      {"- tapOn: {point: 'a%, 25%'}", "invalid float literal"},
      {"- swipe: {start: '90%, 50%'}", "swipe requires both `start` and `end` as `x,y` texts."},
      {"- openLink", "openLink requires a URL."},
      {"- pressKey", "pressKey requires a key."},
      {"- inputText: {redact: true}", "inputText requires text."},
      {"- inputText: 42", "inputText requires text."},
      {"- TapOn: a", "Unsupported Maestro command `TapOn` in this compatibility runner."},
      {"- takeScreenshot: /tmp/x", "takeScreenshot name must be a relative path inside the artifacts directory."},
      {"- takeScreenshot: {path: a/../../b}", "takeScreenshot name must be a relative path inside the artifacts directory."},
  };
  for (const auto& [yaml, message] : errors) EXPECT_EQ(planned(command(yaml)), (Json{{"error", message}})) << yaml;
  // The name is available even for a command that cannot be planned, so an error can say which one
  // it was. With two keys the first is used; without any usable key the name is `unknown`.
  EXPECT_EQ(maestro_command_name(command("- {tapOn: a, inputText: b}")), "tapOn");
  EXPECT_EQ(maestro_command_name(command("- {}")), "unknown");
  EXPECT_EQ(maestro_command_name(command("- 42")), "unknown");

  // Blanks around either part, and before the comma, are dropped before the percent sign is looked
  // for.
  EXPECT_EQ(planned(command("- tapOn: {point: ' 50% , 25% '}")), step({{"action", "tap"}, {"x", 0.5}, {"y", 0.25}, {"normalized", true}}));
  // A point has to be a text. A list is passed over here, and the tap falls back to the selector
  // beside it.
  EXPECT_EQ(planned(command("- tapOn: {point: [1, 2], id: x}"))["step"]["selector"]["id"], "x");
  EXPECT_EQ(planned(command("- swipe: {start: '90%, 50%', end: '10%, 50%', duration: 900}"))["step"]["durationMs"], 900);
  // A start beside a direction would go unused.
  EXPECT_EQ(planned(command("- swipe: {direction: Left, start: '1%, 1%'}")),
            (Json{{"error", "`swipe` takes `direction` or `start` and `end`, not both."}}));
  // A bare string is the direction of the finger. Moving down drags the content down, which is the
  // `scroll-up` gesture.
  EXPECT_EQ(planned(command("- swipe: down"))["step"]["preset"], "scroll-up");
  EXPECT_EQ(planned(command("- pressKey: home"))["step"], (Json{{"action", "home"}}));
  // When both names are given, `appId` takes precedence over `bundleId`.
  EXPECT_EQ(planned(command("- launchApp: {appId: a, bundleId: b}"))["step"]["bundleId"], "a");
  EXPECT_EQ(planned(command("- launchApp: {bundleId: b}"))["step"]["bundleId"], "b");
  EXPECT_EQ(planned(command("- openLink: {url: y}"))["step"]["url"], "y");
  // 512 is the largest count that is accepted; the fixture above covers the refusal beyond it.
  EXPECT_EQ(planned(command("- eraseText: 512"))["detail"]["charactersToErase"], 512);
  // A quoted number is a string and not a count, so the default of 64 applies and not 3.
  EXPECT_EQ(planned(command("- eraseText: '3'"))["detail"]["charactersToErase"], 64);
  // Zero is a real value and is kept; it must not be taken for an absent one, which would give
  // 1000.
  EXPECT_EQ(planned(command("- waitForAnimationToEnd: 0")), (Json{{"pauseMs", 0}}));
  // Quoted with its colon, the command is a plain string and not a mapping, yet it still counts as
  // the command without an argument.
  EXPECT_EQ(planned(command("- 'waitForAnimationToEnd:'")), (Json{{"pauseMs", 1000}}));
  // The largest unsigned 64-bit value must be capped at 10000; converting it to a signed type
  // first would turn it negative.
  EXPECT_EQ(planned(command("- waitForAnimationToEnd: 18446744073709551615")), (Json{{"pauseMs", 10000}}));
  EXPECT_EQ(planned(command("- takeScreenshot: {name: shots/one}")), (Json{{"screenshot", "shots/one.png"}}));
}

//! The message a flow is refused with when it is read and planned, or "" when it plans.
std::string flow_refusal(const std::string& text) {
  // A refusal can come from reading, as with a bad header, or from planning the whole flow. Both
  // are returned alike, so the table need not say which stage objects.
  auto flow = maestro_flow_from_text(text, "r.yaml");
  if (!flow) return flow.error().message();
  auto plan = plan_maestro_flow(*flow);
  return plan ? "" : plan.error().message();
}

TEST(MaestroFlowPlanning, KeysThatWouldChangeAStepAreRefusedByNameBeforeAnyStep) {
  // Steps are named twice, counted from 1 and as an index from 0, so the second command is step 2,
  // index 1. The wording separates keys that are unknown ("does not understand") from known ones
  // that cannot be carried out ("cannot honour"). The very large delays are the limits of signed
  // and unsigned 64-bit integers and must be refused as out of range, not wrapped into it.
  // `optional: yes` fails because `yes` is a string in this schema. A key set to the value that
  // changes nothing, such as `clearKeychain: false`, is accepted.
  const std::pair<std::string, std::string> cases[] = {
      {"- assertVisible: {width: 100, height: 100}",
       "Maestro flow step 1 (index 0, `assertVisible`): `assertVisible` cannot honour `width` (matching by size is not "
       "supported), `height` (matching by size is not supported)."},
      {"- inputText: a\n- tapOn: {id: a, colour: red, below: {id: b}}",
       "Maestro flow step 2 (index 1, `tapOn`): `tapOn` does not understand `colour` and cannot honour `below` "
       "(relational selectors are not supported)."},
      {"- tapOn: {childOf: {id: list}}",
       "Maestro flow step 1 (index 0, `tapOn`): `tapOn` cannot honour `childOf` (relational selectors are not supported)."},
      {"- assertVisible: {}",
       "Maestro flow step 1 (index 0, `assertVisible`): `assertVisible` names no element: give `text`, `id`, `label`, "
       "`value`, `type`, `index`, `enabled`, `checked`, `focused` or `selected`."},
      {"- tapOn: {timeout: 100, regex: true}",
       "Maestro flow step 1 (index 0, `tapOn`): `tapOn` names no element: give `text`, `id`, `label`, `value`, `type`, "
       "`index`, `enabled`, `checked`, `focused` or `selected`."},
      {"- scrollUntilVisible: {element: {id: a}, text: b}",
       "Maestro flow step 1 (index 0, `scrollUntilVisible`): `scrollUntilVisible` does not understand `text`."},
      {"- swipe: {from: {id: a}, direction: UP}",
       "Maestro flow step 1 (index 0, `swipe`): `swipe` cannot honour `from` (swipes from an element are not supported)."},
      {"- assertVisible: {id: a, repeat: 2}",
       "Maestro flow step 1 (index 0, `assertVisible`): `assertVisible` cannot honour `repeat` (only `tapOn` repeats)."},
      {"- tapOn: {id: a, repeat: 0}",
       "Maestro flow step 1 (index 0, `tapOn`): `repeat` must be a whole number from 1 to 1000."},
      {"- tapOn: {id: a, repeat: 18446744073709551615}",
       "Maestro flow step 1 (index 0, `tapOn`): `repeat` must be a whole number from 1 to 1000."},
      {"- tapOn: {id: a, repeat: 2, delay: 18446744073709551615}",
       "Maestro flow step 1 (index 0, `tapOn`): `delay` must be a whole number of milliseconds from 0 to 120000."},
      {"- tapOn: {id: a, repeat: 2, delay: 9223372036854775807}",
       "Maestro flow step 1 (index 0, `tapOn`): `delay` must be a whole number of milliseconds from 0 to 120000."},
      {"- tapOn: {id: a, repeat: 2, delay: 120001}",
       "Maestro flow step 1 (index 0, `tapOn`): `delay` must be a whole number of milliseconds from 0 to 120000."},
      {"- swipe: {direction: UP, duration: 120001}",
       "Maestro flow step 1 (index 0, `swipe`): swipe `duration` must be a whole number of milliseconds from 0 to 120000."},
      {"- swipe: {start: '10%, 10%', end: '20%, 20%', duration: -1}",
       "Maestro flow step 1 (index 0, `swipe`): swipe `duration` must be a whole number of milliseconds from 0 to 120000."},
      {"- tapOn: {id: a, optional: yes}", "Maestro flow step 1 (index 0, `tapOn`): `optional` must be true or false."},
      {"appId: a\n---\n- launchApp: {arguments: {x: 1}}",
       "Maestro flow step 1 (index 0, `launchApp`): `launchApp` cannot honour `arguments` (this launch option is not "
       "supported)."},
      {"appId: a\n---\n- launchApp: {stopApp: no}", "Maestro flow step 1 (index 0, `launchApp`): `stopApp` must be true or false."},
      {"- inputText: ${NAME}",
       "Maestro flow step 1 (index 0, `inputText`): `${NAME}` is not defined: the header's `env` does not name it."},
      {"env: {A: 1}\n---\n- takeScreenshot: ${A}-${output.b}",
       "Maestro flow step 1 (index 0, `takeScreenshot`): `${output.b}` is an expression; only names from the header's "
       "`env` are filled in."},
      {"appId: ${APP}\n---\n- launchApp",
       "The flow header's `appId`: `${APP}` is not defined: the header's `env` does not name it."},
      {"onFlowStart:\n  - tapOn: {below: x}\n---\n- inputText: a",
       "Maestro flow `onFlowStart` step 1 (index 0, `tapOn`): `tapOn` cannot honour `below` (relational selectors are not "
       "supported)."},
      {"onFlowComplete:\n  - back\n---\n[]",
       "Maestro flow `onFlowComplete` step 1 (index 0, `back`): Unsupported Maestro command `back` in this compatibility "
       "runner."},
      {"onFlowStart: tapOn\n---\n[]", "The flow header's `onFlowStart` must be a command list."},
      {"env: [A]\n---\n[]", "The flow header's `env` must map names to values."},
      // An `env` value is filled from the entries above it; an expression is refused there too.
      {"env:\n  APP_ID: ${APP_ID || 'com.example.default'}\n---\n- launchApp: ${APP_ID}",
       "The flow header's `env` entry `APP_ID`: `${APP_ID || 'com.example.default'}` is an expression; only names from "
       "the header's `env` are filled in."},
      {"env:\n  A: ${B}\n  B: x\n---\n[]",
       "The flow header's `env` entry `A`: `${B}` is not defined: the header's `env` does not name it."},
      {"- {tapOn: a, inputText: b}",
       "Maestro flow step 1 (index 0, `tapOn`): Maestro command must contain exactly one action."},
      // An empty pattern matches every element, so the step would pass whatever the screen shows.
      {"- assertVisible: ''",
       "Maestro flow step 1 (index 0, `assertVisible`): `assertVisible` names no element: an empty `text` pattern "
       "matches every element."},
      {"env: {NAME: ''}\n---\n- tapOn: ${NAME}",
       "Maestro flow step 1 (index 0, `tapOn`): `tapOn` names no element: an empty `text` pattern matches every "
       "element."},
      {"- assertNotVisible: {id: '', regex: true}",
       "Maestro flow step 1 (index 0, `assertNotVisible`): `assertNotVisible` names no element: an empty `id` pattern "
       "matches every element."},
      // `optional` inside the element would be a selector key, not the step's.
      {"- scrollUntilVisible: {element: {id: a, optional: true}}",
       "Maestro flow step 1 (index 0, `scrollUntilVisible`): `scrollUntilVisible` does not understand `optional`."},
      {"appId: a\n---\n- launchApp: {clearKeychain: true}",
       "Maestro flow step 1 (index 0, `launchApp`): `launchApp` cannot honour `clearKeychain` (this launch option is "
       "not supported)."},
      // Keys that change nothing the runner does stay accepted; placeholders and an unclosed "${" are filled or kept.
      {"- tapOn: {id: a, retryTapIfNoChange: false, waitUntilVisible: true, waitToSettleTimeoutMs: 50, optional: false}", ""},
      {"- inputText: {text: pin, redact: true, label: Type the PIN}\n- swipe: {direction: UP, label: Scroll}", ""},
      {"env: {A: x, N: 2}\n---\n- inputText: ${A}${N} ${", ""},
      {"env:\n  A: x\n  B: ${A}y\n---\n- inputText: ${B}", ""},
      {"- assertVisible: {id: login.user, value: ''}\n- scrollUntilVisible: {element: {id: a}, optional: true}", ""},
      {"appId: a\n---\n- launchApp: {clearKeychain: false, clearState: true}", ""},
  };
  // An empty message means that the flow was read and every step planned.
  for (const auto& [text, message] : cases) EXPECT_EQ(flow_refusal(text), message) << text;

  // Numbers and flags in `env` are filled in as text, so -2 and true join up with their
  // neighbours. The final `${` has no closing brace and is kept as it stands.
  auto flow = maestro_flow_from_text("env: {A: x, N: -2, B: true}\n---\n- inputText: ${A}${N}${B} ${\n", "r.yaml");
  ASSERT_TRUE(flow);
  EXPECT_EQ(planned(flow->commands[0]), step({{"action", "type"}, {"text", "x-2true ${"}}));
  // A value is the text as written, not the number or flag it would read as.
  flow = maestro_flow_from_text(
      "env: {PIN: 0042, V: 1.10, BIG: 123456789012345678901234, ON: True, HEX: 0x1F, N: ~}\n---\n"
      "- inputText: ${PIN} ${V} ${BIG} ${ON} ${HEX}${N}\n",
      "r.yaml");
  ASSERT_TRUE(flow);
  // Leading zeros, the trailing zero of 1.10, all 24 digits and the capital in True survive
  // because the written form is used and not the parsed value. `N` is null and fills in as
  // nothing, so the text ends right after 0x1F.
  EXPECT_EQ(planned(flow->commands[0]), step({{"action", "type"}, {"text", "0042 1.10 123456789012345678901234 True 0x1F"}}));
}

}  // namespace
}  // namespace kelmora::batch

namespace kelmora::batch {
namespace {

//! "<documents> <kind of each document>" as python3-yaml, an independent YAML parser, sees the
//! file (structure only: it types scalars by YAML 1.1).
std::string python_document_shape(const fs::path& file) {
  // The script prints the number of documents and then the kind of each, separated by blanks. Its
  // error output is discarded, because a machine without the module is an expected case and not
  // something to report.
  const std::string command =
      "python3 -c \"import sys, yaml\n"
      "docs = list(yaml.safe_load_all(open(sys.argv[1], encoding='utf-8')))\n"
      "kind = lambda d: 'sequence' if isinstance(d, list) else 'mapping' if isinstance(d, dict) else 'scalar'\n"
      "print(len(docs), *[kind(d) for d in docs])\" '" + file.string() + "' 2>/dev/null";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    // A missing interpreter or module, or a file that Python rejects, ends with a non-zero status
    // and gives an empty result. Whatever was printed up to then is dropped. A real shape is never
    // empty, as it starts with the count.
    if (pclose(pipe) != 0) return {};
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // print() ends its line with a newline, which is removed above because the shape built by the
  // test has none.
  return out;
}

TEST(MaestroFlowFixtures, SplitIntoDocumentsAsAnIndependentParserDoes) {
  // One known fixture serves as a probe: an empty shape for it is taken to mean that Python cannot
  // be used here, and the comparison is skipped instead of failed.
  if (python_document_shape(kFixtures / "three_documents.yaml").empty()) GTEST_SKIP() << "python3-yaml is not installed";
  // Every file in the directory is compared, so a fixture added later is covered without a change
  // here, but it also has to be readable by both parsers.
  for (const auto& entry : fs::directory_iterator(kFixtures)) {
    std::ifstream in(entry.path(), std::ios::binary);
    // The additional parentheses around the first iterator are needed; without them the statement
    // would declare a function named `text`. The file is read in binary so that its bytes reach
    // the parser unchanged.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto documents = parse_yaml_documents(text);
    ASSERT_TRUE(documents.ok()) << entry.path();
    std::string shape = std::to_string(documents->size());
    // The words and blanks must equal what the Python script prints. Anything that is neither a
    // list nor a mapping, null included, counts as a scalar on both sides, so differences in how
    // scalars are typed do not show.
    for (const auto& d : *documents) shape += d.is_sequence() ? " sequence" : d.is_mapping() ? " mapping" : " scalar";
    EXPECT_EQ(shape, python_document_shape(entry.path())) << entry.path();
  }
}

}  // namespace
}  // namespace kelmora::batch
