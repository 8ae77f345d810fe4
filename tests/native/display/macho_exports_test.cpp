// The export walker on real Mach-O 64 dylibs built here with clang and ld64.lld; llvm-objdump
// and llvm-nm are the oracles for what the images export.
#include "native/display/macho_exports.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "process/run.hpp"
#include "support/temp_dir.hpp"

namespace kelmora::native::display {
namespace {

using Outcome = ExportSearch::Outcome;

// This name and the decoy below are the same up to connect and end in FTj and FTq, so a prefix
// alone cannot tell them apart and the suffix has to decide.
constexpr const char* kConnect = "$s12SimulatorKit24SimDisplayRenderableViewC7connect6screenyAA15SimDeviceScreenC_tFTj";
constexpr const char* kConnectDecoy = "$s12SimulatorKit24SimDisplayRenderableViewC7connect5inputyAA8SimInputC_tFTq";
constexpr const char* kScreens = "$s12SimulatorKit22SimDeviceScreenAdapterC7screensSDys6UInt32VAA0cdE0CGvg";
constexpr const char* kAdapter = "$sSo9SimDeviceC12SimulatorKitE13screenAdapterAC0cdE0CSgvg";
// Assembled without .globl, so it is in the symbol table but not in the exports trie; the
// symbol-table test rests on that.
constexpr const char* kLocalOnly = "$s12SimulatorKit15LocalOnlyHelperC4workyyF";

// Writes one function of body one-byte nops and a ret, so body 4 takes 5 bytes. The label gets the
// leading underscore of Mach-O symbol names, which searches leave out, and is quoted because of
// the dollar signs.
std::string function(const std::string& name, bool global, int body) {
  std::string out;
  if (global) out += ".globl \"_" + name + "\"\n";
  out += "\"_" + name + "\":\n";
  for (int i = 0; i < body; ++i) out += "  nop\n";
  out += "  ret\n";
  return out;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// memcpy avoids an unaligned read and takes the bytes in host order, which fits these images on a
// little-endian host. The caller keeps at + 4 within the vector.
std::uint32_t get32(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// Offset of the first load command `cmd`, or 0.
std::size_t find_command(const std::vector<std::uint8_t>& image, std::uint32_t cmd) {
  // Load commands follow the 32-byte mach_header_64, whose command count is at offset 16. Each
  // begins with its type and its size, and the size leads to the next one. No command can start at
  // offset 0, so 0 can mean absent.
  std::size_t at = 32;
  for (std::uint32_t i = 0; i < get32(image, 16); ++i) {
    if (get32(image, at) == cmd) return at;
    at += get32(image, at + 4);
  }
  return 0;
}

// Builds the dylib once for the suite and gives each test its own copy of the bytes through
// load(), so a test can patch load commands without disturbing the others. The x86_64 image is
// only read, not run, so the host may have another architecture.
class MachOFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    std::string source = ".section __TEXT,__text\n";
    source += function(kAdapter, true, 1);
    source += function(kScreens, true, 2);
    source += function(kConnectDecoy, true, 3);
    source += function(kConnect, true, 4);
    source += function(kLocalOnly, false, 5);
    source += function("plain_c_builder", true, 6);
    auto s = dir_->write("sk.s", source);
    auto object = dir_->path() / "sk.o";
    dylib_path_ = new std::filesystem::path(dir_->path() / "SimulatorKit");
    auto cc = kelmora::process::run(KELMORA_TEST_CLANG, {"-target", "x86_64-apple-macos11", "-c", s.string(), "-o", object.string()});
    ASSERT_TRUE(cc.ok() && cc->success()) << (cc.ok() ? cc->stderr_text : cc.error().to_string());
    auto ld = kelmora::process::run(KELMORA_TEST_LD64, {"-dylib", "-arch", "x86_64", "-platform_version", "macos", "11.0", "11.0",
                                               "-install_name", "SimulatorKit", "-o", dylib_path_->string(), object.string()});
    ASSERT_TRUE(ld.ok() && ld->success()) << (ld.ok() ? ld->stderr_text : ld.error().to_string());
  }
  static void TearDownTestSuite() {
    delete dylib_path_;
    delete dir_;
  }

  // "_name" -> address, as an oracle tool prints them.
  static std::map<std::string, std::uint64_t> oracle_exports() {
    auto out = kelmora::process::run(KELMORA_TEST_OBJDUMP, {"--macho", "--exports-trie", dylib_path_->string()});
    EXPECT_TRUE(out.ok() && out->success());
    std::map<std::string, std::uint64_t> exports;
    std::istringstream lines(out.ok() ? out->stdout_text : "");
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("0x", 0) != 0) continue;
      std::istringstream fields(line);
      std::string address, name;
      fields >> address >> name;
      exports[name] = std::stoull(address, nullptr, 16);
    }
    return exports;
  }
  static std::uint64_t nm_address(const std::string& symbol) {
    auto out = kelmora::process::run(KELMORA_TEST_NM, {"-m", dylib_path_->string()});
    EXPECT_TRUE(out.ok() && out->success());
    std::istringstream lines(out.ok() ? out->stdout_text : "");
    for (std::string line; std::getline(lines, line);) {
      // The space before the symbol keeps a longer name with the same ending from matching. The
      // address is the first 16 characters of the row. An absent symbol gives 0, which the caller
      // must rule out.
      if (line.size() > symbol.size() && line.ends_with(" " + symbol)) return std::stoull(line.substr(0, 16), nullptr, 16);
    }
    return 0;
  }

