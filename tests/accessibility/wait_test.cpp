/*
 * Runs the wait for a matching element, and the payload rules it shares with scrolling, against
 * scripted tree reads on a clock the fake keeps. A JSON text becomes a payload, the payload
 * decides the poll interval and whether reads are interactive or full, and the wait then
 * alternates reads and pauses until a match, an error, a stop or the deadline. The fake records
 * the options, time and caching of the reads, so the tests check the schedule as well as the
 * answer. Work queued by the wait goes on only when the fake is drained, so a test drains it
 * before looking at the answer.
 */
#include "accessibility/wait.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stop_token>

#include "accessibility/tree_read_fakes.hpp"
#include "json/decoder.hpp"

namespace kelmora::accessibility {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using testing::First;
using testing::ScriptedTreeReads;

// The elements become the children of a single root labelled App, so a selector has to be matched
// below the root.
Json screen_with(Json elements) { return {{"roots", Json::array({{{"AXLabel", "App"}, {"children", std::move(elements)}}})}}; }
Json button(std::string id) { return {{"AXUniqueId", std::move(id)}, {"type", "Button"}}; }

// A text that does not parse is recorded as a failure, and the test goes on with a default
// payload. EXPECT is used because ASSERT cannot return from a function that gives a value.
WaitForPayload payload(std::string_view text) {
  auto read = kelmora::json::read<WaitForPayload>(text);
  EXPECT_TRUE(read.ok()) << text << ": " << (read.ok() ? "" : read.error().message);
  return read.ok() ? *read : WaitForPayload{};
}

TEST(WaitPayload, ReadStrictly) {
  // One text covers the lenient side of reading: the key `type` fills element_type, a null counts
  // as absent, the unknown key `other` is skipped, and the time-out is the largest 64-bit unsigned
  // number, which must not be narrowed.
  auto full = payload(R"({"selector": {"id": "go", "type": "Button"}, "source": "auto", "maxDepth": 3,
                          "includeHidden": null, "timeoutMs": 18446744073709551615, "pollMs": 5, "other": [1]})");
  EXPECT_EQ(full.selector.id, "go");
  EXPECT_EQ(full.selector.element_type, "Button");
  EXPECT_EQ(full.source, "auto");
  EXPECT_EQ(full.max_depth, 3u);
  EXPECT_EQ(full.include_hidden, std::nullopt);
  EXPECT_EQ(full.timeout_ms, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(payload("{}").selector.empty());

  struct Refused {
    std::string text;
    std::string message;
  };
  // Each message is only a part of the full error text, since the decoder may add more around it;
  // the check below searches for it.
  const Refused refused[] = {
      {R"({"timeoutMs": 1, "timeoutMs": 2})", "duplicate field `timeoutMs`"},
      {R"({"selector": {"id": "a", "id": "b"}})", "duplicate field `id`"},
      {R"({"selector": null})", "invalid type: null"},
      {R"({"selector": "go"})", "invalid type: string"},
      {R"({"timeoutMs": -1})", "invalid value: integer `-1`"},
      {R"({"pollMs": 1.5})", "invalid type: floating point `1.5`"},
  };
  for (const auto& r : refused) {
    auto read = kelmora::json::read<WaitForPayload>(r.text);
    ASSERT_FALSE(read.ok()) << r.text;
    EXPECT_NE(read.error().message.find(r.message), std::string::npos) << r.text << ": " << read.error().message;
  }
}

TEST(WaitPayload, PollIntervalHasATenMillisecondFloor) {
  // An absent interval gives the default of 100 ms, while a given one is raised to at least 10 ms:
  // 0 and 5 both become 10, and 11 stays 11. The 999 in the failure text only marks the absent
  // case.
  const std::pair<std::optional<std::uint64_t>, std::chrono::milliseconds> cases[] = {
      {std::nullopt, 100ms}, {0, 10ms}, {5, 10ms}, {10, 10ms}, {11, 11ms}};
  for (const auto& [given, interval] : cases) EXPECT_EQ(poll_interval(given), interval) << given.value_or(999);
  // A huge interval stays a valid duration.
  EXPECT_GT(poll_interval(std::numeric_limits<std::uint64_t>::max()), 1000h);
}

TEST(WaitStrategy, InteractiveReadsForSelectorsThatNameControls) {
  struct Case {
    std::string payload;
    bool interactive;
  };
  // Interactive reads need a selector with enabled, selected or a control's type; an id, label,
  // text or value alone is not enough. Type names match with a space or other case, as in `text
  // field`. An index, includeHidden true, or a source other than absent, `auto` or `native-ax`
  // turns them off again, and the source is compared with its case, so `Native-AX` does not count.
  const Case cases[] = {
      {R"({"selector": {"id": "go"}})", false},
      {R"({"selector": {"enabled": true}})", true},
      {R"({"selector": {"selected": false}})", true},
      {R"({"selector": {"elementType": "TextField"}})", true},
      {R"({"selector": {"elementType": "text field"}})", true},
      {R"({"selector": {"elementType": "SearchField"}})", true},
      {R"({"selector": {"type": "Switch"}})", true},
      {R"({"selector": {"elementType": "StaticText"}})", false},
      {R"({"selector": {"elementType": "StaticText", "id": "go"}})", false},
      {R"({"selector": {"label": "Go"}})", false},
      {R"({"selector": {"text": "Go", "value": "1"}})", false},
      {R"({})", false},
      {R"({"selector": {"elementType": "Button", "id": "go"}})", true},
      {R"({"selector": {"elementType": "Button", "index": 0}})", false},
      {R"({"selector": {"elementType": "Button"}, "source": "auto"})", true},
      {R"({"selector": {"elementType": "Button"}, "source": "native-ax"})", true},
      {R"({"selector": {"elementType": "Button"}, "source": "ax"})", false},
      {R"({"selector": {"elementType": "Button"}, "source": "native-accessibility"})", false},
      {R"({"selector": {"elementType": "Button"}, "source": "Native-AX"})", false},
      {R"({"selector": {"elementType": "Button"}, "includeHidden": true})", false},
      {R"({"selector": {"elementType": "Button"}, "includeHidden": false})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(wait_uses_interactive_reads(payload(c.payload)), c.interactive) << c.payload;
}

// Bundles one wait with its fake and its answer. A test sets the script or the fallback screen on
// the fake first, then calls run, which insists on exactly one answer.
struct WaitRun {
  ScriptedTreeReads fake;
  First<error::AppResult<SharedSnapshot>> answer;
  void run(const WaitForPayload& p) {
    wait_for_snapshot_match(fake.reads(), p, answer.callback());
    // Starting the wait does not finish it: the reads and pauses that follow are queued in the
    // fake, and draining plays them to the end.
    fake.drain();
    ASSERT_EQ(answer.calls, 1);
  }
};

TEST(WaitForSnapshotMatch, ElementThatNeverAppearsFailsAfterTheTimeOut) {
  WaitRun w;
  // With neither a time-out nor an interval in the payload, this run shows the defaults of both.
  w.run(payload(R"({"selector": {"elementType": "Button", "id": "never"}})"));
  ASSERT_FALSE(w.answer.value->ok());
  EXPECT_EQ(w.answer.value->error(), error::AppError::not_found("No accessibility element matched."));
  // Reads every 100 ms from 0 to 5100 ms (the deadline is looked at after a read), then the
  // full read.
  ASSERT_EQ(w.fake.calls.size(), 53u);
  // Only the first read may be served from the cache. Later ones ask for a fresh tree, as polling
  // a stored one could miss the change being waited for.
  EXPECT_TRUE(w.fake.calls.front().cached);
  // The option fields are source, depth, hidden elements and interactive only. The payload gave no
  // depth, so the 8 comes from the interactive form.
  EXPECT_EQ(w.fake.calls.front().options, (TreeReadOptions{std::nullopt, 8, false, true}));
  // The first and last calls are left out, so i runs from 1 to 51 and the expected times from 100
  // to 5100 ms.
  for (std::size_t i = 1; i + 1 < w.fake.calls.size(); ++i) {
    EXPECT_FALSE(w.fake.calls[i].cached);
    EXPECT_EQ(w.fake.calls[i].at, std::chrono::milliseconds(100 * i));
  }
  // The full read follows the last poll without another pause, and drops both the depth limit and
  // the interactive filter.
  EXPECT_EQ(w.fake.calls.back().at, 5100ms);
  EXPECT_FALSE(w.fake.calls.back().cached);
  EXPECT_EQ(w.fake.calls.back().options, (TreeReadOptions{std::nullopt, std::nullopt, false, false}));
  EXPECT_EQ(w.fake.pauses, std::vector<ScriptedTreeReads::Duration>(51, 100ms));
}

TEST(WaitForSnapshotMatch, ElementThatAppearsEndsTheWaitWithItsSnapshot) {
  WaitRun w;
  const Json found = screen_with(Json::array({button("go")}));
  // The reads take these screens in order, so the third is the first to hold the button.
  w.fake.script = {screen_with(Json::array()), screen_with(Json::array()), found};
  // The largest possible time-out must not overflow when the deadline is worked out; a deadline
  // wrapped into the past would end the wait before the third read. The interval of 5 ms is raised
  // to 10 ms.
  w.run(payload(R"({"selector": {"id": "go"}, "pollMs": 5, "timeoutMs": 18446744073709551615})"));
  ASSERT_TRUE(w.answer.value->ok());
  // The stars go through the stored answer, the result in it and the shared snapshot to the JSON
  // itself.
  EXPECT_EQ(***w.answer.value, found);
  EXPECT_EQ(w.fake.calls.size(), 3u);
  EXPECT_EQ(w.fake.pauses, (std::vector<ScriptedTreeReads::Duration>{10ms, 10ms}));
}

TEST(WaitForSnapshotMatch, SingleAttemptWithTimeoutZero) {
  struct Case {
    std::string payload;
    Json screen;
    bool found;
    std::size_t reads;
  };
  const Json with_go = screen_with(Json::array({button("go")}));
  const Json empty = screen_with(Json::array());
  // A time-out of zero allows one polling read and no pause. The second row reads twice because
  // its selector polls with interactive reads, which a full read has to back up; the others poll
  // with full reads already, so a second one would show nothing new.
  const Case cases[] = {
      {R"({"selector": {"id": "go"}, "timeoutMs": 0})", with_go, true, 1},
      {R"({"selector": {"elementType": "Button"}, "timeoutMs": 0})", empty, false, 2},  // plus the full read
      {R"({"selector": {"id": "go"}, "timeoutMs": 0})", empty, false, 1},
      {R"({"selector": {"label": "Go"}, "timeoutMs": 0})", empty, false, 1},
      {R"({"selector": {"id": "go"}, "timeoutMs": 0, "source": "ax"})", empty, false, 1},
  };
  for (const auto& c : cases) {
    WaitRun w;
    // No script is set, so each read gets this screen.
    w.fake.otherwise = c.screen;
    w.run(payload(c.payload));
    EXPECT_EQ(w.answer.value->ok(), c.found) << c.payload;
    EXPECT_EQ(w.fake.calls.size(), c.reads) << c.payload;
    EXPECT_TRUE(w.fake.pauses.empty()) << c.payload;
  }
}

TEST(WaitForSnapshotMatch, FullReadsForOtherSelectorsAndTheFinalReadFindsWhatInteractiveReadsMiss) {
  WaitRun labels;
  // A label selector polls with full reads, and the source, depth and hidden flag of the payload
  // reach them unchanged. The deadline of 250 ms falls between polls, so the read at 300 ms is the
  // last.
  labels.run(payload(R"({"selector": {"label": "Go"}, "timeoutMs": 250, "maxDepth": 4, "includeHidden": true, "source": "uikit"})"));
  ASSERT_EQ(labels.fake.calls.size(), 4u);  // 0, 100, 200, 300 ms; no extra read
  for (const auto& call : labels.fake.calls) EXPECT_EQ(call.options, (TreeReadOptions{"uikit", 4, true, false}));
  EXPECT_TRUE(labels.fake.calls[0].cached);
  EXPECT_FALSE(labels.fake.calls[3].cached);

  // A static text that carries "enabled" exists only outside the interactive form.
  WaitRun text;
  const Json full = screen_with(Json::array({{{"type", "StaticText"}, {"enabled", true}, {"AXLabel", "Hi"}}}));
  // The enabled field makes the polls interactive. Three of them see an empty screen, and the
  // fourth entry is left for the full read, which must be able to turn a time-out into a match.
  text.fake.script = {screen_with(Json::array()), screen_with(Json::array()), screen_with(Json::array()), full};
  text.run(payload(R"({"selector": {"enabled": true, "label": "Hi"}, "timeoutMs": 100})"));
  ASSERT_TRUE(text.answer.value->ok());
  EXPECT_EQ(***text.answer.value, full);
  ASSERT_EQ(text.fake.calls.size(), 4u);  // 0, 100 and 200 ms, then the full read
  EXPECT_FALSE(text.fake.calls.back().options.interactive_only);
}

TEST(WaitForSnapshotMatch, AnIdentifierOnAStaticTextIsFoundByTheReadThatShowsIt) {
  WaitRun w;
  const Json title = {{"AXUniqueId", "welcome.title"}, {"type", "StaticText"}, {"AXLabel", "Welcome"}};
  const Json shown = screen_with(Json::array({title}));
  w.fake.script = {screen_with(Json::array()), shown};
  // An id alone may belong to an element that is no control, so these reads are full and have no
  // depth limit; interactive ones could leave the title out.
  w.run(payload(R"({"selector": {"id": "welcome.title"}, "timeoutMs": 5000})"));
  ASSERT_TRUE(w.answer.value->ok());
  EXPECT_EQ(***w.answer.value, shown);
  ASSERT_EQ(w.fake.calls.size(), 2u);
  for (const auto& call : w.fake.calls)
    EXPECT_EQ(call.options, (TreeReadOptions{std::nullopt, std::nullopt, false, false}));
}

TEST(WaitForSnapshotMatch, ReadErrorEndsTheWaitAtOnce) {
  WaitRun w;
  // The first read finds nothing and the second fails. Although time is left, the error is not
  // retried and its message is passed on as it is.
  w.fake.script = {screen_with(Json::array()), error::AppError::bad_request("Unsupported accessibility hierarchy source `x`.")};
  w.run(payload(R"({"selector": {"id": "go"}})"));
  ASSERT_FALSE(w.answer.value->ok());
  EXPECT_EQ(w.answer.value->error().message(), "Unsupported accessibility hierarchy source `x`.");
  EXPECT_EQ(w.fake.calls.size(), 2u);
}

TEST(WaitForSnapshotMatch, AStopEndsTheWaitAtOnceEvenInALongPause) {
  const auto stopped = error::AppError::internal("stopped");
  // The longer interval is 100 seconds, still inside the time-out of 120, so the stop arrives
  // during a pause that the deadline would not cut short.
  for (const char* poll : {"100", "100000"}) {
    ScriptedTreeReads fake;
    std::stop_source stop;
    auto reads = fake.reads();
    reads.stop = stop.get_token();
    // The wait learns that it was stopped from the token, and takes the error it answers with from
    // this function.
    reads.stopped = [stopped] { return stopped; };
    First<error::AppResult<SharedSnapshot>> answer;
    ScriptedTreeReads::Duration answered_at{};
    wait_for_snapshot_match(reads, payload(std::string(R"({"selector": {"label": "never"}, "timeoutMs": 120000, "pollMs": )") + poll + "}"),
                            [&, take = answer.callback()](error::AppResult<SharedSnapshot> result) {
                              // The time is taken inside the callback, because draining may move
                              // the fake's clock on after the answer has been given.
                              answered_at = fake.elapsed();
                              take(std::move(result));
                            });
    fake.drain(1);  // the second read, then the wait pauses again
    ASSERT_EQ(answer.calls, 0) << poll;
    const auto reads_before = fake.calls.size();
    const auto stopped_at = fake.elapsed();
    stop.request_stop();
    // Draining also plays whatever is left of the pause, so a wait that went on after the stop
    // would show up as another read or a second answer.
    fake.drain();
    ASSERT_EQ(answer.calls, 1) << poll;
    EXPECT_EQ(answer.value->error(), stopped) << poll;
    EXPECT_EQ(fake.calls.size(), reads_before) << poll;  // no read after the stop
    // Ended as soon as the stop came, not once the pause under way had run out.
    EXPECT_EQ(answered_at, stopped_at) << poll;
  }
}

TEST(ScrollUntilVisiblePayloadTest, DefaultsAndDirections) {
  auto read = [](std::string_view text) {
    auto p = kelmora::json::read<ScrollUntilVisiblePayload>(text);
    EXPECT_TRUE(p.ok()) << text;
    return p.ok() ? *p : ScrollUntilVisiblePayload{};
  };
  // An empty object is valid, and the helper functions fill in the defaults rather than the
  // decoder.
  const auto defaults = read("{}");
  EXPECT_EQ(scroll_timeout_ms(defaults), 10000u);
  EXPECT_EQ(poll_interval(defaults.poll_ms), 100ms);
  EXPECT_EQ(scroll_duration_ms(defaults), 350u);
  EXPECT_EQ(scroll_steps(defaults), 12u);
  EXPECT_EQ(scroll_direction(defaults).value(), ScrollDirection::Down);
  // Zero steps are raised to one.
  EXPECT_EQ(scroll_steps(read(R"({"steps": 0})")), 1u);
  EXPECT_EQ(scroll_direction(read(R"({"direction": "Left"})")).value(), ScrollDirection::Left);
  EXPECT_EQ(scroll_direction(read(R"({"direction": "UP"})")).value(), ScrollDirection::Up);
  // Directions are compared without regard to case, and the error names the lowered form, not the
  // text as given.
  auto sideways = scroll_direction(read(R"({"direction": "SideWays"})"));
  ASSERT_FALSE(sideways.ok());
  EXPECT_EQ(sideways.error(), error::AppError::bad_request("Unsupported scroll direction `sideways`."));
  // This is 2^32, one more than a 32-bit unsigned number can hold; it is refused, not wrapped to
  // 0.
  EXPECT_FALSE(kelmora::json::read<ScrollUntilVisiblePayload>(R"({"steps": 4294967296})").ok());
  EXPECT_FALSE(kelmora::json::read<ScrollUntilVisiblePayload>(R"({"direction": "up", "direction": "down"})").ok());
}

}  // namespace
}  // namespace kelmora::accessibility
