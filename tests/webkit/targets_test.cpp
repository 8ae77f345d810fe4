/*
 * Checks the path from property-list messages to the list of debuggable WebKit pages that is
 * reported for a simulator. Messages are parsed into applications and pages, listings are merged
 * into a page table, and the table is then filtered, labelled, sorted and written out as JSON.
 * Target ids join the two halves, because an application id and page number are encoded into a
 * string that also appears in the socket URLs and can be decoded again. Most tests are tables of
 * cases run in a loop, and the property lists are assembled as XML text by the fixture helpers.
 */
#include "webkit/targets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "plist_fixture.hpp"
#include "support/result_matchers.hpp"
#include "text/json.hpp"
#include "webkit/wire.hpp"

namespace kelmora::webkit {
namespace {

using error::AppError;
using kelmora::testing::HasError;
using kelmora::testing::IsOkAndHolds;

using namespace fixture;

// Absent and empty text stay distinct here: passing `{}` for a name or bundle gives an empty
// optional, while `""` would give an optional holding an empty string. Expected values rely on
// that, since the parser is meant to turn empty text into an absent field.
WebKitApplication app(std::string id, std::optional<std::string> name = std::nullopt,
                      std::optional<std::string> bundle = std::nullopt, bool active = false, bool proxy = false) {
  return {std::move(id), std::move(name), std::move(bundle), active, proxy};
}

// Both entry points must read the fields alike and differ in how they treat a missing identifier.
// A lone message without a usable identifier gives nothing, while a list entry falls back to its
// dictionary key, so the same entries yield `app("K", "Web")` in the list. The flags are
// type-strict: active needs an integer above zero, and proxy needs a boolean true. The largest
// unsigned 64-bit value must count as active, so it may not be read as a signed -1.
TEST(WebKitApplicationTest, ReadsApplicationsFromBothMessageForms) {
  struct Case {
    std::string label;
    std::string entries;  // of the application dictionary
    std::optional<WebKitApplication> message;  // parse_application
    WebKitApplication listed;                  // the same dictionary under key "K" of a list
  };
  const std::string id = key("WIRApplicationIdentifierKey", str("PID:1"));
  const std::vector<Case> cases = {
      {"all fields",
       id + key("WIRApplicationNameKey", str("Safari")) + key("WIRApplicationBundleIdentifierKey", str("com.apple.mobilesafari")) +
           key("WIRIsApplicationActiveKey", integer("1")) + key("WIRIsApplicationProxyKey", kTrue),
       app("PID:1", "Safari", "com.apple.mobilesafari", true, true), app("PID:1", "Safari", "com.apple.mobilesafari", true, true)},
      {"no identifier", key("WIRApplicationNameKey", str("Web")), std::nullopt, app("K", "Web")},
      {"empty identifier", key("WIRApplicationIdentifierKey", str("")), std::nullopt, app("K")},
      {"empty name is absent", id + key("WIRApplicationNameKey", str("")), app("PID:1"), app("PID:1")},
      {"active 2", id + key("WIRIsApplicationActiveKey", integer("2")), app("PID:1", {}, {}, true), app("PID:1", {}, {}, true)},
      {"active largest", id + key("WIRIsApplicationActiveKey", integer("18446744073709551615")), app("PID:1", {}, {}, true),
       app("PID:1", {}, {}, true)},
      {"active 0", id + key("WIRIsApplicationActiveKey", integer("0")), app("PID:1"), app("PID:1")},
      {"active -1", id + key("WIRIsApplicationActiveKey", integer("-1")), app("PID:1"), app("PID:1")},
      {"active boolean", id + key("WIRIsApplicationActiveKey", kTrue), app("PID:1"), app("PID:1")},
      {"active text", id + key("WIRIsApplicationActiveKey", str("1")), app("PID:1"), app("PID:1")},
      {"proxy false", id + key("WIRIsApplicationProxyKey", kFalse), app("PID:1"), app("PID:1")},
      {"proxy integer", id + key("WIRIsApplicationProxyKey", integer("1")), app("PID:1"), app("PID:1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse_application(dict(c.entries).get()), c.message);
    // The plist object is a temporary that ends with this statement, so the parsed list has to own
    // its text to be compared on the next line.
    const auto list = parse_application_list(dict(key("WIRApplicationDictionaryKey", "<dict><key>K</key><dict>" + c.entries + "</dict></dict>")).get());
    EXPECT_EQ(list, std::vector<WebKitApplication>{c.listed});
  }
}

// An entry that is a dictionary counts even when it is empty: `z` takes its id from the key, while
// `a` carries the identifier `z`, so two equal applications come out and neither replaces the
// other. The string under `skip` is passed over without ending the parse.
TEST(WebKitApplicationTest, ListKeepsDictionaryOrderAndSkipsOtherValues) {
  const auto list = parse_application_list(
      dict(key("WIRApplicationDictionaryKey", "<dict>" + key("z", "<dict/>") + key("skip", str("x")) +
                                                  key("a", "<dict>" + key("WIRApplicationIdentifierKey", str("z")) + "</dict>") +
                                                  "</dict>"))
          .get());
  EXPECT_EQ(list, (std::vector<WebKitApplication>{app("z"), app("z")}));  // duplicates are kept
  // An application dictionary of the wrong type and a missing one both read as an empty list
  // rather than an error.
  EXPECT_TRUE(parse_application_list(dict(key("WIRApplicationDictionaryKey", str("x"))).get()).empty());
  EXPECT_TRUE(parse_application_list(dict("").get()).empty());
}

// A non-negative integer identifier inside the entry wins over the key, so key 7 with identifier 5
// gives page 5, and 0 is a valid page. A negative or non-integer identifier is ignored and the key
// is tried instead: key 3 with -1 gives 3, but key `x` with -1 gives no page. Keys must be wholly
// decimal, with an optional leading plus and any leading zeros, and must fit in 64 unsigned bits.
TEST(WebKitPageTest, PageNumbersComeFromTheEntryOrItsKey) {
  struct Case {
    std::string key;
    std::string entries;
    std::optional<std::uint64_t> page;  // none: the entry is skipped
  };
  const std::vector<Case> cases = {
      {"7", "", 7},
      {"+7", "", 7},
      {"007", "", 7},
      {"-7", "", std::nullopt},
      {"7a", "", std::nullopt},
      {"", "", std::nullopt},
      {"+", "", std::nullopt},
      {" 7", "", std::nullopt},
      {"18446744073709551615", "", 18446744073709551615ull},
      {"18446744073709551616", "", std::nullopt},
      {"7", key("WIRPageIdentifierKey", integer("5")), 5},
      {"x", key("WIRPageIdentifierKey", integer("0")), 0},
      {"3", key("WIRPageIdentifierKey", integer("-1")), 3},
      {"x", key("WIRPageIdentifierKey", integer("-1")), std::nullopt},
      {"4", key("WIRPageIdentifierKey", str("9")), 4},
  };
  for (const auto& c : cases) {
    // The assertions below carry no message of their own, so this trace is what tells a failing
    // key apart from the others.
    SCOPED_TRACE("key \"" + c.key + "\" " + c.entries);
    const auto pages = parse_page_listing(
        dict(key("WIRApplicationIdentifierKey", str("A")) +
             key("WIRListingKey", "<dict><key>" + c.key + "</key><dict>" + c.entries + "</dict></dict>"))
            .get());
    if (!c.page) {
      EXPECT_TRUE(pages.empty());
      continue;
    }
    // Must be an ASSERT, because the following lines index the first element. A failure here
    // leaves the whole test, so later cases are not run.
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].page_id, *c.page);
    EXPECT_EQ(pages[0].app_id, "A");
  }
}

TEST(WebKitPageTest, ListingReadsTextFieldsAndNeedsAnApplication) {
  // Shared by the calls below so that just the application identifier varies. Page 2 is placed
  // before page 1 to show that the result follows the document and not the page numbers, and key 3
  // is a valid number whose value is not a dictionary, so it yields no page.
  const std::string listing =
      key("WIRListingKey", "<dict>" +
                               key("2", "<dict>" + key("WIRTitleKey", str("Home")) + key("WIRURLKey", str("https://x.test/")) +
                                            key("WIRConnectionIdentifierKey", str("conn")) + "</dict>") +
                               key("1", "<dict>" + key("WIRTitleKey", str("")) + "</dict>") + key("3", str("not a page")) +
                               "</dict>");
  const auto pages = parse_page_listing(dict(key("WIRApplicationIdentifierKey", str("A")) + listing).get());
  EXPECT_EQ(pages, (std::vector<WebKitPage>{{"A", 2, "Home", "https://x.test/", "conn"}, {"A", 1, {}, {}, {}}}));
  // Pages cannot be attributed without an application, so a missing or empty identifier discards
  // an otherwise good listing.
  EXPECT_TRUE(parse_page_listing(dict(listing).get()).empty());
  EXPECT_TRUE(parse_page_listing(dict(key("WIRApplicationIdentifierKey", str("")) + listing).get()).empty());
  EXPECT_TRUE(parse_page_listing(dict(key("WIRApplicationIdentifierKey", str("A")) + key("WIRListingKey", str("x"))).get()).empty());
}

// A listing is the full set of pages for one application, not a set of changes. Page A/1 is
// rewritten with the new title, A/2 disappears because the listing omits it, and B/1 is untouched
// although it has the same page number, since the table is keyed by application and page together.
TEST(WebKitPageTest, ApplyingAListingReplacesOnlyThatApplicationsPages) {
  PageTable pages;
  pages[{"A", 1}] = {"A", 1, "old", {}, {}};
  pages[{"A", 2}] = {"A", 2, {}, {}, {}};
  pages[{"B", 1}] = {"B", 1, "b", {}, {}};
  apply_page_listing(pages, dict(key("WIRApplicationIdentifierKey", str("A")) +
                                 key("WIRListingKey", "<dict>" + key("1", "<dict>" + key("WIRTitleKey", str("new")) + "</dict>") +
                                                          "</dict>"))
                                .get());
  EXPECT_EQ(pages, (PageTable{{{"A", 1}, {"A", 1, "new", {}, {}}}, {{"B", 1}, {"B", 1, "b", {}, {}}}}));

  // No identifier: nothing changes; an empty listing empties the application.
  apply_page_listing(pages, dict(key("WIRListingKey", "<dict/>")).get());
  EXPECT_EQ(pages.size(), 2u);
  apply_page_listing(pages, dict(key("WIRApplicationIdentifierKey", str("A")) + key("WIRListingKey", "<dict/>")).get());
  EXPECT_EQ(pages, (PageTable{{{"B", 1}, {"B", 1, "b", {}, {}}}}));
  // With an identifier but no listing key the message acts like an empty listing and clears the
  // application, unlike a message without an identifier, which is ignored.
  apply_page_listing(pages, dict(key("WIRApplicationIdentifierKey", str("B"))).get());
  EXPECT_TRUE(pages.empty());
}

// An id is the application id's bytes in lowercase hex, a dash, then the page number in decimal:
// `PID:123` becomes `5049443a313233`, so page 1 gives `5049443a313233-1`. Hex works on UTF-8 bytes
// rather than characters, hence two pairs for the single accented letter.
TEST(WebKitTargetIdTest, EncodesAndDecodes) {
  EXPECT_EQ(target_id("PID:123", 1), "5049443a313233-1");
  EXPECT_EQ(target_id("", 4), "-4");
  EXPECT_EQ(target_id("\xc3\xa9", 18446744073709551615ull), "c3a9-18446744073709551615");
  using Decoded = std::pair<std::string, std::uint64_t>;
  EXPECT_THAT(decode_target_id("5049443a313233-1"), IsOkAndHolds(Decoded{"PID:123", 1}));
  // Decoding is more lenient than encoding: it accepts uppercase hex here and a leading plus on
  // the page number below, so two different strings can decode to the same target.
  EXPECT_THAT(decode_target_id("5049443A313233-1"), IsOkAndHolds(Decoded{"PID:123", 1}));
  EXPECT_THAT(decode_target_id("-4"), IsOkAndHolds(Decoded{"", 4}));
  // 2d is the hex code of a dash. A dash inside an application id is therefore never written
  // literally and cannot be confused with the separator.
  EXPECT_THAT(decode_target_id("2d-+2"), IsOkAndHolds(Decoded{"-", 2}));
  // The message tells which part was rejected. No dash at all faults the whole id; an odd number
  // of digits or a non-hex character faults the application part; `ff` is good hex but not valid
  // UTF-8, so it gets the encoding message; an empty, non-decimal or overflowing number faults the
  // page part.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"abc-1", "Invalid WebKit target app id."},       {"6g-1", "Invalid WebKit target app id."},
      {"6-8-1", "Invalid WebKit target app id."},       {"ff-1", "Invalid WebKit target app id encoding."},
      {"6869-", "Invalid WebKit target page id."},      {"6869-x", "Invalid WebKit target page id."},
      {"6869-1.5", "Invalid WebKit target page id."},    {"6869-18446744073709551616", "Invalid WebKit target page id."},
      {"6869", "Invalid WebKit target id."},            {"", "Invalid WebKit target id."},
  };
  for (const auto& [id, message] : failures) {
    EXPECT_THAT(decode_target_id(id), HasError(AppError::Kind::BadRequest, message)) << id;
  }
}

TEST(WebKitTargetTest, InspectorUrlFollowsTheOrigin) {
  // The segment `41-3` is the target id for application `A` (hex 41) and page 3, matching the page
  // built in the loop.
  const std::string path = "/api/simulators/U-1/webkit/targets/41-3/socket";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://h.test:8443", "h.test:8443" + path},
      {"http://127.0.0.1:4310", "127.0.0.1:4310" + path},
      {"https://https://h", "h" + path},
      {"http://wss://h", "h" + path},
      {"", path},
      {"ftp://h", path},
      {"HTTP://h", path},
  };
  for (const auto& [origin, ws] : cases) {
    const auto target = webkit_target("U-1", origin, {"A", 3, {}, {}, {}}, nullptr);
    EXPECT_EQ(target.web_socket_url, path);
    EXPECT_EQ(target.inspector_url, "/webkit-inspector-ui/Main.html?ws=" + ws) << origin;
  }
}

