/*
 * Keeps a process-wide registry of named C and Swift functions and answers lookups in it, hiding
 * names that the fault switches mark as missing. It also builds a Mach-O dylib image in memory,
 * whose export trie and symbol table give each listed name a 16-byte slot. A Swift slot's address
 * leads back to its function in two steps, address to name and name to registered function.
 * Building an image records its slots and bytes but does not list it; add_image does that. One
 * mutex guards all the registry's containers.
 */
#include "platform/coresim/symbols.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/coresim/faults.hpp"
#include "platform/coresim/indigo_message.hpp"

namespace kelmora::platform::coresim {
namespace {

struct Registry {
  std::mutex mutex;
  // The transparent comparator lets lookups take a string_view without building a string.
  std::map<std::string, void*, std::less<>> c_symbols;
  std::map<std::string, SwiftFunction, std::less<>> swift_symbols;
  std::vector<LoadedImage> images;
  // Slot address -> exported Swift name, for the SimulatorKit image.
  std::map<const void*, std::string> slots;
  // Images are never unloaded: their bytes live for the process.
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> image_bytes;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: callbacks may resolve during exit
  return *r;
}

constexpr std::uint32_t kMagic64 = 0xfeedfacf;
constexpr std::uint32_t kSegment64 = 0x19;
constexpr std::uint32_t kSymtab = 0x2;
constexpr std::uint32_t kIdDylib = 0xd;
constexpr std::uint32_t kLoadDylib = 0xc;
constexpr std::uint32_t kDyldInfoOnly = 0x80000022;
// The Mach-O header and load commands share the 4096 bytes before the first slot, and their size
// grows with the image path.
constexpr std::size_t kTextStart = 0x1000;
constexpr std::size_t kSlotSize = 16;

// Seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes 0xac 0x02.
// Zero still writes one byte.
void append_uleb(std::vector<std::uint8_t>& out, std::uint64_t value) {
  do {
    std::uint8_t byte = value & 0x7f;
    value >>= 7;
    if (value) byte |= 0x80;
    out.push_back(byte);
  } while (value);
}

// Has to agree with append_uleb, since the trie layout is computed from these sizes: 127 takes one
// byte, 128 two.
std::size_t uleb_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >>= 7) ++n;
  return n;
}

struct Export {
  std::string name;  // with the leading underscore
  std::uint64_t flags = 0;
  std::uint64_t address = 0;  // or the dylib ordinal of a re-export
};

// A radix-trie node over export names.
struct TrieNode {
  const Export* terminal = nullptr;
  std::vector<std::pair<std::string, std::unique_ptr<TrieNode>>> children;
  std::size_t offset = 0;
};

