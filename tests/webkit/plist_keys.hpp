#pragma once
// The keys of a property-list dictionary in its entry order, for tests that check how requests
// are written.
#include <cstdlib>
#include <string>
#include <vector>

#include <plist/plist.h>

namespace kelmora::webkit {

inline std::vector<std::string> keys_of(plist_t dictionary) {
  std::vector<std::string> keys;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(dictionary, &it);
  while (true) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(dictionary, it, &key, &value);
    if (!key) break;
    keys.emplace_back(key);
    std::free(key);
  }
  std::free(it);
  return keys;
}

}  // namespace kelmora::webkit
