#pragma once
// The daemon's applications and pages, read from the argument dictionaries of its messages, and
// the targets the browser sees. A target identifier carries the application and page itself, so
// the socket route finds the page again without stored state. Pure logic: no I/O, no locks.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <plist/plist.h>

#include "error/app_error.hpp"

namespace kelmora::webkit {

struct WebKitApplication {
  std::string identifier;
  std::optional<std::string> name;
  std::optional<std::string> bundle_identifier;
  bool active = false;
  bool proxy = false;

  bool operator==(const WebKitApplication&) const = default;
};

struct WebKitPage {
  std::string app_id;
  std::uint64_t page_id = 0;
  std::optional<std::string> title;
  std::optional<std::string> url;
  //! The inspector connection the daemon reports for the page; not shown in targets.
  std::optional<std::string> connection_id;

  bool operator==(const WebKitPage&) const = default;
};

//! Applications by identifier, in byte order.
using ApplicationTable = std::map<std::string, WebKitApplication>;
//! Pages by (application identifier, page number).
using PageTable = std::map<std::pair<std::string, std::uint64_t>, WebKitPage>;

//! One inspectable page as the browser sees it.
struct WebKitTarget {
  std::string id;
  std::string app_id;
  std::optional<std::string> app_name;
  bool app_active = false;
  bool page_active = false;
  std::uint64_t page_id = 0;
  std::optional<std::string> title;
  std::optional<std::string> url;
  std::string kind;  //!< "safari-page", "web-content-proxy" or "app-web-content"
  std::string inspector_url;
  std::string web_socket_url;

  bool operator==(const WebKitTarget&) const = default;
};

//! The answer of the target list.
struct WebKitTargetDiscovery {
  std::string udid;
  std::optional<std::string> socket_path;
  std::vector<WebKitTarget> targets;
  std::vector<std::string> warnings;
};

//! The published listing of a simulator's monitor; starts with every field empty.
struct WebKitDiscoveryState {
  std::vector<std::string> warnings;
  std::optional<std::string> socket_path;
  ApplicationTable applications;
  PageTable pages;
};

nlohmann::ordered_json to_json(const WebKitTarget& target);
nlohmann::ordered_json to_json(const WebKitTargetDiscovery& discovery);

//! An integer entry from 0 to 2^64 - 1: nothing for a negative integer or another kind of value.
std::optional<std::uint64_t> unsigned_integer_value(plist_t dictionary, std::string_view key);
//! A boolean entry; nothing for another kind of value.
std::optional<bool> boolean_value(plist_t dictionary, std::string_view key);

//! A page number written as text: digits only, one leading "+" allowed, within 64 bits.
std::optional<std::uint64_t> parse_page_number(std::string_view text);

//! The application of an application message; nothing without an identifier.
std::optional<WebKitApplication> parse_application(plist_t argument);
//! The applications of an application list message, in dictionary order; an entry without an
//! identifier takes its key as one.
std::vector<WebKitApplication> parse_application_list(plist_t argument);
//! The pages of one listing message, in dictionary order.
std::vector<WebKitPage> parse_page_listing(plist_t argument);
//! Replaces the pages of the listing's application by the listing's pages.
void apply_page_listing(PageTable& pages, plist_t argument);

//! The lower-case hexadecimal bytes of `app_id`, "-" and the page number.
std::string target_id(std::string_view app_id, std::uint64_t page_id);
//! (application identifier, page number), or `BadRequest` naming the faulty part.
error::AppResult<std::pair<std::string, std::uint64_t>> decode_target_id(std::string_view target_id);

//! The target of `page`; `origin` (may be empty) makes the inspector's socket address absolute.
WebKitTarget webkit_target(std::string_view udid, std::string_view origin, WebKitPage page,
                           const WebKitApplication* application);

//! The pages of `state` that show something, as targets ordered by application name, title,
//! URL and page number, with the state's socket path and warnings.
WebKitTargetDiscovery discovery_from_state(std::string_view udid, WebKitDiscoveryState state,
                                           std::optional<std::string_view> origin);

}  // namespace kelmora::webkit