// All names passed in must share their first `depth` characters. Sorting brings names with the
// same next character together, so each run becomes one child, built by recursion from the end of
// its edge. A name that ends exactly at `depth` makes this node terminal.
std::unique_ptr<TrieNode> build_trie(std::vector<const Export*> exports, std::size_t depth) {
  auto node = std::make_unique<TrieNode>();
  std::sort(exports.begin(), exports.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::size_t i = 0;
  while (i < exports.size()) {
    if (exports[i]->name.size() == depth) {
      node->terminal = exports[i++];
      continue;
    }
    char first = exports[i]->name[depth];
    std::size_t j = i;
    while (j < exports.size() && exports[j]->name.size() > depth && exports[j]->name[depth] == first) ++j;
    // The edge is the longest prefix the group shares past `depth`.
    std::size_t end = exports[i]->name.size();
    // Each further name can only shorten the edge. For _foo and _fob at depth 0 it shrinks to _fo,
    // and the child then branches into b and o.
    for (std::size_t k = i + 1; k < j; ++k) {
      std::size_t common = depth;
      const auto& a = exports[i]->name;
      const auto& b = exports[k]->name;
      while (common < std::min({end, b.size()}) && a[common] == b[common]) ++common;
      end = common;
    }
    std::vector<const Export*> group(exports.begin() + static_cast<std::ptrdiff_t>(i),
                                     exports.begin() + static_cast<std::ptrdiff_t>(j));
    node->children.emplace_back(exports[i]->name.substr(depth, end - depth), build_trie(std::move(group), end));
    i = j;
  }
  return node;
}

// Parents come before their children, which puts the root at offset 0. Layout and output both
// follow this one order.
void collect(TrieNode* node, std::vector<TrieNode*>& order) {
  order.push_back(node);
  for (auto& [label, child] : node->children) collect(child.get(), order);
}

// The decoy's re-export, with flag 0x08 and ordinal 1, comes out as the bytes 08 01 00.
std::vector<std::uint8_t> terminal_bytes(const Export& e) {
  std::vector<std::uint8_t> out;
  append_uleb(out, e.flags);
  append_uleb(out, e.address);
  if (e.flags & 0x08) out.push_back(0);  // re-export: empty import name (same name)
  return out;
}

// Must count exactly what serialize_trie writes for the node, or the child offsets point to the
// wrong bytes. The result depends on the children's current offsets, whose encoded length varies.
std::size_t node_size(const TrieNode& node) {
  std::size_t size = 0;
  if (node.terminal) {
    auto term = terminal_bytes(*node.terminal);
    size += uleb_size(term.size()) + term.size();
  } else {
    size += 1;
  }
  size += 1;  // child count
  for (const auto& [label, child] : node.children) size += label.size() + 1 + uleb_size(child->offset);
  return size;
}

std::vector<std::uint8_t> serialize_trie(TrieNode& root) {
  std::vector<TrieNode*> order;
  collect(&root, order);
  // Offsets are ULEB128 themselves: lay out until they stop moving.
  for (bool changed = true; changed;) {
    changed = false;
    std::size_t offset = 0;
    for (TrieNode* node : order) {
      if (node->offset != offset) {
        node->offset = offset;
        changed = true;
      }
      offset += node_size(*node);
    }
  }
  std::vector<std::uint8_t> out;
  for (TrieNode* node : order) {
    if (node->terminal) {
      auto term = terminal_bytes(*node->terminal);
      append_uleb(out, term.size());
      out.insert(out.end(), term.begin(), term.end());
    } else {
      out.push_back(0);
    }
    out.push_back(static_cast<std::uint8_t>(node->children.size()));
    for (const auto& [label, child] : node->children) {
      out.insert(out.end(), label.begin(), label.end());
      out.push_back(0);
      append_uleb(out, child->offset);
    }
  }
  return out;
}

// Shorter names are padded with zeros; one of 16 characters or more fills the field and has no
// terminator.
void put_name16(std::uint8_t* at, std::string_view name) {
  std::memset(at, 0, 16);
  std::memcpy(at, name.data(), std::min<std::size_t>(name.size(), 16));
}

// Writes the first 64 of the command's 72 bytes; the rest, with the section count, stays zero from
// the caller's zeroed buffer.
void put_segment(std::uint8_t* at, std::string_view name, std::uint64_t vmaddr, std::uint64_t size) {
  using indigo::put_u32;
  using indigo::put_u64;
  put_u32(at, kSegment64);
  put_u32(at + 4, 72);
  put_name16(at + 8, name);
  put_u64(at + 24, vmaddr);
  put_u64(at + 32, size);
  put_u64(at + 40, vmaddr);  // file offset equals the address
  put_u64(at + 48, size);
  put_u32(at + 56, 5);
  put_u32(at + 60, 5);
}

}  // namespace

// The fault switches are asked first, so a registered name can still come back null. A C symbol
// wins over a Swift one of the same name.
void* lookup_symbol(std::string_view name) {
  if (faults().symbol_missing(name)) return nullptr;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto c = r.c_symbols.find(name); c != r.c_symbols.end()) return c->second;
  if (auto s = r.swift_symbols.find(name); s != r.swift_symbols.end()) return reinterpret_cast<void*>(s->second);
  return nullptr;
}

