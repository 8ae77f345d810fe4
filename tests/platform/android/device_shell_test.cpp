// A running simulated emulator seen through adb: boot stages, shell lines run by the real
// /bin/sh (what the device's commands received after the shell parsed the line), the device's
// commands acting on it, apps installed from APKs, and the console commands of `adb emu`.
#include <regex>

#include "android_fixture.hpp"
#include "support/app_fixtures.hpp"
#include "text/json.hpp"

namespace kelmora::testing {
namespace {

// Tests here create and start their own AVDs. To see what one step did, they note the length of
// the call log or event log before it and look only at the entries from there on.
class DeviceShellTest : public AndroidFixture {
 protected:
  //! The argument lists the device command `tool` received since the call log's line `from`.
  std::vector<nlohmann::json> received(const std::string& tool, std::size_t from) const {
    std::vector<nlohmann::json> out;
    const auto all = calls();
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].value("tool", "") == tool) out.push_back(all[i]["argv"]);
    return out;
  }
  // The names of the commands run on the device, in log order. The log also holds the adb call
  // that carried the line, so that one is left out. Other host tools are not filtered, so `from`
  // must be taken after they have run.
  std::vector<std::string> device_commands_since(std::size_t from) const {
    std::vector<std::string> out;
    const auto all = calls();
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].value("tool", "") != "adb") out.push_back(all[i].value("tool", ""));
    return out;
  }
  // Returns standard output and expects status 0, though a failure does not stop the test.
  // Commands that are meant to fail go through adb_on instead, where the status can be checked.
  std::string shell(const std::string& name, std::vector<std::string> words) {
    words.insert(words.begin(), "shell");
    auto out = adb_on(name, std::move(words));
    EXPECT_EQ(out.status, 0) << out.stderr_text;
    return out.stdout_text;
  }
};

// Three emulators run side by side and are held at different stages: one never comes online, one
// is online but never finishes booting, and one boots fully.
TEST_F(DeviceShellTest, BootsInStagesAndAnswersForEachEmulator) {
  create_avd("Offline_AVD");
  create_avd("Starting_AVD");
  create_avd("Old_AVD", "system-images;android-30;default;x86_64", "small_phone");
  start_emulator("Offline_AVD", {{"neverOnline", true}});
  start_emulator("Starting_AVD", {{"onlineMs", 0}, {"neverBooted", true}});
  start_emulator("Old_AVD");
  // Offline_AVD has no later stage to wait for. The other two must have reached theirs before the
  // device list is read, or their state could still change.
  wait_for_stage("Starting_AVD", "device");
  wait_for_stage("Old_AVD", "booted");

  std::vector<std::string> lines;
  for (auto name : {"Offline_AVD", "Starting_AVD", "Old_AVD"}) {
    // An emulator that is still booting is already listed as "device"; only the boot property
    // tells the two apart.
    const std::string state = std::string(name) == "Offline_AVD" ? "offline" : "device";
    lines.push_back(serial(name) + "\t" + state + "\n");
  }
  // The number starts after the nine characters of "emulator-", and stoi stops at the tab:
  // "emulator-5554\tdevice" sorts as 5554. The ports depend on how the emulators started, so the
  // expected order is worked out here.
  std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
    return std::stoi(a.substr(9)) < std::stoi(b.substr(9));
  });
  std::string expected = "List of devices attached\n";
  for (const auto& line : lines) expected += line;
  EXPECT_EQ(adb({"devices"}).stdout_text, expected + "\n");

  auto offline = adb_on("Offline_AVD", {"shell", "getprop", "sys.boot_completed"});
  EXPECT_EQ(offline.status, 1);
  EXPECT_EQ(offline.stderr_text, "adb: device offline\n");
  // Without -s adb does not choose among several devices, so callers have to name the serial.
  auto ambiguous = adb({"shell", "true"});
  EXPECT_EQ(ambiguous.status, 1);
  EXPECT_EQ(ambiguous.stderr_text, "adb: more than one device/emulator\n");
  auto missing = adb({"-s", "emulator-5998", "shell", "true"});
  EXPECT_EQ(missing.stderr_text, "adb: device 'emulator-5998' not found\n");

  // A property that is not set prints an empty line with status 0, so a caller has to look at the
  // text and not at the status.
  EXPECT_EQ(shell("Starting_AVD", {"getprop", "sys.boot_completed"}), "\n");
  // The AVD name can be read before the boot has completed.
  EXPECT_EQ(shell("Starting_AVD", {"getprop", "ro.boot.qemu.avd_name"}), "Starting_AVD\n");
  EXPECT_EQ(shell("Old_AVD", {"getprop", "sys.boot_completed"}), "1\n");
  // Before API 31 the name is a kernel property.
  EXPECT_EQ(shell("Old_AVD", {"getprop", "ro.kernel.qemu.avd_name"}), "Old_AVD\n");
  // The newer property is empty on this API 30 image, so a caller that handles both kinds of image
  // has to ask for both names.
  EXPECT_EQ(shell("Old_AVD", {"getprop", "ro.boot.qemu.avd_name"}), "\n");
  EXPECT_EQ(shell("Old_AVD", {"getprop", "ro.build.version.sdk"}), "30\n");
  // This answer comes from the console, so it keeps the carriage returns and the closing OK line.
  EXPECT_EQ(adb_on("Old_AVD", {"emu", "avd", "name"}).stdout_text, "Old_AVD\r\nOK\r\n");
}

