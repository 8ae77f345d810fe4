/*
 * Resolves a symbol's address from the raw bytes of a mapped image. find_export makes one pass
 * over the load commands to learn where the link-edit data, the export trie and the symbol table
 * lie, then turns their file offsets into offsets from the header. TrieWalk searches the trie
 * first; a linear scan of the symbol table follows when that gives no usable address. No state
 * outlives a call.
 */
#include "native/display/macho_exports.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <tuple>

namespace kelmora::native::display {
namespace {

constexpr std::uint32_t kLcSymtab = 0x2;
constexpr std::uint32_t kLcSegment64 = 0x19;
constexpr std::uint32_t kLcDyldInfo = 0x22;
constexpr std::uint32_t kLcDyldInfoOnly = 0x80000022;
constexpr std::uint32_t kLcDyldExportsTrie = 0x80000033;
constexpr std::size_t kNameBufferSize = 1024;

// Little-endian reads at an offset of the image; none past its end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t size() const { return bytes_.size(); }
  // Compares by subtraction so that a huge offset or length cannot wrap: with 100 bytes, offset 98
  // and length 4, the test is 4 <= 2 and fails.
  bool has(std::uint64_t offset, std::uint64_t length) const {
    return offset <= bytes_.size() && length <= bytes_.size() - offset;
  }
  std::optional<std::uint32_t> u32(std::uint64_t offset) const {
    if (!has(offset, 4)) return std::nullopt;
    std::uint32_t v;
    // Copied rather than cast, because the offset need not be aligned for the type.
    std::memcpy(&v, bytes_.data() + offset, 4);
    return v;
  }
  std::optional<std::uint64_t> u64(std::uint64_t offset) const {
    if (!has(offset, 8)) return std::nullopt;
    std::uint64_t v;
    std::memcpy(&v, bytes_.data() + offset, 8);
    return v;
  }
  // Unchecked: the caller must already have proved the offset in range.
  std::uint8_t byte(std::uint64_t offset) const { return bytes_[offset]; }
  const char* chars(std::uint64_t offset) const { return reinterpret_cast<const char*>(bytes_.data() + offset); }

 private:
  std::span<const std::uint8_t> bytes_;
};

// The trie's bytes and the walk's state.
struct TrieWalk {
  std::span<const std::uint8_t> trie;
  // Includes the leading underscore, unlike the prefix given to find_export.
  std::string_view wanted;
  std::string_view suffix;
  // The labels from the root to the current node, shared by all levels of the recursion. Each
  // child writes from its parent's length on, so only the first name_length bytes mean anything.
  char name[kNameBufferSize] = {};
  std::optional<std::uint64_t> match;

  // Reads an unsigned LEB128 value at `*pos` (at most nine bytes, never past the trie's end).
  std::uint64_t uleb(std::size_t* pos) const {
    std::uint64_t value = 0;
    unsigned shift = 0;
    // Seven bits per byte, lowest group first: 0x90 0x01 gives 0x10 + (1 << 7) = 144. Nine bytes
    // fill 63 bits, so the shift stays below the width of the value.
    for (int i = 0; i < 9 && *pos < trie.size(); ++i) {
      std::uint8_t b = trie[(*pos)++];
      value |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      shift += 7;
      if ((b & 0x80) == 0) break;
    }
    return value;
  }

  bool name_matches(std::size_t length) const {
    std::string_view built(name, length);
    // The length test keeps prefix and suffix from sharing characters: "_ab" and "bc" do not match
    // "_abc", which has 4 bytes where 5 are needed.
    return built.size() >= wanted.size() + suffix.size() && built.substr(0, wanted.size()) == wanted &&
           built.substr(built.size() - suffix.size()) == suffix;
  }