// Safari is tested before the proxy flag, so a proxy whose name or bundle is Safari's is still a
// `safari-page`. The comparison ignores case but needs the whole name: `Safari Tech` falls through
// to `web-content-proxy`. Pages with neither trait, including those whose application is unknown,
// become `app-web-content`.
TEST(WebKitTargetTest, KindAndApplicationFields) {
  struct Case {
    std::string app_id;
    std::optional<WebKitApplication> application;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"com.apple.MobileSafari", std::nullopt, "safari-page"},
      {"PID:1", app("PID:1", "SAFARI", {}, false, true), "safari-page"},
      {"PID:1", app("PID:1", {}, "COM.apple.mobilesafari", false, true), "safari-page"},
      {"PID:1", app("PID:1", "Safari Tech", {}, false, true), "web-content-proxy"},
      {"PID:1", app("PID:1", "Mail"), "app-web-content"},
      {"PID:1", std::nullopt, "app-web-content"},
  };
  for (const auto& c : cases) {
    // A null pointer stands for an application that is not known, in which case the kind can be
    // judged from the page's application id alone.
    const auto target = webkit_target("U", "", {c.app_id, 1, {}, {}, {}}, c.application ? &*c.application : nullptr);
    EXPECT_EQ(target.kind, c.kind) << c.app_id;
  }
  const auto known = app("PID:1", "Mail", {}, true);
  const auto target = webkit_target("U", "", {"PID:1", 9, "T", "https://u.test/", "conn"}, &known);
  // Values are positional, in the same order as the JSON fields checked further down. The first
  // flag is the application's active state, taken from `known`; the second is the page's and is
  // false here. With an empty origin the inspector URL's `ws` value equals the socket path.
  EXPECT_EQ(target, (WebKitTarget{"5049443a31-9", "PID:1", "Mail", true, false, 9, "T", "https://u.test/", "app-web-content",
                                  "/webkit-inspector-ui/Main.html?ws=/api/simulators/U/webkit/targets/5049443a31-9/socket",
                                  "/api/simulators/U/webkit/targets/5049443a31-9/socket"}));
}

