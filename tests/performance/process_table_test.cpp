/*
 * Tests the path from a line of ps output to the sorted process list of one simulator. A line is
 * parsed into a PsProcess, which is then classified by its command path and the Info.plist of the
 * bundle around it. The whole table is filtered by the device's UDID, and sorting is a separate
 * step that callers run on the result. A known foreground process can supply missing names and
 * changes both the filter and the order.
 */
#include "performance/process_table.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "support/temp_dir.hpp"

namespace kelmora::performance {
namespace {

TEST(ParsePsLine, ReadsTheColumnsAndJoinsTheCommandWords) {
  struct Case {
    std::string line;
    std::optional<PsProcess> want;
  };
  // The columns differ in how strict they are. An unreadable pid drops the line, an unreadable CPU
  // value becomes 0, and an unreadable size stays absent. Five columns are the minimum, with the
  // command then empty. 2147483648 is one above the largest 32-bit signed value.
  const std::vector<Case> cases = {
      {"   4242     1 Ss   12.5 20480 /Applications/Demo.app/Demo   --flag    value",
       PsProcess{4242, 1, "Ss", 12.5, 20480, "/Applications/Demo.app/Demo --flag value"}},
      {"7 1 R+ 0.0 100", PsProcess{7, 1, "R+", 0.0, 100, ""}},
      {"7 1 S abc 100 /bin/x", PsProcess{7, 1, "S", 0.0, 100, "/bin/x"}},
      {"7 1 S 1.5 - /bin/x", PsProcess{7, 1, "S", 1.5, std::nullopt, "/bin/x"}},
      {"+7 -1 S 1 2 x\r", PsProcess{7, -1, "S", 1.0, 2, "x"}},
      {"pid 1 S 1.0 2 /bin/x", std::nullopt},
      {"7 1 S 1.0", std::nullopt},
      {"2147483648 1 S 1.0 2 /bin/x", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ps_line(c.line), c.want) << c.line;
}

TEST(ParsePsLine, ReadsAThousandLineTable) {
  // The fixed seed gives the same padding on each run, so a failure can be repeated.
  std::mt19937 random(7);
  std::vector<PsProcess> want;
  std::string table;
  for (int i = 0; i < 1000; ++i) {
    // CPU values have one decimal, and to_string writes six, so the text loses nothing and the
    // comparison below can be strict.
    PsProcess row{1000 + i, i % 50, i % 3 ? "S" : "R+", (i % 200) / 10.0, static_cast<std::uint64_t>(i) * 64,
                  "/Users/u/Library/Developer/CoreSimulator/Devices/UDID/data/App" + std::to_string(i) + ".app/App --n " +
                      std::to_string(i)};
    want.push_back(row);
    const std::string pad(random() % 6, ' ');
    table += pad + std::to_string(row.pid) + pad + " " + std::to_string(row.parent_pid) + "  " + row.state + "\t" +
             std::to_string(row.cpu_percent) + " " + std::to_string(*row.resident_kib) + "  " + row.command + "\n";
  }
  std::vector<PsProcess> got;
  std::size_t start = 0;
  while (start < table.size()) {
    // The table ends with a line break, so find always succeeds here and start moves past the end
    // after the last row.
    const auto end = table.find('\n', start);
    if (auto row = parse_ps_line(std::string_view(table).substr(start, end - start))) got.push_back(*row);
    start = end + 1;
  }
  // A dropped row has to stop the test here, since the loop below indexes both vectors with the
  // same range.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].pid, want[i].pid);
    EXPECT_DOUBLE_EQ(got[i].cpu_percent, want[i].cpu_percent);
    EXPECT_EQ(got[i].command, want[i].command);
  }
}

TEST(ProcessNameFromCommand, TakesTheLastComponentOfTheFirstWord) {
  // Quotes around the word and a slash at its end are ignored. When no usable name is left, as
  // with "/" or "a/..", the result is "unknown".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"/usr/libexec/foo\" --arg", "foo"}, {"/usr/libexec/foo/ x", "foo"}, {"Demo", "Demo"},
      {"", "unknown"},                      {"/", "unknown"},                 {"a/..", "unknown"},
  };
  for (const auto& [command, name] : cases) EXPECT_EQ(process_name_from_command(command), name) << command;
}

// Writes an Info.plist holding `entries` (binary when asked) into `bundle`.
void write_info_plist(const std::filesystem::path& bundle, const std::map<std::string, std::string>& entries, bool binary) {
  std::filesystem::create_directories(bundle);
  plist_t dict = plist_new_dict();
  // The dictionary takes ownership of each new string node, so the single plist_free at the end
  // releases them all.
  for (const auto& [key, value] : entries) plist_dict_set_item(dict, key.c_str(), plist_new_string(value.c_str()));
  // libplist allocates this buffer during the conversion and the caller has to free it, separately
  // from the dictionary.
  char* bytes = nullptr;
  uint32_t size = 0;
  if (binary) plist_to_bin(dict, &bytes, &size);
  else plist_to_xml(dict, &bytes, &size);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a test reads it.
  std::ofstream(bundle / "Info.plist", std::ios::binary).write(bytes, size);
  free(bytes);
  plist_free(dict);
}

// Each test gets its own folder, so bundles written by one are not found by another.
class Classification : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string root() const { return dir.path().string(); }
};

