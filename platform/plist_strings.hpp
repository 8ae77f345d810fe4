#pragma once
// Text values of a parsed property list: a string node, a dictionary's string under a key, the
// strings of an array and the string entries of a dictionary (other value types are skipped),
// and the walk over a dictionary's entries.
#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kelmora::platform {

inline std::optional<std::string> plist_string(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  std::uint64_t length = 0;
  const char* data = plist_get_string_ptr(node, &length);
  return std::string(data != nullptr ? data : "", data != nullptr ? length : 0);
}

//! The strings of an array, in order; none when `node` is not an array.
inline std::optional<std::vector<std::string>> plist_strings(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_ARRAY) return std::nullopt;
  std::vector<std::string> out;
  for (std::uint32_t i = 0, n = plist_array_get_size(node); i < n; ++i)
    if (auto item = plist_string(plist_array_get_item(node, i))) out.push_back(std::move(*item));
  return out;
}

//! The string under `key` of a dictionary; none when the key is absent or holds another type.
inline std::optional<std::string> plist_dict_string(plist_t dict, const char* key) {
  return plist_string(plist_dict_get_item(dict, key));
}

//! Calls `visit(std::string key, plist_t value)` for each entry of a dictionary, in its order;
//! nothing when `node` is not a dictionary.
template <class Visit>
void for_each_plist_entry(plist_t node, Visit&& visit) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_DICT) return;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(node, &it);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(node, it, &key, &value);
    if (key == nullptr) break;
    std::string name(key);
    std::free(key);
    visit(std::move(name), value);
  }
  std::free(it);
}

//! The string entries of a dictionary, in its order; empty when `node` is not a dictionary.
inline std::vector<std::pair<std::string, std::string>> plist_string_entries(plist_t node) {
  std::vector<std::pair<std::string, std::string>> out;
  for_each_plist_entry(node, [&](std::string key, plist_t value) {
    if (auto text = plist_string(value)) out.emplace_back(std::move(key), std::move(*text));
  });
  return out;
}

}  // namespace kelmora::platform