// Only the exact start of a slot matches; an address inside one gives null.
SwiftFunction swift_function_at(const void* address) {
  auto& r = registry();
  std::string name;
  {
    std::lock_guard lock(r.mutex);
    auto slot = r.slots.find(address);
    if (slot == r.slots.end()) return nullptr;
    name = slot->second;
  }
  // Called after the lock is released, because lookup_symbol takes the same non-recursive mutex.
  // It also applies the fault switches again, so a slot whose name is now missing yields null.
  return reinterpret_cast<SwiftFunction>(lookup_symbol(name));
}

std::vector<LoadedImage> loaded_images() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.images;
}

// Decides by name alone, without reading the image: a class starting with "SimulatorKit." gets the
// first image whose path ends in /SimulatorKit, and other classes get the first image whose path
// does not.
std::optional<LoadedImage> image_containing_class(std::string_view class_name) {
  bool simulator_kit = class_name.starts_with("SimulatorKit.");
  for (auto& image : loaded_images()) {
    bool is_kit = image.path.ends_with("/SimulatorKit");
    if (is_kit == simulator_kit) return image;
  }
  return std::nullopt;
}

namespace detail {

// Registering a name again replaces its address.
void register_c_symbol(std::string name, void* address) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.c_symbols.insert_or_assign(std::move(name), address);
}

void register_swift_symbol(std::string name, SwiftFunction function) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.swift_symbols.insert_or_assign(std::move(name), function);
}

void add_image(LoadedImage image) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.images.push_back(std::move(image));
}