  // Depth first, in the order the children are stored; the first accepted terminal sets match,
  // which ends the loops at every level above.
  void walk(std::uint64_t node, std::size_t name_length) {
    if (match || node >= trie.size()) return;
    std::size_t pos = static_cast<std::size_t>(node);
    const std::uint64_t terminal_size = uleb(&pos);
    if (terminal_size != 0 && name_matches(name_length)) {
      // A second cursor reads the payload, so pos stays at its start and can skip it by its
      // declared size.
      std::size_t terminal = pos;
      const std::uint64_t flags = uleb(&terminal);
      const std::uint64_t address = uleb(&terminal);
      // 0x08 marks a re-export and 0x10 a stub with resolver, whose payloads are not a plain
      // address. Such a terminal is passed over, but its children are still searched.
      if ((flags & 0x08) == 0 && (flags & 0x10) == 0) {
        match = address;
        return;
      }
    }
    // uleb never moves pos past the end, so the subtraction cannot wrap.
    if (terminal_size > trie.size() - pos) return;
    pos += static_cast<std::size_t>(terminal_size);
    if (pos >= trie.size()) return;
    const std::uint8_t children = trie[pos++];
    for (std::uint8_t i = 0; i < children && !match && pos < trie.size(); ++i) {
      const std::size_t label_start = pos;
      while (pos < trie.size() && trie[pos] != 0) ++pos;
      if (pos >= trie.size()) return;
      std::string_view label(reinterpret_cast<const char*>(trie.data() + label_start), pos - label_start);
      ++pos;  // NUL
      // Read before the child can be rejected, since the next sibling's label starts right after
      // this value.
      const std::uint64_t child = uleb(&pos);
      if (name_length + label.size() >= kNameBufferSize) continue;
      bool agrees = true;
      // Prunes branches that cannot lead to the wanted prefix. With "_f" built, "_foo" wanted and
      // the label "oobar", only "oo" is compared and the child agrees. Past the prefix nothing is
      // compared, and the suffix is left to name_matches.
      for (std::size_t k = 0; k < label.size() && name_length + k < wanted.size(); ++k) {
        if (label[k] != wanted[name_length + k]) {
          agrees = false;
          break;
        }
      }
      if (!agrees) continue;
      std::memcpy(name + name_length, label.data(), label.size());
      walk(child, name_length + label.size());
    }
  }
};

}  // namespace

std::uint32_t macho_magic(const MachOImage& image) { return Reader(image.bytes).u32(0).value_or(0); }