  // The image as a loader would map it: every segment here has vmaddr == fileoff, so the file
  // laid flat at a base address is the loaded image and the slide is that base.
  struct Loaded {
    // image() returns a span into this vector, and a change of size may leave that span dangling,
    // so tests patch the bytes first and then call image() afresh.
    std::vector<std::uint8_t> bytes;
    MachOImage image() const {
      return {std::span<const std::uint8_t>(bytes), static_cast<std::intptr_t>(reinterpret_cast<std::uintptr_t>(bytes.data()))};
    }
    std::uintptr_t base() const { return reinterpret_cast<std::uintptr_t>(bytes.data()); }
  };
  static Loaded load() { return {read_file(*dylib_path_)}; }

  static testing::TempDir* dir_;
  static std::filesystem::path* dylib_path_;
};
testing::TempDir* MachOFixture::dir_ = nullptr;
std::filesystem::path* MachOFixture::dylib_path_ = nullptr;

TEST_F(MachOFixture, FindsEveryExportTheOracleLists) {
  auto loaded = load();
  EXPECT_EQ(macho_magic(loaded.image()), kMachOMagic64);
  auto exports = oracle_exports();
  ASSERT_EQ(exports.size(), 5u);
  for (const auto& [name, address] : exports) {
    // The oracle prints _name, while the search takes the name without the underscore. A full name
    // with an empty suffix picks one export because no exported name here is the start of another.
    auto found = find_export(loaded.image(), name.substr(1), "");
    ASSERT_EQ(found.outcome, Outcome::Found) << name;
    EXPECT_EQ(found.address, loaded.base() + address) << name;
  }
}

TEST_F(MachOFixture, PrefixAndSuffixPickTheMatchingExport) {
  auto loaded = load();
  auto exports = oracle_exports();
  auto connect = find_export(loaded.image(), "$s12SimulatorKit24SimDisplayRenderableViewC7connect", "FTj");
  ASSERT_EQ(connect.outcome, Outcome::Found);
  EXPECT_EQ(connect.address, loaded.base() + exports.at(std::string("_") + kConnect));
  auto screens = find_export(loaded.image(), "$s12SimulatorKit22SimDeviceScreenAdapterC7screens", "vg");
  ASSERT_EQ(screens.outcome, Outcome::Found);
  EXPECT_EQ(screens.address, loaded.base() + exports.at(std::string("_") + kScreens));

  EXPECT_EQ(find_export(loaded.image(), "$s12SimulatorKit24SimDisplayRenderableViewC7connect", "FTx").outcome,
            Outcome::NotFound);
  // Every name starts with the empty string, yet an empty prefix must find nothing rather than the
  // first export.
  EXPECT_EQ(find_export(loaded.image(), "", "").outcome, Outcome::NotFound);
  EXPECT_EQ(find_export(loaded.image(), std::string(1023, 'x'), "").outcome, Outcome::NotFound);
}

TEST_F(MachOFixture, ASymbolOnlyInTheSymbolTableGetsTheSlide) {
  auto loaded = load();
  EXPECT_EQ(oracle_exports().count(std::string("_") + kLocalOnly), 0u);
  // The trie lacks this name, as just checked, so a hit can come only from the symbol table. nm
  // gives the address before sliding, and the search must add the image's base to it.
  const std::uint64_t value = nm_address(std::string("_") + kLocalOnly);
  ASSERT_NE(value, 0u);
  auto found = find_export(loaded.image(), "$s12SimulatorKit15LocalOnlyHelper", "yyF");
  ASSERT_EQ(found.outcome, Outcome::Found);
  EXPECT_EQ(found.address, loaded.base() + value);
}

TEST_F(MachOFixture, ExportsTrieCommandIsPreferredOverDyldInfo) {
  auto loaded = load();
  auto exports = oracle_exports();
  // Same trie bytes under LC_DYLD_EXPORTS_TRIE (in the place of LC_DATA_IN_CODE, same size);
  // the DYLD_INFO export range is cleared so only the new command can find anything.
  const std::size_t info = find_command(loaded.bytes, 0x80000022);
  const std::size_t data_in_code = find_command(loaded.bytes, 0x29);
  ASSERT_NE(info, 0u);
  ASSERT_NE(data_in_code, 0u);
  // In dyld_info_command the export offset and size are at 40 and 44; in a linkedit_data_command,
  // which LC_DATA_IN_CODE uses, offset and size are at 8 and 12. Both values must be read before
  // they are cleared below.
  const std::uint32_t off = get32(loaded.bytes, info + 40), size = get32(loaded.bytes, info + 44);
  put32(loaded.bytes, info + 40, 0);
  put32(loaded.bytes, info + 44, 0);
  put32(loaded.bytes, data_in_code, 0x80000033);
  put32(loaded.bytes, data_in_code + 8, off);
  put32(loaded.bytes, data_in_code + 12, size);
  auto found = find_export(loaded.image(), kAdapter, "");
  ASSERT_EQ(found.outcome, Outcome::Found);
  EXPECT_EQ(found.address, loaded.base() + exports.at(std::string("_") + kAdapter));
}