LoadedImage build_simulator_kit_image(const std::string& path, const std::vector<std::string>& c_names,
                                      const std::vector<ExportedSwift>& swift) {
  using indigo::put_u32;
  using indigo::put_u64;
  // One copy of the switches judges all the names, so a change midway cannot split the list.
  auto missing = faults();
  std::vector<std::string> names;
  for (const auto& n : c_names) names.push_back(n);
  for (const auto& s : swift) names.push_back(s.name);
  // Done before addresses are given, so the remaining names close up: with a, b, c and b missing,
  // c gets 0x1010. From here on, index i in `names` means slot i.
  std::erase_if(names, [&](const std::string& n) { return missing.symbol_missing(n); });

  std::vector<Export> exports;
  for (std::size_t i = 0; i < names.size(); ++i) {
    exports.push_back({"_" + names[i], 0, kTextStart + i * kSlotSize});
  }
  // Goes into the trie alone, with no slot and no symbol table entry. Its 1 is a library ordinal,
  // so a trie reader must check the flag before taking the value as an address.
  const std::string decoy = "_$s12SimulatorKit24SimDisplayRenderableViewC7connect5inputyAA8SimInputC_tFTj";
  std::vector<const Export*> trie_exports;
  // These pointers lead into `exports`, which must not grow until the trie is serialized.
  for (const auto& e : exports) trie_exports.push_back(&e);
  Export reexport{decoy, 0x08, 1};
  trie_exports.push_back(&reexport);
  auto root = build_trie(trie_exports, 0);
  auto trie = serialize_trie(*root);

  // String table and 16-byte nlist_64 entries.
  std::vector<std::uint8_t> strings{' ', 0};
  std::vector<std::uint8_t> symbols;
  for (const auto& e : exports) {
    std::uint8_t entry[16] = {};
    // Offset of the name about to be appended; the first is 2, after the two starting bytes.
    put_u32(entry, static_cast<std::uint32_t>(strings.size()));
    entry[4] = 0x0f;  // N_SECT | N_EXT
    entry[5] = 1;
    put_u64(entry + 8, e.address);
    symbols.insert(symbols.end(), entry, entry + 16);
    strings.insert(strings.end(), e.name.begin(), e.name.end());
    strings.push_back(0);
  }

  const std::size_t text_size = kTextStart + names.size() * kSlotSize;
  // The link data starts on the next 4 KiB boundary: three names end the text at 0x1030 and put it
  // at 0x2000.
  const std::size_t linkedit = (text_size + 0xfff) & ~std::size_t{0xfff};
  const std::size_t trie_off = linkedit;
  const std::size_t sym_off = trie_off + ((trie.size() + 7) & ~std::size_t{7});
  const std::size_t str_off = sym_off + symbols.size();
  const std::size_t total = str_off + strings.size();

  auto bytes = std::make_unique<std::vector<std::uint8_t>>(total, 0);
  std::uint8_t* base = bytes->data();
  // LC_ID_DYLIB, then the library the decoy re-exports from (ordinal 1).
  const std::string reexported = "/usr/lib/libSystem.B.dylib";
  // 24 fixed bytes, the name and its terminator, rounded up to 8. The 26-character system library
  // path makes 51, so 56.
  auto dylib_size = [](const std::string& name) {
    return static_cast<std::uint32_t>((24 + name.size() + 1 + 7) & ~std::size_t{7});
  };
  const std::uint32_t sizeofcmds = 72 + 72 + dylib_size(path) + dylib_size(reexported) + 48 + 24;
  put_u32(base, kMagic64);
  put_u32(base + 4, 0x01000007);  // x86-64
  put_u32(base + 8, 3);
  put_u32(base + 12, 6);  // dylib
  // Two segments, two dylib commands, the dyld info and the symbol table. This count and
  // sizeofcmds must change with the commands written below.
  put_u32(base + 16, 6);
  put_u32(base + 20, sizeofcmds);
  std::uint8_t* cmd = base + 32;
  put_segment(cmd, "__TEXT", 0, text_size);
  cmd += 72;
  put_segment(cmd, "__LINKEDIT", linkedit, total - linkedit);
  cmd += 72;
  for (auto [kind, name] : {std::pair{kIdDylib, path}, std::pair{kLoadDylib, reexported}}) {
    put_u32(cmd, kind);
    put_u32(cmd + 4, dylib_size(name));
    put_u32(cmd + 8, 24);
    put_u32(cmd + 16, 0x10000);
    put_u32(cmd + 20, 0x10000);
    std::memcpy(cmd + 24, name.data(), name.size());
    cmd += dylib_size(name);
  }
  // Only the export trie's offset and size are filled in; the rebase and binding fields stay zero.
  put_u32(cmd, kDyldInfoOnly);
  put_u32(cmd + 4, 48);
  put_u32(cmd + 40, static_cast<std::uint32_t>(trie_off));
  put_u32(cmd + 44, static_cast<std::uint32_t>(trie.size()));
  cmd += 48;
  put_u32(cmd, kSymtab);
  put_u32(cmd + 4, 24);
  put_u32(cmd + 8, static_cast<std::uint32_t>(sym_off));
  put_u32(cmd + 12, static_cast<std::uint32_t>(exports.size()));
  put_u32(cmd + 16, static_cast<std::uint32_t>(str_off));
  put_u32(cmd + 20, static_cast<std::uint32_t>(strings.size()));
  std::memset(base + kTextStart, 0xcc, names.size() * kSlotSize);  // int3: slots are not code here
  std::memcpy(base + trie_off, trie.data(), trie.size());
  if (!symbols.empty()) std::memcpy(base + sym_off, symbols.data(), symbols.size());
  std::memcpy(base + str_off, strings.data(), strings.size());

  // Export addresses count from 0 at the start of the image, so adding the base gives the real
  // one: 0x1010 lies at base + 0x1010.
  LoadedImage image{path, base, reinterpret_cast<std::intptr_t>(base), total};
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (std::size_t i = 0; i < names.size(); ++i) {
    bool is_swift = std::any_of(swift.begin(), swift.end(), [&](const ExportedSwift& s) { return s.name == names[i]; });
    // C names get a slot in the image but no entry here, so swift_function_at returns null for
    // their addresses.
    if (is_swift) r.slots.emplace(base + kTextStart + i * kSlotSize, names[i]);
  }
  // Moving the unique_ptr leaves the vector's storage where it is, so `base` and the slot
  // addresses stay valid.
  r.image_bytes.push_back(std::move(bytes));
  return image;
}

}  // namespace detail
}  // namespace kelmora::platform::coresim