ExportSearch find_export(const MachOImage& image, std::string_view prefix, std::string_view suffix) {
  using Outcome = ExportSearch::Outcome;
  const Reader header(image.bytes);
  const auto base = reinterpret_cast<std::uintptr_t>(image.bytes.data());
  // The bare underscore would otherwise match almost any symbol.
  if (prefix.empty()) return {Outcome::NotFound, 0};

  struct {
    std::uint32_t symoff = 0, nsyms = 0, stroff = 0, strsize = 0;
  } symtab;
  std::optional<std::uint64_t> linkedit_vmaddr, linkedit_fileoff;
  std::uint32_t info_export_off = 0, info_export_size = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> exports_trie;

  const std::uint32_t ncmds = header.u32(16).value_or(0);
  // The load commands follow the 32-byte 64-bit header, whose command count is at byte 16.
  std::uint64_t at = 32;
  for (std::uint32_t i = 0; i < ncmds; ++i) {
    auto cmd = header.u32(at);
    auto cmdsize = header.u32(at + 4);
    // Each command starts with 8 bytes of type and size; a smaller size is malformed, and zero
    // would keep the loop in place.
    if (!cmd || !cmdsize || *cmdsize < 8) break;
    switch (*cmd) {
      case kLcSymtab:
        symtab = {header.u32(at + 8).value_or(0), header.u32(at + 12).value_or(0), header.u32(at + 16).value_or(0),
                  header.u32(at + 20).value_or(0)};
        break;
      case kLcSegment64:
        // The segment name is a 16-byte field that need not end in NUL, hence the bounded compare
        // after the range check.
        if (header.has(at + 8, 16) && std::strncmp(header.chars(at + 8), "__LINKEDIT", 16) == 0) {
          linkedit_vmaddr = header.u64(at + 24);
          linkedit_fileoff = header.u64(at + 40);
        }
        break;
      case kLcDyldInfo:
      case kLcDyldInfoOnly:
        info_export_off = header.u32(at + 40).value_or(0);
        info_export_size = header.u32(at + 44).value_or(0);
        break;
      case kLcDyldExportsTrie:
        exports_trie = std::make_pair(header.u32(at + 8).value_or(0), header.u32(at + 12).value_or(0));
        break;
      default:
        break;
    }
    at += *cmdsize;
  }
  if (ncmds == 0 || !linkedit_vmaddr || !linkedit_fileoff) return {Outcome::NoLinkEdit, 0};

  std::uint32_t trie_off = 0, trie_size = 0;
  // A non-empty dedicated trie command wins over the older dyld info, whatever their order among
  // the commands.
  if (exports_trie && exports_trie->second != 0) {
    std::tie(trie_off, trie_size) = *exports_trie;
  } else if (info_export_size != 0) {
    trie_off = info_export_off;
    trie_size = info_export_size;
  } else {
    return {Outcome::NoExportTrie, 0};
  }

  // Link-edit data as an offset into the image: slide + vmaddr - fileoff, relative to the header.
  const std::intptr_t linkedit = image.slide + static_cast<std::intptr_t>(*linkedit_vmaddr) -
                                 static_cast<std::intptr_t>(*linkedit_fileoff) - static_cast<std::intptr_t>(base);
  // With slide 0x4000, vmaddr 0x10000C000, fileoff 0x8000 and the header at 0x100004000, the
  // difference is 0x4000, so file offset 0x8100 becomes image offset 0xC100.
  auto linkedit_offset = [&](std::uint64_t offset) -> std::optional<std::uint64_t> {
    const std::intptr_t off = linkedit + static_cast<std::intptr_t>(offset);
    if (off < 0) return std::nullopt;
    return static_cast<std::uint64_t>(off);
  };

  // The walk builds names of at most 1023 bytes, so a longer wanted name could not match.
  if (prefix.size() + 1 > kNameBufferSize - 1) return {Outcome::NotFound, 0};
  const std::string wanted = "_" + std::string(prefix);

  if (trie_off != 0) {
    if (auto start = linkedit_offset(trie_off); start && header.has(*start, trie_size)) {
      TrieWalk walk;
      walk.trie = image.bytes.subspan(static_cast<std::size_t>(*start), trie_size);
      walk.wanted = wanted;
      walk.suffix = suffix;
      walk.walk(0, 0);
      // Trie addresses count from the header, so the slide is already in base. A zero address
      // falls through to the symbol table.
      if (walk.match && *walk.match != 0) return {Outcome::Found, base + static_cast<std::uintptr_t>(*walk.match)};
    }
  }

  if (symtab.nsyms != 0 && symtab.symoff != 0 && symtab.stroff != 0) {
    auto symbols = linkedit_offset(symtab.symoff);
    auto strings = linkedit_offset(symtab.stroff);
    if (!symbols || !strings) return {Outcome::NotFound, 0};
    for (std::uint32_t i = 0; i < symtab.nsyms; ++i) {
      // Entries are 16 bytes: name offset at 0, type at 4, value at 8.
      const std::uint64_t entry = *symbols + 16ull * i;
      auto strx = header.u32(entry);
      auto value = header.u64(entry + 8);
      if (!strx || !value) break;
      // The value read above lies behind the type byte, which proves that byte in range. Types
      // above 0x1f carry debugging bits.
      if (header.byte(entry + 4) > 0x1f || *strx == 0 || *value == 0) continue;
      const std::uint64_t name_at = *strings + *strx;
      if (name_at >= header.size()) continue;
      const char* name = header.chars(name_at);
      const std::size_t length = strnlen(name, header.size() - name_at);
      std::string_view symbol(name, length);
      if (symbol.size() >= wanted.size() + suffix.size() && symbol.starts_with(wanted) && symbol.ends_with(suffix)) {
        // Symbol values are unslid virtual addresses, so here the slide is added and not the
        // header's address.
        const auto address = static_cast<std::uintptr_t>(*value + static_cast<std::uint64_t>(image.slide));
        if (address == 0) return {Outcome::NotFound, 0};
        return {Outcome::Found, address};
      }
    }
  }
  return {Outcome::NotFound, 0};
}

}  // namespace kelmora::native::display
