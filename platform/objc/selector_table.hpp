#pragma once
// One level of a selector lookup (a class's instance methods, its class methods, or one
// object's own additions): the declared selectors in declaration order with their callables,
// plus the test switches that hide a selector or make it fail. Not locked: its owner locks.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.hpp"

namespace kelmora::platform::objc {

template <class Impl>
class SelectorTable {
 public:
  //! What this level says about one selector.
  struct Entry {
    bool removed = false;
    std::optional<error::Error> failure;
    std::optional<Impl> impl;
  };

  //! Declares `selector`, or replaces its callable keeping its place in the order.
  void define(std::string selector, Impl impl) {
    auto found = std::find_if(methods_.begin(), methods_.end(), [&](const auto& m) { return m.first == selector; });
    if (found != methods_.end()) {
      found->second = std::move(impl);
    } else {
      methods_.emplace_back(std::move(selector), std::move(impl));
    }
  }

  void remove(std::string_view selector) { removed_.emplace(selector); }
  void fail(std::string_view selector, error::Error failure) {
    failing_.insert_or_assign(std::string(selector), std::move(failure));
  }
  void reset_switches() {
    removed_.clear();
    failing_.clear();
  }

  Entry find(std::string_view selector) const {
    Entry entry;
    entry.removed = removed_.find(selector) != removed_.end();
    if (auto failing = failing_.find(selector); failing != failing_.end()) entry.failure = failing->second;
    auto found = std::find_if(methods_.begin(), methods_.end(), [&](const auto& m) { return m.first == selector; });
    if (found != methods_.end()) entry.impl = found->second;
    return entry;
  }

  //! Declared selectors not removed, in declaration order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [name, impl] : methods_) {
      if (removed_.find(name) == removed_.end()) out.push_back(name);
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string, Impl>> methods_;
  std::set<std::string, std::less<>> removed_;
  std::map<std::string, error::Error, std::less<>> failing_;
};

//! Result of resolving a selector through several levels, most specific first.
template <class Impl>
struct Resolution {
  enum class State { Absent, Failing, Present };
  State state = State::Absent;
  std::optional<Impl> impl;
  std::optional<error::Error> failure;
};

//! Folds one level into a resolution in progress; returns true once the lookup is decided.
//! A removal hides the selector from this level down; a failure switch applies to the
//! definition found at this level or above.
template <class Impl>
bool resolve_level(Resolution<Impl>& resolution, typename SelectorTable<Impl>::Entry entry) {
  using State = typename Resolution<Impl>::State;
  if (entry.removed) {
    resolution = {};
    return true;
  }
  if (entry.failure && !resolution.failure) resolution.failure = std::move(entry.failure);
  if (entry.impl) {
    resolution.state = resolution.failure ? State::Failing : State::Present;
    resolution.impl = std::move(entry.impl);
    return true;
  }
  return false;
}

}  // namespace kelmora::platform::objc