// What the device's `input` received for a line that adb joined from its words: the real
// /bin/sh splits, unquotes and runs it, so a quoting fault of the caller shows here.
TEST_F(DeviceShellTest, ShellLinesAreJoinedAndParsedByTheRealShell) {
  create_avd("Shell_AVD");
  start_emulator("Shell_AVD");
  wait_for_stage("Shell_AVD", "booted");
  // One line given to `adb shell`. The words are joined with single spaces before the shell sees
  // them, and the status is that of the line as a whole.
  struct Case {
    std::vector<std::string> words;
    std::vector<std::vector<std::string>> inputs;  // one argument list per run of `input`
    int status;
    std::vector<std::string> others;  // the other device commands the line ran
  };
  // Each case is a shell line after C++ unescaping. In 'it'\''s' the quote is closed, an escaped
  // quote is added and the quote is opened again, which gives it's. A bare newline ends a command
  // just as a semicolon does, and a quoted one is text. With x=1, "$x" becomes 1 while '$x' stays
  // as written. Status 127 is the shell's answer for a command it can't find, here b; as nothing
  // ran, `others` stays empty.
  const Case cases[] = {
      {{"input", "text", "'hello world'"}, {{"text", "hello world"}}, 0, {}},
      {{"input text 'it'\\''s'"}, {{"text", "it's"}}, 0, {}},
      {{"input", "text", "a b"}, {{"text", "a", "b"}}, 0, {}},
      {{"input", "text", "'a;b'"}, {{"text", "a;b"}}, 0, {}},
      // Unquoted, the semicolon ends the command: a second one runs.
      {{"input", "text", "a;getprop", "ro.product.model"}, {{"text", "a"}}, 0, {"getprop"}},
      {{"input", "text", "a;b"}, {{"text", "a"}}, 127, {}},
      {{"input", "text", "'a\nb'"}, {{"text", "a\nb"}}, 0, {}},
      {{"input", "text", "a\ninput", "keyevent", "4"}, {{"text", "a"}, {"keyevent", "4"}}, 0, {}},
      {{"input", "text", "'x & y'"}, {{"text", "x & y"}}, 0, {}},
      {{"input", "text", "'100%s'"}, {{"text", "100%s"}}, 0, {}},
      {{"x=1;", "input", "text", "\"$x\""}, {{"text", "1"}}, 0, {}},
      {{"x=1;", "input", "text", "'$x'"}, {{"text", "$x"}}, 0, {}},
      {{"input", "keyevent", "3", "&&", "input", "tap", "10", "20"}, {{"keyevent", "3"}, {"tap", "10", "20"}}, 0, {}},
  };
  for (const auto& c : cases) {
    // Names the case by its first word and, when there is one, its third, which in most cases is
    // the text being tried.
    SCOPED_TRACE(c.words.front() + (c.words.size() > 2 ? " " + c.words[2] : ""));
    // The log keeps growing from case to case, so this mark has to be taken before the line runs.
    const std::size_t from = calls().size();
    std::vector<std::string> args{"shell"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(adb_on("Shell_AVD", args).status, c.status);
    std::vector<nlohmann::json> wanted;
    // Each argument list becomes a JSON array, the form the log holds, so number and order of the
    // runs are compared in one step.
    for (const auto& input : c.inputs) wanted.emplace_back(input);
    EXPECT_EQ(received("input", from), wanted);
    std::vector<std::string> ran = device_commands_since(from);
    // Runs of `input` were compared above; what is left shows every other command the line
    // started, wanted or not.
    std::erase(ran, "input");
    EXPECT_EQ(ran, c.others);
  }

  // "%s" is the device text command's own escape for a space; the host typed what it was given.
  const std::size_t from = events("Shell_AVD").size();
  // The single quotes keep the & from the shell, so `input` receives a%sb & c and types "a b & c".
  // The call log shows arguments before this step, which is why 100%s was unchanged there.
  shell("Shell_AVD", {"input", "text", "'a%sb & c'"});
  auto after = events("Shell_AVD");
  // The index `from` exists only if the command added at least one event.
  ASSERT_GT(after.size(), from);
  EXPECT_EQ(after[from]["type"], "text");
  EXPECT_EQ(after[from]["text"], "a b & c");

  // Standard input and the exit status pass through.
  auto piped = adb_on("Shell_AVD", {"shell", "read line; echo \"[$line]\"; exit 3"});
  // Nothing was given on standard input, so `read` leaves the variable empty and the line prints
  // []. The 3 comes from the device's shell and not from adb.
  EXPECT_EQ(piped.status, 3);
  EXPECT_EQ(piped.stdout_text, "[]\n");
}

TEST_F(DeviceShellTest, DeviceCommandsActOnTheDevice) {
  create_avd("Device_AVD");
  start_emulator("Device_AVD");
  wait_for_stage("Device_AVD", "booted");

  // The shell reduces this to it's & 100%, so an apostrophe, an ampersand and a percent sign all
  // have to survive the clipboard. Reading it back adds a newline.
  shell("Device_AVD", {"cmd", "clipboard", "set", "'it'\\''s & 100%'"});
  EXPECT_EQ(shell("Device_AVD", {"cmd", "clipboard", "get"}), "it's & 100%\n");
  EXPECT_EQ(shell("Device_AVD", {"cmd", "uimode", "night", "yes"}), "Night mode: yes\n");
  EXPECT_EQ(shell("Device_AVD", {"cmd", "uimode", "night"}), "Night mode: yes\n");

  EXPECT_EQ(shell("Device_AVD", {"wm", "size"}), "Physical size: 1080x2400\n");
  const std::regex orientation("mCurrentOrientation=(\\d)");
  const std::regex real("real (\\d+) x (\\d+)");
  auto display = shell("Device_AVD", {"dumpsys", "display"});
  // The match holds iterators into `display`, so it is valid only until that string is assigned
  // again; each new dump is searched afresh before the groups are read.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(display, m, orientation));
  EXPECT_EQ(m[1], "0");
  // Rotation 1 is a quarter turn: the orientation becomes 1 and the real size changes from 1080 x
  // 2400 to 2400 x 1080.
  shell("Device_AVD", {"cmd", "window", "user-rotation", "lock", "1"});
  display = shell("Device_AVD", {"dumpsys", "display"});
  ASSERT_TRUE(std::regex_search(display, m, orientation));
  EXPECT_EQ(m[1], "1");
  ASSERT_TRUE(std::regex_search(display, m, real));
  EXPECT_EQ(m[1].str() + "x" + m[2].str(), "2400x1080");
  EXPECT_NE(display.find("logicalFrame=Rect(0, 0 - 2400, 1080)"), std::string::npos);
  EXPECT_NE(display.find("RoundedCorner{position=TopLeft, radius="), std::string::npos);
  EXPECT_EQ(shell("Device_AVD", {"cmd", "window", "user-rotation"}), "lock 1\n");
  // Back to portrait, because the hierarchy and the screenshot below are expected at 1080 x 2400
  // with rotation 0.
  shell("Device_AVD", {"cmd", "window", "user-rotation", "lock", "0"});

  // The hierarchy of the screen as XML, written on the device's storage.
  auto dumped = shell("Device_AVD", {"uiautomator", "dump", "/sdcard/ui.xml"});
  // The misspelt word is what uiautomator really prints and must stay that way.
  EXPECT_EQ(dumped, "UI hierchary dumped to: /sdcard/ui.xml\n");
  auto xml = shell("Device_AVD", {"cat", "/sdcard/ui.xml"});
  EXPECT_TRUE(xml.starts_with("<?xml version='1.0' encoding='UTF-8' standalone='yes' ?><hierarchy rotation=\"0\">"))
      << xml.substr(0, 200);
  EXPECT_NE(xml.find("bounds=\"[0,0][1080,2400]\""), std::string::npos);
  // The size is checked before 100 is subtracted, as the unsigned result would wrap round for a
  // shorter text and substr would throw.
  EXPECT_TRUE(xml.ends_with("</hierarchy>")) << xml.substr(xml.size() > 100 ? xml.size() - 100 : 0);

  // A PNG of the whole screen on standard output.
  auto png = adb_on("Device_AVD", {"exec-out", "screencap", "-p"});
  ASSERT_EQ(png.status, 0);
  // A PNG's signature of 8 bytes and its header chunk of 25 make 33, so a longer output surely
  // covers the sizes read below.
  ASSERT_GT(png.stdout_text.size(), 33u);
  // The signature contains CR LF and a lone LF, so newline translation on the way would show here.
  EXPECT_EQ(png.stdout_text.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // Reads a big-endian number. The cast matters where char is signed: a byte above 0x7f would
  // otherwise be extended with ones. The bytes 00 00 04 38 give 0x438, which is 1080.
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(png.stdout_text[at + i]);
    return v;
  };
  // The width follows the 8-byte signature, the chunk length and the chunk type, so it starts at
  // byte 16; the height is the next four bytes.
  EXPECT_EQ(be32(16), 1080u);
  EXPECT_EQ(be32(20), 2400u);

  // The device log: the last lines in the threadtime form.
  auto log = shell("Device_AVD", {"logcat", "-d", "-v", "threadtime", "-t", "2"});
  std::vector<std::string> log_lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) log_lines.push_back(line);
  ASSERT_EQ(log_lines.size(), 2u) << log;
  // Matches a whole line such as "01-02 03:04:05.678  1234  1234 I Tag: text": date, time,
  // process, thread, level, tag and message.
  const std::regex threadtime(R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} +\d+ +\d+ [VDIWEF] [^:]*: .*)");
  for (const auto& line : log_lines) EXPECT_TRUE(std::regex_match(line, threadtime)) << line;
  // Without -v the form is the same. This holds only while nothing new is logged between the two
  // calls.
  EXPECT_EQ(adb_on("Device_AVD", {"logcat", "-d", "-t", "1"}).stdout_text, log_lines.back() + "\n");
}

