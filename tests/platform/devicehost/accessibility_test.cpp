// The accessibility face of a device host process: its answers over the host socket agree with
// what taps do and what the screen shows, with the fixture apps installed and launched by the
// xcrun stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>

#include "device_host_fixture.hpp"
#include "platform/coresim/device_host_client.hpp"
#include "platform/coresim/device_registry.hpp"
#include "platform/coresim/indigo_builders.hpp"
#include "process/run.hpp"
#include "text/json.hpp"

namespace kelmora::platform::coresim {
namespace {

using Json = nlohmann::json;

class AccessibilityHostTest : public testing::DeviceHostTest {
 protected:
  // The host gets the settings of whoever boots it; an app it starts sees these unprefixed.
  AccessibilityHostTest() { extra_settings_ = {{"SIMCTL_CHILD_KELMORA_PROBE", "from boot"}}; }

  void SetUp() override {
    DeviceHostTest::SetUp();
    if (HasFatalFailure()) return;
    auto made = process::run("/usr/bin/python3", {KELMORA_TEST_FIXTURES "/make_accessibility_apps.py",
                                                  (dir_.path() / "apps").string()});
    ASSERT_TRUE(made.ok());
    ASSERT_EQ(made->status, 0) << made->stderr_text;
    for (const char* app : {"Login", "Options", "BigList"}) {
      auto installed = xcrun({"simctl", "install", udid_, (dir_.path() / "apps" / (std::string(app) + ".app")).string()});
      ASSERT_EQ(installed.status, 0) << installed.stderr_text;
    }
    host_pid_ = set().host(udid_)->pid;
    auto client = DeviceHostClient::connect(set().host(udid_)->socket);
    ASSERT_TRUE(client.ok()) << client.error().to_string();
    client_ = *client;
  }

  Json ask(const Json& request) {
    auto answer = client_->accessibility(kelmora::json::dump(request));
    EXPECT_TRUE(answer.ok());
    return answer.ok() ? kelmora::json::parse_nlohmann(*answer) : Json();
  }
  long frontmost() { return ask({{"request", "frontmost"}, {"display", 0}})["pid"].get<long>(); }
  Json tree(long pid) { return ask({{"request", "tree"}, {"pid", pid}}); }
  Json hit(double x, double y) { return ask({{"request", "hitTest"}, {"display", 0}, {"x", x}, {"y", y}}); }

  // A touch down at one point and up at another, in screen points (the device draws 2 pixels
  // to a point).
  void touch(double x, double y, double end_x, double end_y) {
    indigo::Point down{x * 2, y * 2}, up{end_x * 2, end_y * 2};
    EXPECT_EQ(testing::deliver(*client_, indigo::mouse_event(&down, nullptr, 0x32, 1, 0, 750, 1334)), std::nullopt);
    EXPECT_EQ(testing::deliver(*client_, indigo::mouse_event(&up, nullptr, 0x32, 2, 0, 750, 1334)), std::nullopt);
  }
  void tap(double x, double y) { touch(x, y, x, y); }
  void tap(const Json& node) {
    const auto& f = node["frame"];
    tap(f["x"].get<double>() + f["width"].get<double>() / 2, f["y"].get<double>() + f["height"].get<double>() / 2);
  }
  void type(const std::string& text) {
    for (char c : text) {
      const std::uint32_t usage = c >= 'a' && c <= 'z' ? 4 + (c - 'a') : 30 + (c == '0' ? 9 : c - '1');
      EXPECT_EQ(testing::deliver(*client_, indigo::keyboard_arbitrary(usage, 1)), std::nullopt);
      EXPECT_EQ(testing::deliver(*client_, indigo::keyboard_arbitrary(usage, 2)), std::nullopt);
    }
  }

