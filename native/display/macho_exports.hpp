#pragma once
// Finding an exported function in a loaded Mach-O 64 image by a name prefix and suffix: a walk
// of the image's export trie (LC_DYLD_EXPORTS_TRIE, else the export part of LC_DYLD_INFO), then
// of its symbol table. Pure code over the image's bytes; every read is bounded by the image.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kelmora::native::display {

//! A loaded image: its bytes from the Mach-O header on, and the loader's slide.
struct MachOImage {
  std::span<const std::uint8_t> bytes;
  std::intptr_t slide = 0;
};

inline constexpr std::uint32_t kMachOMagic64 = 0xfeedfacf;
inline constexpr std::uint32_t kMachOCigam64 = 0xcffaedfe;

//! The header's 32-bit magic (0 when the image is shorter than that).
std::uint32_t macho_magic(const MachOImage& image);

struct ExportSearch {
  enum class Outcome {
    Found,         //!< `address` holds the function's address
    NotFound,      //!< nothing matched (or the wanted name is longer than 1023 bytes)
    NoLinkEdit,    //!< no load commands, or no "__LINKEDIT" segment
    NoExportTrie,  //!< neither trie command gives a non-empty trie; the symbol table is not read
  };
  Outcome outcome = Outcome::NotFound;
  std::uintptr_t address = 0;
};

//! The first exported symbol whose name (with its leading underscore) begins with "_" + `prefix`
//! and ends with `suffix`: a trie terminal (not a re-export, not a stub with resolver) gives
//! the header's address plus its address value; failing that, the first symbol-table entry of
//! type 0x1f or below with a name and a value gives that value plus the slide. An empty
//! prefix or a zero address counts as not found.
ExportSearch find_export(const MachOImage& image, std::string_view prefix, std::string_view suffix);

}  // namespace kelmora::native::display