TEST_F(DeviceShellTest, InstallsStartsAndUninstallsApps) {
  create_avd("Apps_AVD");
  start_emulator("Apps_AVD");
  wait_for_stage("Apps_AVD", "booted");
  const auto apk = dir_.path() / "hello.apk";
  write_zip(apk, {{"AndroidManifest.json",
                   kelmora::json::dump(nlohmann::json{{"package", "com.example.hello"}, {"label", "Hello"}, {"activity", ".Main"}}), ""},
                  {"Scene.json", kelmora::json::dump(nlohmann::json{{"title", "Hello"}, {"color", "#20c060"}}), ""}});

  // With -r the install also succeeds when the app is not there yet.
  auto installed = adb_on("Apps_AVD", {"install", "-r", apk.string()});
  ASSERT_EQ(installed.status, 0) << installed.stderr_text;
  EXPECT_EQ(installed.stdout_text, "Performing Streamed Install\nSuccess\n");
  EXPECT_NE(shell("Apps_AVD", {"cmd", "package", "list", "packages", "-3"}).find("package:com.example.hello\n"),
            std::string::npos);
  // The activity's leading dot makes it relative to the package. The screen dump after this must
  // name the package, which shows that the app really came to the front.
  EXPECT_EQ(shell("Apps_AVD", {"am", "start", "-n", "com.example.hello/.Main"}),
            "Starting: Intent { cmp=com.example.hello/.Main }\n");
  shell("Apps_AVD", {"uiautomator", "dump", "/sdcard/ui.xml"});
  auto xml = shell("Apps_AVD", {"cat", "/sdcard/ui.xml"});
  EXPECT_NE(xml.find("package=\"com.example.hello\""), std::string::npos);

  auto bad = dir_.path() / "bad.apk";
  std::ofstream(bad) << "not a zip";
  auto refused = adb_on("Apps_AVD", {"install", bad.string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.stderr_text.find("Failure [INSTALL_"), std::string::npos) << refused.stderr_text;

  // The app's data: kept by `install -r` and `uninstall -k`, emptied by `pm clear`, gone with the app.
  const fs::path containers = avd_dir("Apps_AVD") / "device/data/Containers/Data/Application";
  // With exactly one container, the first entry of the directory must be this app's; directory
  // order is unspecified, so a second one would make the next line unreliable.
  ASSERT_EQ(std::distance(fs::directory_iterator(containers), fs::directory_iterator()), 1);
  const fs::path container = fs::directory_iterator(containers)->path();
  std::ofstream(container / "notes.db") << "saved";
  ASSERT_EQ(adb_on("Apps_AVD", {"install", "-r", apk.string()}).status, 0);
  EXPECT_TRUE(fs::exists(container / "notes.db")) << "install -r keeps the data";
  EXPECT_EQ(shell("Apps_AVD", {"pm", "clear", "com.example.hello"}), "Success\n");
  EXPECT_FALSE(fs::exists(container / "notes.db"));
  // Clearing empties the container but keeps the directory, so the same path can be used again
  // below.
  EXPECT_TRUE(fs::exists(container));
  auto unknown = adb_on("Apps_AVD", {"shell", "pm", "clear", "com.example.none"});
  EXPECT_EQ(unknown.status, 1);
  // The message is looked for on both streams, so the test does not depend on which one carries
  // it.
  EXPECT_NE((unknown.stdout_text + unknown.stderr_text).find("Failed"), std::string::npos);
  // `pm clear` removed the file, so it is written again before the uninstall that should keep it.
  std::ofstream(container / "notes.db") << "saved";
  EXPECT_EQ(adb_on("Apps_AVD", {"uninstall", "-k", "com.example.hello"}).stdout_text, "Success\n");
  EXPECT_TRUE(fs::exists(container / "notes.db")) << "uninstall -k keeps the data";
  // The app has to be installed again, or the full uninstall below would have no package to
  // remove.
  ASSERT_EQ(adb_on("Apps_AVD", {"install", apk.string()}).status, 0);

  EXPECT_EQ(adb_on("Apps_AVD", {"uninstall", "com.example.hello"}).stdout_text, "Success\n");
  EXPECT_FALSE(fs::exists(container));
  EXPECT_EQ(shell("Apps_AVD", {"cmd", "package", "list", "packages", "-3"}), "");
  auto again = adb_on("Apps_AVD", {"uninstall", "com.example.hello"});
  EXPECT_EQ(again.status, 1);
  // The failure text is on standard output here, while the refused install above wrote its own to
  // standard error.
  EXPECT_NE(again.stdout_text.find("Failure [DELETE_FAILED_INTERNAL_ERROR]"), std::string::npos) << again.stdout_text;
}

TEST_F(DeviceShellTest, EmuKillEndsTheEmulatorThroughItsConsole) {
  create_avd("Kill_AVD");
  const pid_t pid = start_emulator("Kill_AVD");
  wait_for_stage("Kill_AVD", "booted");
  EXPECT_EQ(adb_on("Kill_AVD", {"emu", "avd", "name"}).stdout_text, "Kill_AVD\r\nOK\r\n");
  auto unknown = adb_on("Kill_AVD", {"emu", "window", "scale", "2"});
  // A KO from the console becomes exit status 1 in adb, and its text is still passed on to
  // standard output.
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.stdout_text, "KO: unknown command, try 'help'\r\n");

  // The name holds the console port, so it is built while the emulator runs and kept for the check
  // after its end.
  const std::string video = "/dev/shm/videmulator" + std::to_string(port("Kill_AVD"));
  EXPECT_TRUE(fs::exists(video));
  auto killed = adb_on("Kill_AVD", {"emu", "kill"});
  EXPECT_EQ(killed.status, 0);
  EXPECT_EQ(killed.stdout_text, "OK: killing emulator, bye bye\r\n");
  // The emulator started by this process is its child: it ends and is reaped here.
  ASSERT_TRUE(eventually([&] { return exited("Kill_AVD"); }));
  EXPECT_EQ(exit_status_["Kill_AVD"], 0);
  // Signal 0 only asks whether the process exists. An ended child that nobody has waited for still
  // counts, so this works only after exited() has reaped it.
  EXPECT_NE(::kill(pid, 0), 0) << "the emulator process is still there";
  EXPECT_FALSE(fs::exists(video));
  EXPECT_EQ(adb({"devices"}).stdout_text, "List of devices attached\n\n");
  // Killing ends the running emulator, but the AVD itself stays defined.
  EXPECT_EQ(tool("emulator/emulator", {"-list-avds"}).stdout_text, "Kill_AVD\n");
}

}  // namespace
}  // namespace kelmora::testing
