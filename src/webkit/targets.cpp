/*
 * Turns the daemon's plist messages into applications and pages, and these into the targets shown
 * to the browser. Application entries become records the caller keeps by identifier; page listings
 * go through `apply_page_listing` into a table keyed by application and page number.
 * `discovery_from_state` joins both tables, drops pages with nothing to show, builds each target
 * and sorts the result for `to_json`. A target identifier encodes its application and page, so
 * `decode_target_id` can undo `target_id` without a lookup. The functions share no state beyond
 * their arguments, and entries of an unexpected type are mostly skipped or read as absent rather
 * than reported.
 */
#include "webkit/targets.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <tuple>

#include <nlohmann/json.hpp>

#include "text/ascii.hpp"
#include "text/decimal.hpp"
#include "text/utf8.hpp"
#include "webkit/wire.hpp"

namespace kelmora::webkit {

namespace {

using error::AppError;

constexpr const char* kApplicationIdKey = "WIRApplicationIdentifierKey";

// The node returned is borrowed from the dictionary and must not be freed. A null or
// non-dictionary argument gives null, so lookups can be nested without a check between them.
plist_t entry(plist_t dictionary, const char* key) {
  if (!dictionary || plist_get_node_type(dictionary) != PLIST_DICT) return nullptr;
  return plist_dict_get_item(dictionary, key);
}

bool is_dictionary(plist_t node) { return node && plist_get_node_type(node) == PLIST_DICT; }

// Calls `visit(key, value)` for each entry in dictionary order.
template <class Visit>
void for_each_entry(plist_t dictionary, Visit visit) {
  if (!is_dictionary(dictionary)) return;
  plist_dict_iter iter = nullptr;
  // The iterator and each key are allocated by libplist and freed here, while the values stay
  // owned by the dictionary. A visitor that wants to keep a value must copy it.
  plist_dict_new_iter(dictionary, &iter);
  if (!iter) return;
  while (true) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(dictionary, iter, &key, &value);
    // A null value marks the end of the iteration; the key is still freed, as `free` accepts null.
    if (!value) {
      std::free(key);
      break;
    }
    std::string name = key ? key : "";
    std::free(key);
    visit(name, value);
  }
  std::free(iter);
}

// The reader keeps signed and unsigned integers in one 64-bit field; only its XML form still
// tells a negative value (an 8-byte signed integer) from a large unsigned one.
bool integer_is_negative(plist_t node) {
  // A copy is serialised, so the node inside the caller's dictionary is left alone.
  Plist copy(plist_copy(node));
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(copy.get(), &xml, &length);
  if (!xml) return false;
  std::unique_ptr<char, decltype(&plist_to_xml_free)> owned(xml, &plist_to_xml_free);
  const std::string_view text(xml, length);
  const auto at = text.find("<integer>");
  // The tag is 9 characters long, so the text after it starts with the number:
  // "<integer>-1</integer>" leaves "-1</integer>" and counts as negative. If the tag is not found
  // the value is taken as unsigned.
  return at != std::string_view::npos && text.substr(at + 9).starts_with("-");
}

WebKitApplication read_application(plist_t dictionary, std::string identifier) {
  WebKitApplication application;
  application.identifier = std::move(identifier);
  application.name = string_value(dictionary, "WIRApplicationNameKey");
  application.bundle_identifier = string_value(dictionary, "WIRApplicationBundleIdentifierKey");
  // The active flag is read as an integer and the proxy flag as a boolean. An entry that is absent
  // or of another type leaves its flag false.
  const auto active = unsigned_integer_value(dictionary, "WIRIsApplicationActiveKey");
  application.active = active && *active != 0;
  application.proxy = boolean_value(dictionary, "WIRIsApplicationProxyKey").value_or(false);
  return application;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Call this only for characters that pass `is_hex_digit`; others give meaningless numbers. For
// example 'B' is lowered to 'b', and 'b' - 'a' + 10 is 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return text::ascii_lower(c) - 'a' + 10;
}

// `text` without every leading repetition of `prefix`.
std::string_view strip_repeated(std::string_view text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

// The Safari tests come before the proxy test, so an application that matches both is reported as
// "safari-page". Without an application record only the page's application identifier can decide,
// and the fallback is "app-web-content".
std::string target_kind(const WebKitPage& page, const WebKitApplication* application) {
  if (text::ascii_lower(page.app_id).find("mobilesafari") != std::string::npos) return "safari-page";
  if (application) {
    if (application->name && text::ascii_lower(*application->name) == "safari") return "safari-page";
    if (application->bundle_identifier && text::ascii_lower(*application->bundle_identifier) == "com.apple.mobilesafari")
      return "safari-page";
    if (application->proxy) return "web-content-proxy";
  }
  return "app-web-content";
}

bool shows_something(const WebKitPage& page) {
  if (!page.url) return false;
  const std::string_view url = text::trim_unicode(*page.url);
  if (url.empty()) return false;
  // A blank page counts only if it has a title with more than white space in it; any other
  // non-empty URL is enough by itself.
  if (url != "about:blank") return true;
  return page.title && !text::trim_unicode(*page.title).empty();
}

// An absent value becomes an explicit JSON null, so the key stays in the output.
template <class T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::optional<std::uint64_t> unsigned_integer_value(plist_t dictionary, std::string_view key) {
  // The view need not end in a NUL, which the C interface requires, hence the temporary string; it
  // lives until the lookup has returned.
  plist_t node = entry(dictionary, std::string(key).c_str());
  if (!node || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
  std::uint64_t value = 0;
  plist_get_uint_val(node, &value);
  // Values up to 2^63 - 1 read the same whether signed or not, so the costly XML check runs only
  // above that. A stored -1 arrives as 2^64 - 1, is found negative and gives nothing.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) && integer_is_negative(node))
    return std::nullopt;
  return value;
}

std::optional<bool> boolean_value(plist_t dictionary, std::string_view key) {
  plist_t node = entry(dictionary, std::string(key).c_str());
  if (!node || plist_get_node_type(node) != PLIST_BOOLEAN) return std::nullopt;
  std::uint8_t value = 0;
  plist_get_bool_val(node, &value);
  return value != 0;
}

std::optional<std::uint64_t> parse_page_number(std::string_view text) {
  const auto number = text::parse_decimal<std::uint64_t>(text);
  if (!number.ok()) return std::nullopt;
  return number.value;
}

std::optional<WebKitApplication> parse_application(plist_t argument) {
  auto identifier = string_value(argument, kApplicationIdKey);
  if (!identifier) return std::nullopt;
  return read_application(argument, std::move(*identifier));
}

std::vector<WebKitApplication> parse_application_list(plist_t argument) {
  std::vector<WebKitApplication> applications;
  for_each_entry(entry(argument, "WIRApplicationDictionaryKey"), [&](const std::string& key, plist_t value) {
    if (!is_dictionary(value)) return;
    applications.push_back(read_application(value, string_value(value, kApplicationIdKey).value_or(key)));
  });
  return applications;
}

std::vector<WebKitPage> parse_page_listing(plist_t argument) {
  std::vector<WebKitPage> pages;
  // Without an application identifier the pages could not be keyed, so the whole listing gives no
  // pages.
  const auto app_id = string_value(argument, kApplicationIdKey);
  if (!app_id) return pages;
  for_each_entry(entry(argument, "WIRListingKey"), [&](const std::string& key, plist_t value) {
    if (!is_dictionary(value)) return;
    auto page_id = unsigned_integer_value(value, "WIRPageIdentifierKey");
    // The entry's own page number wins; if it is absent, negative or not an integer, the
    // dictionary key is tried, so an entry under "3" becomes page 3. An entry with neither is
    // skipped.
    if (!page_id) page_id = parse_page_number(key);
    if (!page_id) return;
    pages.push_back(WebKitPage{*app_id, *page_id, string_value(value, "WIRTitleKey"), string_value(value, "WIRURLKey"),
                               string_value(value, "WIRConnectionIdentifierKey")});
  });
  return pages;
}

void apply_page_listing(PageTable& pages, plist_t argument) {
  if (const auto app_id = string_value(argument, kApplicationIdKey)) {
    // The application's old pages go first, so pages missing from the new listing disappear and an
    // empty listing removes them all. Pages of other applications stay, and an argument without an
    // identifier changes nothing.
    std::erase_if(pages, [&](const auto& item) { return item.first.first == *app_id; });
  }
  for (auto& page : parse_page_listing(argument)) {
    // The key is built before the page is moved, since it copies fields from it. If a listing
    // repeats a page number, the later entry replaces the earlier one.
    auto key = std::pair{page.app_id, page.page_id};
    pages.insert_or_assign(std::move(key), std::move(page));
  }
}

std::string target_id(std::string_view app_id, std::uint64_t page_id) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string id;
  // Two digits per byte, one dash and at most 20 digits for a 64-bit page number.
  id.reserve(app_id.size() * 2 + 21);
  // The bytes are taken as unsigned so that values from 0x80 up give a valid digit index. "com.a"
  // with page 3 becomes "636f6d2e61-3".
  for (unsigned char byte : app_id) {
    id.push_back(digits[byte >> 4]);
    id.push_back(digits[byte & 0x0F]);
  }
  id.push_back('-');
  id += std::to_string(page_id);
  return id;
}

error::AppResult<std::pair<std::string, std::uint64_t>> decode_target_id(std::string_view target_id) {
  // The last dash separates the parts. Neither part may contain one, so a further dash to its left
  // fails the hexadecimal check below.
  const auto dash = target_id.rfind('-');
  if (dash == std::string_view::npos) return AppError::bad_request("Invalid WebKit target id.");
  const std::string_view hex = target_id.substr(0, dash);
  // Each byte needs two digits, so an odd length is refused; the loop below relies on this when it
  // reads `i + 1`. Upper-case digits are accepted too, although `target_id` writes lower case.
  if (hex.size() % 2 != 0 || !std::all_of(hex.begin(), hex.end(), is_hex_digit))
    return AppError::bad_request("Invalid WebKit target app id.");
  std::string app_id;
  app_id.reserve(hex.size() / 2);
  // "6f" gives 6 * 16 + 15 = 111, the letter "o".
  for (std::size_t i = 0; i < hex.size(); i += 2)
    app_id.push_back(static_cast<char>(hex_value(hex[i]) * 16 + hex_value(hex[i + 1])));
  if (!text::is_valid_utf8(app_id)) return AppError::bad_request("Invalid WebKit target app id encoding.");
  const auto page_id = parse_page_number(target_id.substr(dash + 1));
  if (!page_id) return AppError::bad_request("Invalid WebKit target page id.");
  return std::pair{std::move(app_id), *page_id};
}

WebKitTarget webkit_target(std::string_view udid, std::string_view origin, WebKitPage page,
                           const WebKitApplication* application) {
  WebKitTarget target;
  target.id = target_id(page.app_id, page.page_id);
  target.web_socket_url = "/api/simulators/" + std::string(udid) + "/webkit/targets/" + target.id + "/socket";
  std::string socket_url;
  // The socket scheme follows the origin's: https gives wss and http gives ws. An empty origin or
  // one with another scheme leaves the address as a bare path.
  if (origin.starts_with("https://")) {
    socket_url = "wss://" + std::string(strip_repeated(origin, "https://")) + target.web_socket_url;
  } else if (origin.starts_with("http://")) {
    socket_url = "ws://" + std::string(strip_repeated(origin, "http://")) + target.web_socket_url;
  } else {
    socket_url = target.web_socket_url;
  }
  target.inspector_url =
      "/webkit-inspector-ui/Main.html?ws=" + std::string(strip_repeated(strip_repeated(socket_url, "ws://"), "wss://"));
  // The kind, like the identifier above, is worked out while `page` is intact; its strings are
  // moved out further down.
  target.kind = target_kind(page, application);
  if (application) {
    target.app_name = application->name;
    target.app_active = application->active;
  }
  target.page_id = page.page_id;
  target.app_id = std::move(page.app_id);
  target.title = std::move(page.title);
  target.url = std::move(page.url);
  return target;
}

WebKitTargetDiscovery discovery_from_state(std::string_view udid, WebKitDiscoveryState state,
                                           std::optional<std::string_view> origin) {
  WebKitTargetDiscovery discovery;
  discovery.udid = std::string(udid);
  // `state` is the function's own copy, so pages can be moved out of it. The lookup by
  // `page.app_id` must come before that move.
  for (auto& [key, page] : state.pages) {
    if (!shows_something(page)) continue;
    const auto application = state.applications.find(page.app_id);
    discovery.targets.push_back(webkit_target(udid, origin.value_or(""), std::move(page),
                                              application == state.applications.end() ? nullptr : &application->second));
  }
  // Absent names, titles and URLs sort before present ones. Targets equal in all four fields keep
  // the table's order, by application identifier, so the list does not shift between calls with
  // the same state.
  std::stable_sort(discovery.targets.begin(), discovery.targets.end(), [](const WebKitTarget& a, const WebKitTarget& b) {
    return std::tie(a.app_name, a.title, a.url, a.page_id) < std::tie(b.app_name, b.title, b.url, b.page_id);
  });
  discovery.socket_path = std::move(state.socket_path);
  discovery.warnings = std::move(state.warnings);
  return discovery;
}

nlohmann::ordered_json to_json(const WebKitTarget& target) {
  // The ordered type writes keys in the order they are assigned, so moving these lines changes the
  // output.
  nlohmann::ordered_json out;
  out["id"] = target.id;
  out["appId"] = target.app_id;
  out["appName"] = optional_json(target.app_name);
  out["appActive"] = target.app_active;
  out["pageActive"] = target.page_active;
  out["pageId"] = target.page_id;
  out["title"] = optional_json(target.title);
  out["url"] = optional_json(target.url);
  out["kind"] = target.kind;
  out["inspectorUrl"] = target.inspector_url;
  out["webSocketUrl"] = target.web_socket_url;
  return out;
}

nlohmann::ordered_json to_json(const WebKitTargetDiscovery& discovery) {
  nlohmann::ordered_json out;
  out["udid"] = discovery.udid;
  out["socketPath"] = optional_json(discovery.socket_path);
  auto targets = nlohmann::ordered_json::array();
  for (const auto& target : discovery.targets) targets.push_back(to_json(target));
  out["targets"] = std::move(targets);
  out["warnings"] = discovery.warnings;
  return out;
}

}  // namespace kelmora::webkit