TEST_F(MachOFixture, ReExportTerminalIsPassedOverAndItsChildrenSearched) {
  auto loaded = load();
  // root -> "_$sPre" (re-export terminal) -> "fixSuf" (regular terminal at 0x230).
  std::vector<std::uint8_t> trie = {0x00, 0x01};
  // Adds an edge: the text, its terminating zero and the child node's offset from the start of the
  // trie. That offset is a ULEB128 number, which fits one byte while it is below 128.
  auto label = [&](std::string_view text, std::uint8_t child) {
    trie.insert(trie.end(), text.begin(), text.end());
    trie.push_back(0);
    trie.push_back(child);
  };
  label("_$sPre", 10);
  trie.resize(10, 0);
  trie.insert(trie.end(), {0x03, 0x08, 0x01, 0x00, 0x01});  // flags 0x08, ordinal 1, name ""
  label("fixSuf", 24);
  // The node at 10 takes 5 bytes and its edge 8, which ends at 23, so one zero pads the trie to
  // the offset 24 that the edge names.
  trie.resize(24, 0);
  // The address is ULEB128: 0xb0 gives 0x30 from its low seven bits, and 0x04 << 7 adds 0x200,
  // which makes 0x230.
  trie.insert(trie.end(), {0x03, 0x00, 0xb0, 0x04, 0x00});  // flags 0, address 0x230
  const std::size_t info = find_command(loaded.bytes, 0x80000022);
  const auto at = static_cast<std::uint32_t>(loaded.bytes.size());
  loaded.bytes.insert(loaded.bytes.end(), trie.begin(), trie.end());
  put32(loaded.bytes, info + 40, at);
  put32(loaded.bytes, info + 44, static_cast<std::uint32_t>(trie.size()));

  // The re-export's own name fits the prefix exactly but has no address in this image, so the walk
  // must go on to its child, $sPrefixSuf.
  auto found = find_export(loaded.image(), "$sPre", "");
  ASSERT_EQ(found.outcome, Outcome::Found);
  EXPECT_EQ(found.address, loaded.base() + 0x230);
  // Only the re-export matches this suffix: not found in the trie, nor in the symbol table.
  EXPECT_EQ(find_export(loaded.image(), "$sPre", "Pre").outcome, Outcome::NotFound);
}

TEST_F(MachOFixture, MissingLinkEditOrTrieAndTruncatedImages) {
  {
    auto loaded = load();
    const std::size_t info = find_command(loaded.bytes, 0x80000022);
    put32(loaded.bytes, info + 44, 0);
    // No trie: the symbol table is not consulted, even for a symbol it holds.
    EXPECT_EQ(find_export(loaded.image(), kAdapter, "").outcome, Outcome::NoExportTrie);
  }
  {
    auto loaded = load();
    std::size_t at = 32;
    for (std::uint32_t i = 0; i < get32(loaded.bytes, 16); ++i) {
      // 0x19 is LC_SEGMENT_64, with the segment name at offset 8. Changing byte 17, the tenth
      // letter, makes the name __LINKEDIX and leaves every size as it was.
      if (get32(loaded.bytes, at) == 0x19 && std::memcmp(loaded.bytes.data() + at + 8, "__LINKEDIT", 10) == 0)
        loaded.bytes[at + 17] = 'X';
      at += get32(loaded.bytes, at + 4);
    }
    EXPECT_EQ(find_export(loaded.image(), kAdapter, "").outcome, Outcome::NoLinkEdit);
  }
  {
    auto loaded = load();
    // With no load commands both the link-edit segment and the trie are gone, and the outcome must
    // name the segment.
    put32(loaded.bytes, 16, 0);
    EXPECT_EQ(find_export(loaded.image(), kAdapter, "").outcome, Outcome::NoLinkEdit);
  }
  auto whole = load();
  // The cuts leave nothing, part of the header, part of the load commands, and just over 4,096
  // bytes. Each may fail in its own way, so only Found is ruled out.
  for (std::size_t cut : {std::size_t{0}, std::size_t{20}, std::size_t{100}, std::size_t{4100}}) {
    Loaded part{std::vector<std::uint8_t>(whole.bytes.begin(), whole.bytes.begin() + static_cast<std::ptrdiff_t>(cut))};
    auto found = find_export(part.image(), kAdapter, "");
    EXPECT_NE(found.outcome, Outcome::Found) << cut;
  }
}

}  // namespace
}  // namespace kelmora::native::display
