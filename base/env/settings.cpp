/*
 * Copies the process environment once into a map that is never edited after it is published, and
 * serves reads through a shared pointer to it. A change copies the map, edits the copy and
 * publishes that, so a reader keeps the snapshot it already took. One mutex serializes the
 * writers; a second is held just for the pointer copy or swap. Until sealing, set, unset and
 * set_all also write to the process environment, after publishing. The typed readers parse setting
 * values and turn bad input into off, a fallback or a clamped number.
 */
#include "env/settings.hpp"

#include "text/ascii.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>

extern char** environ;

namespace kelmora::env {
namespace {

std::mutex write_mutex;
std::atomic<bool> sealed{false};

std::shared_ptr<const Snapshot> seed() {
  auto values = std::make_shared<Snapshot>();
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    // An entry with no '=' or with an empty name is skipped. The first '=' splits, so "A=b=c"
    // gives name "A" and value "b=c".
    if (eq == std::string_view::npos || eq == 0) continue;
    // emplace keeps the first of two entries with the same name.
    values->emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return values;
}

// The published snapshot. A plain mutex around the pointer copy: libstdc++'s
// atomic<shared_ptr> tags the control-block pointer, which the sanitizer build reports as a
// misaligned access when a read and a write meet.
class Current {
 public:
  explicit Current(std::shared_ptr<const Snapshot> value) : value_(std::move(value)) {}
  std::shared_ptr<const Snapshot> load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void store(std::shared_ptr<const Snapshot> next) {
    {
      std::lock_guard lock(mutex_);
      // After the swap, `next` holds the old snapshot; as a parameter it outlives the inner block,
      // so a large map is never destroyed under the lock.
      value_.swap(next);
    }
    // The previous snapshot is released outside the lock.
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Snapshot> value_;
};

Current& current() {
  // Seeded on the first call, under the language's thread-safe static initialization.
  static Current value{seed()};
  return value;
}

// The lock spans load, change and store; without it two writers could copy the same snapshot and
// one change would be lost. `change` must not call set, unset or set_all, because the mutex is not
// recursive. If it throws, nothing is published.
template <class Change>
void update(Change change) {
  std::lock_guard lock(write_mutex);
  auto next = std::make_shared<Snapshot>(*current().load());
  change(*next);
  current().store(std::move(next));
}

}  // namespace

std::shared_ptr<const Snapshot> snapshot() { return current().load(); }

std::optional<std::string> get(std::string_view name) {
  auto values = snapshot();
  auto it = values->find(name);
  if (it == values->end()) return std::nullopt;
  // Returns a copy, so the result stays valid after the snapshot is replaced.
  return it->second;
}

std::optional<std::string> get_utf8(std::string_view name) {
  auto value = get(name);
  if (value && !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

void set(std::string_view name, std::string_view value) {
  // setenv needs null-terminated strings, which a string_view does not promise.
  std::string key(name), text(value);
  update([&](Snapshot& values) { values[key] = text; });
  if (!sealed.load()) ::setenv(key.c_str(), text.c_str(), 1);
}

void unset(std::string_view name) {
  std::string key(name);
  update([&](Snapshot& values) { values.erase(key); });
  if (!sealed.load()) ::unsetenv(key.c_str());
}

void set_all(const std::vector<std::pair<std::string, std::string>>& values) {
  update([&](Snapshot& snapshot) {
    // Applied in order, so the last of several pairs with the same name wins, here and in the
    // setenv loop below.
    for (const auto& [name, value] : values) snapshot[name] = value;
  });
  if (!sealed.load())
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
}

void seal_process_environment() { sealed.store(true); }

std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& overrides) {
  // Works on a private copy, so the overrides never reach the store. The map's order makes the
  // result sorted by name.
  Snapshot values = *snapshot();
  for (const auto& [name, value] : overrides) {
    if (value) values[name] = *value;
    else values.erase(name);
  }
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& [name, value] : values) out.push_back(name + "=" + value);
  return out;
}

// With the default rule " Yes " is on; with trim off it is not. An empty word list makes every
// value off.
bool reads_as_on(std::string_view value, const FlagRule& rule) {
  if (rule.trim) value = text::trim(value);
  return std::any_of(rule.on_words.begin(), rule.on_words.end(),
                     [&](std::string_view word) { return text::equals_ignoring_ascii_case(value, word); });
}

bool flag(const Snapshot& settings, std::string_view name, const FlagRule& rule) {
  auto it = settings.find(name);
  return it != settings.end() && reads_as_on(it->second, rule);
}

bool flag(std::string_view name, const FlagRule& rule) { return flag(*snapshot(), name, rule); }

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The bound is checked before multiplying, so nothing wraps: after 1844674407370955161 a 5
    // still fits, while a 6 saturates. A saturated value stays at kMax, but the loop goes on so
    // that a later non-digit still rejects the text.
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

// Skips space, takes one optional sign, then reads digits until the first other character: "
// -42px" gives -42, while "- 42" gives nothing.
std::optional<std::int64_t> parse_leading_integer(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text::is_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  auto is_digit = [&](std::size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
  if (!is_digit(i)) return std::nullopt;
  // Accumulated as a negative number, so that the most negative value fits.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  bool saturated = false;
  for (; is_digit(i); ++i) {
    const int digit = text[i] - '0';
    if (saturated) continue;
    // Division rounds toward zero, which makes this the exact limit: at -922337203685477580 a
    // digit 8 lands on kMin, and a 9 saturates.
    if (value < (kMin + digit) / 10) {
      saturated = true;
      continue;
    }
    value = value * 10 - digit;
  }
  if (saturated) return negative ? kMin : kMax;
  // Without a minus sign, kMin stands for 9223372036854775808, which has no positive int64 form,
  // so it reads as kMax instead of being negated.
  if (!negative) return value == kMin ? kMax : -value;
  return value;
}

// Computes in 64 bits so that a negative number clamps up to `min` instead of wrapping. With a
// maximum of 100, "5000000000" gives the fallback under unsigned_32 but 100 under unsigned_any.
// `min` must not exceed `max`, as std::clamp requires.
std::uint32_t clamped_value(std::optional<std::string_view> text, std::uint32_t fallback, std::uint32_t min,
                            std::uint32_t max, NumberForm form) {
  std::int64_t value = fallback;
  if (text && form == NumberForm::leading_integer) {
    if (auto parsed = parse_leading_integer(*text)) value = *parsed;
  } else if (text) {
    constexpr std::uint64_t kLimit32 = std::numeric_limits<std::uint32_t>::max();
    auto parsed = parse_unsigned_decimal(*text);
    // Past 32 bits: no number of the 32-bit form, and above every range of the other.
    if (parsed && (*parsed <= kLimit32 || form == NumberForm::unsigned_any))
      value = static_cast<std::int64_t>(std::min<std::uint64_t>(*parsed, kLimit32));
  }
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, min, max));
}

std::uint32_t clamped_number(const Snapshot& settings, std::string_view name, std::uint32_t fallback,
                             std::uint32_t min, std::uint32_t max, NumberForm form) {
  auto it = settings.find(name);
  return clamped_value(it != settings.end() ? std::optional<std::string_view>(it->second) : std::nullopt, fallback,
                       min, max, form);
}

std::uint32_t clamped_number(std::string_view name, std::uint32_t fallback, std::uint32_t min, std::uint32_t max,
                             NumberForm form) {
  return clamped_number(*snapshot(), name, fallback, min, max, form);
}

void reset_for_tests(Snapshot values) {
  // Keeps the replacement from landing between another writer's load and store. The process
  // environment is left alone.
  std::lock_guard lock(write_mutex);
  current().store(std::make_shared<const Snapshot>(std::move(values)));
}


}  // namespace kelmora::env
