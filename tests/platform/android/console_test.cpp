// The emulator console of a running simulated emulator over a real TCP connection: its text,
// its authentication, touches reaching the device, kill, and its fault modes.
#include <sys/stat.h>

#include "android_fixture.hpp"

namespace kelmora::testing {
namespace {

// Each test gets one AVD that is created but not started, so it can put a token file in place
// first and decides itself when the emulator begins to run.
class ConsoleTest : public AndroidFixture {
 protected:
  void SetUp() override {
    AndroidFixture::SetUp();
    create_avd("Console_AVD");
  }
  // Reads the first line without its newline. A missing file also gives an empty string, because
  // getline on a stream that failed to open leaves the text untouched.
  std::string token() const {
    std::ifstream in(home() / ".emulator_console_auth_token");
    std::string text;
    std::getline(in, text);
    return text;
  }
};

TEST_F(ConsoleTest, AuthenticatesWithTheTokenFileAndAnswersItsCommands) {
  const pid_t pid = start_emulator("Console_AVD");
  ASSERT_GT(pid, 0);
  // Written by the emulator because there was none, readable by the user only.
  struct stat info {};
  ASSERT_EQ(::stat((home() / ".emulator_console_auth_token").c_str(), &info), 0);
  // The mask drops the file type bits, so a regular file's 0100600 compares as 0600.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  ASSERT_FALSE(token().empty());

  ConsoleClient console(port("Console_AVD"));
  ASSERT_TRUE(console.connected());
  // The banner is read off first, so that the next reply belongs to the first command.
  EXPECT_EQ(console.reply(),
            "Android Console: Authentication required\r\n"
            "Android Console: type 'auth <auth_token>' to authenticate\r\n"
            "Android Console: you can find your <auth_token> in \r\n'" +
                (home() / ".emulator_console_auth_token").string() + "'\r\nOK\r\n");
  // Before authentication even a known command is answered as unknown; the same line gets the name
  // once the token was accepted. The wrong token in between must leave the connection open, since
  // the right one follows on it.
  EXPECT_EQ(console.command("avd name"), "KO: unknown command, try 'help'\r\n");
  EXPECT_EQ(console.command("auth wrong"), "KO: authentication token does not match ~/.emulator_console_auth_token\r\n");
  EXPECT_EQ(console.command("auth " + token()), "Android Console: type 'help' for a list of commands\r\nOK\r\n");
  EXPECT_EQ(console.command("avd name"), "Console_AVD\r\nOK\r\n");
  // Button 1 and then 0 at the same point make a press and a release. The malformed line after
  // them must add no event, which the count of two mouse events below relies on.
  EXPECT_EQ(console.command("event mouse 540 1200 0 1"), "OK\r\n");
  EXPECT_EQ(console.command("event mouse 540 1200 0 0"), "OK\r\n");
  EXPECT_EQ(console.command("event mouse 540 x 0 0"), "KO: usage: event mouse <x> <y> <z> <buttons>\r\n");
  EXPECT_EQ(console.command("window scale 2"), "KO: unknown command, try 'help'\r\n");

  // The touches reached the device: recorded by the console and applied to the scene.
  std::vector<nlohmann::json> mice, touches;
  // Each accepted line leaves two events: "mouse" with the raw pixels and buttons, and "touch"
  // with the phase and position the device saw.
  for (const auto& e : events("Console_AVD")) {
    if (e.value("type", "") == "mouse") mice.push_back(e);
    if (e.value("type", "") == "touch") touches.push_back(e);
  }
  ASSERT_EQ(mice.size(), 2u);
  EXPECT_EQ(mice[0]["x"], 540);
  EXPECT_EQ(mice[0]["y"], 1200);
  EXPECT_EQ(mice[0]["buttons"], 1);
  EXPECT_EQ(mice[1]["buttons"], 0);
  ASSERT_EQ(touches.size(), 2u);
  EXPECT_EQ(touches[0]["phase"], "began");
  // Touch positions are fractions of the screen taken at the pixel's centre: x 540 on a width of
  // 1080 gives (540 + 0.5) / 1080, about 0.50046.
  EXPECT_NEAR(touches[0]["x"].get<double>(), 540.5 / 1080, 1e-9);
  EXPECT_EQ(touches[1]["phase"], "ended");
  for (const auto& e : events("Console_AVD")) {
    // Events without a command fall back to an empty string and are passed over. Both the wrong
    // and the right token were sent above, so neither may follow the word "auth".
    if (e.value("command", "").starts_with("auth")) {
      EXPECT_EQ(e["command"], "auth");  // the token is never logged
    }
  }

  bool closed = false;
  console.send("kill");
  EXPECT_EQ(console.reply(&closed), "OK: killing emulator, bye bye\r\n");
  // read_some gives no value once the other side has closed, but an empty string when only the
  // time ran out.
  EXPECT_FALSE(console.read_some(std::chrono::seconds(5)).has_value()) << "the console stays open after kill";
  // The exit status and the removed files can be checked only after the process has ended, which
  // happens some time after the console closed.
  ASSERT_TRUE(eventually([&] { return exited("Console_AVD"); }));
  EXPECT_EQ(exit_status_["Console_AVD"], 0);
  EXPECT_FALSE(fs::exists(avd_dir("Console_AVD") / "emulator.json"));
  EXPECT_FALSE(fs::exists("/dev/shm/videmulator" + std::to_string(port("Console_AVD"))));
}

TEST_F(ConsoleTest, KeepsATokenFileThatExistsAndNeedsNoAuthenticationWithAnEmptyOne) {
  fs::create_directories(home());
  // The temporary stream is closed at the end of this statement, so the token is on disk before
  // the emulator starts.
  std::ofstream(home() / ".emulator_console_auth_token") << "s3cret\n";
  start_emulator("Console_AVD");
  {
    ConsoleClient console(port("Console_AVD"));
    EXPECT_NE(console.reply().find("Authentication required"), std::string::npos);
    EXPECT_EQ(console.command("auth s3cret"), "Android Console: type 'help' for a list of commands\r\nOK\r\n");
  }
  // The emulator must use the token it finds and leave the file as it was.
  EXPECT_EQ(token(), "s3cret");
}

// Every fault mode, switched on one after the other on the same running emulator: the console
// reads the faults for every connection and command.
TEST_F(ConsoleTest, FaultModes) {
  start_emulator("Console_AVD");
  const std::uint16_t p = port("Console_AVD");
  // Each call replaces the faults set before, which is why noAuth is repeated every time: "event
  // mouse", silenced in one step, is answered again in a later one.
  auto faults = [&](nlohmann::json console) { write_faults("Console_AVD", {{"console", std::move(console)}}); };

  faults({{"noAuth", true}});
  {
    ConsoleClient console(p);
    EXPECT_EQ(console.reply(), "Android Console: type 'help' for a list of commands\r\nOK\r\n");
    EXPECT_EQ(console.command("avd name"), "Console_AVD\r\nOK\r\n");
  }

  // Dropped after two replies; the port is listened on again at once.
  faults({{"noAuth", true}, {"dropAfter", 2}});
  {
    ConsoleClient console(p);
    // The banner does not count towards dropAfter: ping and avd status are the two replies, and
    // both arrive whole before the connection closes.
    console.reply();
    EXPECT_EQ(console.command("ping"), "I am alive!\r\nOK\r\n");
    EXPECT_EQ(console.command("avd status"), "virtual device is running\r\nOK\r\n");
    EXPECT_FALSE(console.read_some(std::chrono::seconds(5)).has_value()) << "the connection was not dropped";
  }
  faults({{"noAuth", true}});
  {
    ConsoleClient again(p);
    ASSERT_TRUE(again.connected());
    again.reply();
    EXPECT_EQ(again.command("avd name"), "Console_AVD\r\nOK\r\n");
  }

  // Silence for touches alone: no reply comes, the next command is answered.
  faults({{"noAuth", true}, {"silent", {"event mouse"}}});
  {
    ConsoleClient console(p);
    console.reply();
    // Sent without waiting for a reply, as none will come. The empty string below shows a
    // connection that is open but quiet, where a dropped one would give no value.
    console.send("event mouse 1 1 0 1");
    EXPECT_EQ(console.read_some(std::chrono::milliseconds(300)), std::string());
    EXPECT_EQ(console.command("avd name"), "Console_AVD\r\nOK\r\n");
  }
  faults({{"noAuth", true}, {"silentBanner", true}});
  {
    ConsoleClient console(p);
    // The connection is accepted and stays open, but not even the banner arrives.
    EXPECT_EQ(console.read_some(std::chrono::milliseconds(300)), std::string());
  }

  // A reply in two pieces cut inside its last line.
  faults({{"noAuth", true}, {"splitReplies", true}, {"splitDelayMs", 200}});
  {
    ConsoleClient console(p);
    console.reply();
    console.send("avd name");
    std::string first;
    // Reads of 50 ms are far shorter than the 200 ms between the pieces, so the loop stops with
    // the first piece alone.
    ASSERT_TRUE(eventually([&] {
      first += console.read_some(std::chrono::milliseconds(50)).value_or("");
      return !first.empty();
    }));
    // The whole reply is "Console_AVD\r\nOK\r\n"; cut after the O, it has no complete closing line
    // until "K\r\n" follows.
    EXPECT_EQ(first, "Console_AVD\r\nO");
    std::string rest;
    ASSERT_TRUE(eventually([&] {
      rest += console.read_some(std::chrono::milliseconds(50)).value_or("");
      return rest.ends_with("\n");
    }));
    EXPECT_EQ(rest, "K\r\n");
  }

  faults({{"noAuth", true}, {"indentedKo", "not now"}});
  {
    ConsoleClient console(p);
    console.reply();
    // The fault's text follows "KO: " after two leading spaces, so a reader that looks for KO only
    // at the start of a line would miss the refusal. Ping is still answered as usual.
    EXPECT_EQ(console.command("event mouse 1 1 0 1"), "  KO: not now\r\n");
    EXPECT_EQ(console.command("ping"), "I am alive!\r\nOK\r\n");
  }

  faults({{"noAuth", true}, {"invalidUtf8", true}});
  {
    ConsoleClient console(p);
    console.reply();
    // The extra line before OK can't be decoded: 0xff and 0xfe never occur in UTF-8, and 0xc3
    // needs a continuation byte but is followed by a carriage return.
    EXPECT_EQ(console.command("avd name"), "Console_AVD\r\n\xff\xfe\xc3\r\nOK\r\n");
  }
}

}  // namespace
}  // namespace kelmora::testing