// Builds each table key from the page itself, so key and page cannot disagree. Two pages with the
// same application and number would collapse into one, the later one winning.
WebKitDiscoveryState state_with(std::vector<WebKitPage> pages, ApplicationTable applications = {}) {
  WebKitDiscoveryState state;
  for (auto& page : pages) state.pages[{page.app_id, page.page_id}] = page;
  state.applications = std::move(applications);
  return state;
}

// A page needs a non-blank URL, so a title alone does not list it. `about:blank` counts as showing
// nothing unless the title has visible text. Both fields are trimmed before the check, but the URL
// must then match exactly, so `about:blank#x` is listed without a title.
TEST(WebKitDiscoveryTest, ListsOnlyPagesThatShowSomething) {
  struct Case {
    std::optional<std::string> title;
    std::optional<std::string> url;
    bool listed;
  };
  const std::vector<Case> cases = {
      {{}, "https://x.test/", true},
      {{}, "  about:blank\t", false},
      {" ", "about:blank", false},
      {"\xe2\x80\x83", "about:blank", false},  // an em space is white space too
      {" a ", " about:blank ", true},
      {"Title", std::nullopt, false},
      {"Title", " \n ", false},
      {{}, "about:blank#x", true},
  };
  for (const auto& c : cases) {
    const auto discovery = discovery_from_state("U", state_with({{"A", 1, c.title, c.url, {}}}), std::nullopt);
    EXPECT_EQ(discovery.targets.size(), c.listed ? 1u : 0u) << c.title.value_or("(none)") << " " << c.url.value_or("(none)");
  }
}