  long host_pid_ = 0;
  std::shared_ptr<DeviceHostClient> client_;
};

//! The node of the tree with this id (depth first), or null.
const Json* node(const Json& tree, const std::string& id) {
  if (!tree.is_object()) return nullptr;
  if (tree.value("id", "") == id) return &tree;
  if (auto children = tree.find("children"); children != tree.end() && children->is_array())
    for (const auto& child : *children)
      if (const Json* found = node(child, id)) return found;
  return nullptr;
}

//! Every label in the tree.
void labels(const Json& tree, std::vector<std::string>& out) {
  if (tree.contains("label")) out.push_back(tree["label"]);
  if (auto children = tree.find("children"); children != tree.end() && children->is_array())
    for (const auto& child : *children) labels(child, out);
}

TEST_F(AccessibilityHostTest, TheHomeScreenIsSpringBoardsAndItsIconsLaunchApps) {
  EXPECT_EQ(frontmost(), host_pid_);
  const Json home = tree(host_pid_);
  ASSERT_TRUE(home.contains("root"));
  const Json& root = home["root"];
  EXPECT_EQ(root["role"], "AXApplication");
  EXPECT_EQ(root["label"], "SpringBoard");
  EXPECT_EQ(root["frame"], (Json{{"x", 0.0}, {"y", 0.0}, {"width", 375.0}, {"height", 667.0}}));
  const Json* icon = node(root, "icon:com.example.login");
  ASSERT_TRUE(icon);
  EXPECT_EQ((*icon)["role"], "AXButton");
  EXPECT_EQ((*icon)["label"], "Login");
  const auto& f = (*icon)["frame"];
  const double cx = f["x"].get<double>() + f["width"].get<double>() / 2, cy = f["y"].get<double>() + 10;
  EXPECT_EQ(hit(cx, cy), (Json{{"pid", host_pid_}, {"element", "icon:com.example.login"}}));
  EXPECT_EQ(hit(cx, 500), (Json{{"pid", host_pid_}})) << "below the icons only the root holds the point";

  tap(*icon);
  const long app = frontmost();
  EXPECT_NE(app, host_pid_);
  EXPECT_FALSE(tree(host_pid_).contains("root")) << "the home screen shows nothing behind the app";
  const Json login = tree(app)["root"];
  EXPECT_EQ(login["label"], "Login");
  EXPECT_EQ(login["id"], "app:com.example.login");
  const Json apps = ask({{"request", "apps"}});
  EXPECT_EQ(apps["springboardPid"], host_pid_);
  ASSERT_EQ(apps["apps"].size(), 1u);
  EXPECT_EQ(apps["apps"][0]["pid"], app);
  EXPECT_EQ(apps["apps"][0]["bundleId"], "com.example.login");
  EXPECT_EQ(apps["apps"][0]["foreground"], true);
  EXPECT_EQ(apps["apps"][0]["executable"], "Login");
  const std::string bundle = apps["apps"][0]["bundlePath"];
  EXPECT_TRUE(bundle.starts_with(set().device_dir(udid_).string() + "/data/Containers/Bundle/Application/")) << bundle;

  // The app is a real process: Debian's ps shows its executable inside the bundle, under the UDID.
  auto ps = process::run("/usr/bin/ps", {"-p", std::to_string(app), "-o", "command="});
  ASSERT_TRUE(ps.ok());
  EXPECT_EQ(ps->status, 0);
  EXPECT_TRUE(ps->stdout_text.starts_with(bundle + "/Login --udid " + udid_)) << ps->stdout_text;
  EXPECT_NE(ps->stdout_text.find(".app/"), std::string::npos);
  std::ifstream environ("/proc/" + std::to_string(app) + "/environ", std::ios::binary);
  std::vector<std::string> environment;
  for (std::string entry; std::getline(environ, entry, '\0');) environment.push_back(entry);
  EXPECT_NE(std::find(environment.begin(), environment.end(), "KELMORA_PROBE=from boot"), environment.end());

  // A second launch through simctl reuses the process the icon started.
  EXPECT_EQ(launch("com.example.login"), app);
}

TEST_F(AccessibilityHostTest, TapsPerformActionsTypingFillsTheFocusedFieldAndTheScreenChanges) {
  const long app = launch("com.example.login");
  ASSERT_EQ(frontmost(), app);
  auto root = [&] { return tree(app)["root"]; };
  Json login = root();
  EXPECT_EQ(*node(login, "user"), (Json{{"id", "user"}, {"role", "AXTextField"}, {"label", "User name"},
                                        {"placeholder", "User name"}, {"identifier", "login.user"},
                                        {"frame", {{"x", 20.0}, {"y", 104.0}, {"width", 335.0}, {"height", 44.0}}},
                                        {"enabled", true}, {"hidden", false}, {"focused", false},
                                        {"selected", false}, {"children", Json::array()}}));
  // Hidden elements are in the tree but never hit.
  EXPECT_EQ((*node(login, "debug"))["hidden"], true);
  EXPECT_EQ(hit(100, 405), (Json{{"pid", app}}));
  EXPECT_EQ(hit(100, 300), (Json{{"pid", app}, {"element", "signIn"}}));

  tap(*node(login, "user"));
  type("bob");
  tap(*node(login, "password"));
  type("pw1");
  tap(*node(login, "remember"));
  login = root();
  EXPECT_EQ((*node(login, "user"))["value"], "bob");
  EXPECT_EQ((*node(login, "user"))["focused"], false) << "focus moved on";
  EXPECT_EQ((*node(login, "password"))["value"], "\u2022\u2022\u2022");
  EXPECT_EQ((*node(login, "password"))["focused"], true);
  EXPECT_EQ((*node(login, "remember"))["value"], "1");
  EXPECT_EQ((*node(login, "remember"))["selected"], true);

  // A disabled button does nothing; nor does a touch that leaves the button before it ends.
  tap(*node(login, "forgot"));
  touch(100, 300, 100, 360);
  EXPECT_EQ(ask({{"request", "hitTest"}, {"display", 0}, {"x", 100}, {"y", 300}})["element"], "signIn");

  // Sign in goes to the green Welcome screen, whose label is only there; the next frames show it.
  std::vector<std::string> before;
  labels(login, before);
  EXPECT_EQ(std::count(before.begin(), before.end(), "Welcome"), 0);
  std::atomic<int> frames{0};
  dispatch::Semaphore framed;
  auto listener = client_->add_frame_listener([&](std::uint64_t) {
    ++frames;
    framed.signal();
  });
  tap(*node(login, "signIn"));
  std::vector<std::string> after;
  labels(root(), after);
  EXPECT_EQ(std::count(after.begin(), after.end(), "Welcome"), 1);
  EXPECT_FALSE(node(root(), "user"));
  auto green_at = [&](double x, double y) {
    auto frame = client_->surface()->lock_front();
    if (!frame) return false;
    const std::uint8_t* px = frame->pixels() + static_cast<std::size_t>(y * 2) * frame->stride() + static_cast<std::size_t>(x * 2) * 4;
    return px[2] == 0x2e && px[1] == 0x7d && px[0] == 0x32;  // BGRA of #2e7d32
  };
  while (!green_at(187, 500)) ASSERT_TRUE(framed.wait_for(std::chrono::seconds(5))) << "no frame shows the new screen";
  client_->remove_frame_listener(listener);

  auto log = events();
  std::vector<std::string> tapped;
  for (const auto& e : log)
    if (e["type"] == "tap") tapped.push_back(e["element"]);
  EXPECT_EQ(tapped, (std::vector<std::string>{"user", "password", "remember", "signIn"}));

  // Sign out goes back, where what was typed is kept while the app runs.
  tap(*node(root(), "signOut"));
  EXPECT_EQ((*node(root(), "user"))["value"], "bob");
}

TEST_F(AccessibilityHostTest, RequestsOutsideTheScreenOrTheProtocolAnswerAsTheProtocolSays) {
  const long app = launch("com.example.biglist");
  ASSERT_EQ(frontmost(), app);
  EXPECT_EQ(ask({{"request", "frontmost"}, {"display", 1}}), (Json{{"pid", 0}}));
  EXPECT_EQ(ask({{"request", "hitTest"}, {"display", 2}, {"x", 10}, {"y", 100}}), (Json{{"pid", 0}}));
  for (const auto& [x, y] : std::vector<std::pair<double, double>>{{375, 10}, {10, 667}, {-1, 10}, {10, 2000}})
    EXPECT_EQ(hit(x, y), (Json{{"pid", 0}})) << x << "," << y;
  EXPECT_EQ(tree(424242), (Json{{"pid", 424242}}));
  EXPECT_TRUE(ask({{"request", "explode"}}).contains("error"));
  EXPECT_TRUE(ask({{"request", "tree"}, {"pid", "one"}}).contains("error"));
  // A request name of another type is refused like an unknown one, and the host goes on.
  EXPECT_TRUE(ask({{"request", 5}}).contains("error"));
  EXPECT_EQ(frontmost(), app);
  auto raw = client_->accessibility("not json");
  ASSERT_TRUE(raw.ok());
  EXPECT_TRUE(kelmora::json::parse_nlohmann(*raw).contains("error"));

  // 500 cells in a scroll area, most below the screen; a cell's bottom edge is the next one's.
  const Json list = *node(tree(app)["root"], "list");
  ASSERT_EQ(list["children"].size(), 500u);
  EXPECT_EQ(list["children"][499]["frame"]["y"], 92.0 + 44 * 499);
  EXPECT_EQ(hit(100, 136)["element"], "item-2");
  EXPECT_EQ(hit(100, 135.9)["element"], "item-1");
  tap(100, 150);
  EXPECT_EQ((*node(tree(app)["root"], "selection"))["value"], "Item 2");
}

TEST_F(AccessibilityHostTest, TheAppSwitcherShowsRunningAppsAndLandscapeTurnsTheFrames) {
  const long options = launch("com.example.options");
  const long login = launch("com.example.login");
  // Home presses with their own time stamps (offset 36), so that the second comes within the
  // double-press interval however slowly they travel.
  std::uint64_t stamp = indigo::host_time_ns();
  auto button = [&](std::uint32_t operation) {
    void* message = indigo::hid_arbitrary(0x32, 0x0c, 0x40, operation);
    indigo::put_u64(static_cast<std::uint8_t*>(message) + 36, stamp += 50'000'000);
    EXPECT_EQ(testing::deliver(*client_, message), std::nullopt);
  };
  auto press_home = [&] {
    button(1);
    button(2);
  };
  press_home();
  EXPECT_EQ(frontmost(), host_pid_);
  press_home();
  const Json switcher = tree(host_pid_)["root"];
  ASSERT_EQ(switcher["children"].size(), 2u);
  EXPECT_EQ(switcher["children"][0]["label"], "Login");
  EXPECT_EQ(switcher["children"][1]["label"], "Options");
  tap(switcher["children"][1]);
  EXPECT_EQ(frontmost(), options);

  // Options: a switch inside a cell is the deeper hit; toggling it and Save change values.
  Json root = tree(options)["root"];
  EXPECT_EQ(hit(340, 114)["element"], "wifi");
  EXPECT_EQ(hit(100, 114)["element"], "wifiCell");
  tap(340, 114);
  tap(*node(root, "save"));
  root = tree(options)["root"];
  EXPECT_EQ((*node(root, "wifi"))["value"], "0");
  EXPECT_EQ((*node(root, "status"))["value"], "Saved");
  EXPECT_EQ(ask({{"request", "apps"}})["apps"].size(), 2u);
  EXPECT_NE(login, options);

  // Landscape: the screen is 667 x 375 points and a touch on the glass lands turned.
  std::uint8_t gsevent[108] = {};
  indigo::put_u32(gsevent + 76, 3);  // landscape left
  ASSERT_TRUE(client_->deliver_orientation(std::vector<std::uint8_t>(gsevent, gsevent + 108)).ok());
  EXPECT_EQ(tree(options)["root"]["frame"]["width"], 667.0);
  // Content point (340, 114) is glass pixel (750 - 114 * 2, 340 * 2) in landscape left.
  indigo::Point glass{750 - 228, 680};
  EXPECT_EQ(testing::deliver(*client_, indigo::mouse_event(&glass, nullptr, 0x32, 1, 0, 750, 1334)), std::nullopt);
  EXPECT_EQ(testing::deliver(*client_, indigo::mouse_event(&glass, nullptr, 0x32, 2, 0, 750, 1334)), std::nullopt);
  EXPECT_EQ((*node(tree(options)["root"], "wifi"))["value"], "1");
}

}  // namespace
}  // namespace kelmora::platform::coresim