TEST_F(Classification, NamesProcessesFromTheirBundle) {
  // The display name is present but empty, which must count as absent so that CFBundleName is
  // used.
  write_info_plist(dir.path() / "Maps.app", {{"CFBundleDisplayName", ""}, {"CFBundleName", "Maps"}, {"CFBundleIdentifier", "com.example.maps"}},
                   true);
  // This plist has neither a name nor an identifier. The name then comes from the folder,
  // Plain.app giving "Plain", and the identifier stays empty.
  write_info_plist(dir.path() / "Plain.app", {{"CFBundleVersion", "1"}}, false);
  write_info_plist(dir.path() / "Host.app", {{"CFBundleDisplayName", "Host"}, {"CFBundleIdentifier", "com.example.host"}}, true);
  write_info_plist(dir.path() / "Alone.appex", {{"CFBundleIdentifier", "com.example.alone"}}, true);
  struct Case {
    std::string command, role, process;
    std::optional<std::string> app_name, bundle_identifier;
  };
  // An extension inside an app takes the names of the outer app, as Share does from Host, while a
  // standalone one uses its own bundle. Without a readable plist, as for Missing.app, the app name
  // stays empty and the process name is taken from the command.
  const std::vector<Case> cases = {
      {root() + "/Maps.app/Maps -x", "app", "Maps", "Maps", "com.example.maps"},
      {"\"" + root() + "/Plain.app/Plain\"", "app", "Plain", "Plain", std::nullopt},
      {root() + "/Host.app/PlugIns/Share.appex/Share", "extension", "Host", "Host", "com.example.host"},
      {root() + "/Alone.appex/Alone", "extension", "Alone", "Alone", "com.example.alone"},
      {"/System/Library/WebKit/com.apple.WebKit.WebContent", "web-content", "com.apple.WebKit.WebContent", std::nullopt,
       std::nullopt},
      {root() + "/Missing.app/Missing", "app", "Missing", std::nullopt, std::nullopt},
      {"/usr/libexec/helperd", "helper", "helperd", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto record = performance_process(PsProcess{10, 1, "S", 0, 1, c.command}, std::nullopt);
    EXPECT_EQ(record.role, c.role) << c.command;
    EXPECT_EQ(record.process, c.process) << c.command;
    EXPECT_EQ(record.app_name, c.app_name) << c.command;
    EXPECT_EQ(record.bundle_identifier, c.bundle_identifier) << c.command;
    EXPECT_FALSE(record.is_foreground);
  }
}

TEST_F(Classification, FallsBackToTheForegroundNamesForItsOwnRow) {
  const ForegroundProcess front{10, "com.example.front", "Front"};
  // The pid equals the foreground's, and Gone.app does not exist on disk, so the bundle gives no
  // names and the foreground's are used.
  const auto mine = performance_process(PsProcess{10, 1, "S", 0, 1, root() + "/Gone.app/Gone"}, front);
  EXPECT_TRUE(mine.is_foreground);
  EXPECT_EQ(mine.process, "Front");
  EXPECT_EQ(mine.app_name, "Front");
  EXPECT_EQ(mine.bundle_identifier, "com.example.front");
  // A different pid gets nothing from the foreground, even though its own app name is missing.
  const auto other = performance_process(PsProcess{11, 1, "S", 0, 1, "/bin/other"}, front);
  EXPECT_FALSE(other.is_foreground);
  EXPECT_EQ(other.process, "other");
  EXPECT_EQ(other.app_name, std::nullopt);
}

TEST(SimulatorProcesses, KeepsTheDevicesAppsAndSortsForegroundFirst) {
  const std::string udid = "AAAA-1111";
  const std::string dev = "/sim/Devices/" + udid + "/data";
  // Rows 2 and 3 name the UDID but are simctl commands, row 5 is a plain helper, and row 6 belongs
  // to another device. That leaves 1, 4, 7 and 8.
  const std::vector<PsProcess> table = {
      {1, 0, "S", 0, 1, dev + "/Zed.app/Zed"},
      {2, 0, "S", 0, 1, "/usr/bin/xcrun simctl spawn " + udid + " log stream"},
      {3, 0, "S", 0, 1, "/x/simctl boot " + udid},
      {4, 0, "S", 0, 1, dev + "/Beta.app/Beta"},
      {5, 0, "S", 0, 1, dev + "/helperd"},
      {6, 0, "S", 0, 1, "/other/Devices/BBBB/data/Alpha.app/Alpha"},
      {7, 0, "S", 0, 1, dev + "/Beta.app/PlugIns/W.appex/W"},
      {8, 0, "S", 0, 1, dev + "/WebContent"},
  };
  auto list = simulator_processes(table, udid, std::nullopt);
  sort_processes(list);
  std::vector<std::pair<std::int32_t, std::string>> got;
  for (const auto& p : list) got.emplace_back(p.pid, p.process);
  // Beta and its extension keep their table order (the extension has no plist, so its name is W).
  EXPECT_EQ(got, (std::vector<std::pair<std::int32_t, std::string>>{{4, "Beta"}, {7, "W"}, {8, "WebContent"}, {1, "Zed"}}));

  // A helper that names the UDID is listed when it is the foreground, and sorts first.
  auto with_front = simulator_processes(table, udid, ForegroundProcess{5, std::nullopt, "Helper"});
  sort_processes(with_front);
  ASSERT_EQ(with_front.size(), 5u);
  EXPECT_EQ(with_front.front().pid, 5);
  EXPECT_TRUE(with_front.front().is_foreground);
}

}  // namespace
}  // namespace kelmora::performance