TEST(WebKitDiscoveryTest, SortsByNameTitleUrlAndPage) {
  // Application C is left out on purpose: its page must still be listed, with a null name and an
  // inactive flag.
  ApplicationTable applications{{"A", app("A", "Beta", {}, true)}, {"B", app("B", "Alpha")}};
  auto state = state_with({{"A", 2, "Same", "https://s/", {}},
                           {"A", 1, "Same", "https://s/", {}},
                           {"B", 5, "Zed", "https://z/", {}},
                           {"B", 4, std::nullopt, "https://y/", {}},
                           {"C", 1, "First", "https://c/", {}}},
                          applications);
  state.socket_path = "/tmp/d/com.apple.webinspectord_sim.socket";
  state.warnings = {"kept as given"};
  const auto discovery = discovery_from_state("U", std::move(state), "http://h:1");
  std::vector<std::string> order;
  for (const auto& target : discovery.targets) order.push_back(target.id);
  // The ids begin with hex 41, 42 and 43 for A, B and C. C comes first because a missing name
  // sorts before `Alpha` and `Beta`. Within B the untitled page 4 precedes `Zed`, and A's two
  // pages tie on name, title and URL, so the page number decides.
  EXPECT_EQ(order, (std::vector<std::string>{"43-1", "42-4", "42-5", "41-1", "41-2"}));
  EXPECT_EQ(discovery.socket_path, "/tmp/d/com.apple.webinspectord_sim.socket");
  EXPECT_EQ(discovery.warnings, std::vector<std::string>{"kept as given"});

  const auto json = to_json(discovery);
  // Compares the dumped text, so the order of the keys is part of what is checked. The first
  // target is spelled out field by field; the other four are dumped through the same `to_json`,
  // which checks their position and nesting, with a few of their values checked separately below.
  EXPECT_EQ(kelmora::json::dump(json),
            R"({"udid":"U","socketPath":"/tmp/d/com.apple.webinspectord_sim.socket","targets":[)"
            R"({"id":"43-1","appId":"C","appName":null,"appActive":false,"pageActive":false,"pageId":1,"title":"First",)"
            R"("url":"https://c/","kind":"app-web-content","inspectorUrl":"/webkit-inspector-ui/Main.html?ws=h:1/api/simulators/U/webkit/targets/43-1/socket",)"
            R"("webSocketUrl":"/api/simulators/U/webkit/targets/43-1/socket"},)" +
                kelmora::json::dump(to_json(discovery.targets[1])) + "," + kelmora::json::dump(to_json(discovery.targets[2])) + "," +
                kelmora::json::dump(to_json(discovery.targets[3])) + "," + kelmora::json::dump(to_json(discovery.targets[4])) +
                R"(],"warnings":["kept as given"]})");
  // Target 1 is `42-4`, the page without a title: the key stays present with a null value instead
  // of being left out. Target 3 is `41-1`, whose application is the active one.
  EXPECT_EQ(to_json(discovery.targets[1])["title"], nullptr);
  EXPECT_EQ(to_json(discovery.targets[3])["appActive"], true);
  // An absent socket path is written as null, while empty targets and warnings stay empty arrays.
  EXPECT_EQ(kelmora::json::dump(to_json(WebKitTargetDiscovery{"U", {}, {}, {}})), R"({"udid":"U","socketPath":null,"targets":[],"warnings":[]})");
}

}  // namespace
}  // namespace kelmora::webkit
