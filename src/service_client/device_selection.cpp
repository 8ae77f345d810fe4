/*
 * Turns what the user typed, set or saved into one device id. Android ids and UDID-shaped text are
 * accepted as they are; other selectors are names, matched against the simulator list fetched over
 * HTTP from the service. A project's default device is kept in a JSON file whose name is a hash of
 * the project root, so writing and reading must derive that name in the same way. The service URL
 * is requested through a callback, and only on paths that need the list.
 */
#include "service_client/device_selection.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "env/settings.hpp"
#include "json/text.hpp"
#include "service/record_file.hpp"
#include "service/state_paths.hpp"
#include "service_client/http_client.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kelmora::service_client {
namespace {

// Full lower-casing of each code point (the C.UTF-8 locale's table); ill-formed bytes kept.
std::string unicode_lower(std::string_view text) {
  // Created once, at the first call, and kept for the life of the process. It is null when the
  // system lacks this locale; code points beyond ASCII are then copied unchanged.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto unit = text::decode_utf8(text, at);
    if (!unit.valid || (unit.code_point >= 0x80 && utf8 == static_cast<locale_t>(nullptr))) {
      out.append(text.substr(at, unit.length));
    } else if (unit.code_point < 0x80) {
      // ASCII needs no locale, so plain names are lowered even when `utf8` is null.
      out.push_back(text::ascii_lower(static_cast<char>(unit.code_point)));
    } else {
      text::append_utf8(out, static_cast<char32_t>(::towlower_l(static_cast<wint_t>(unit.code_point), utf8)));
    }
    at += unit.length;
  }
  return out;
}

std::optional<std::string> setting(std::string_view name) { return env::get_utf8(name); }

// `b` must lie between 1 and 63, since shifting a 64-bit value by 64 is undefined. The top bit
// wraps round: 0x8000000000000001 rotated by 1 gives 3.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// The running state of one hash; a new object starts a new hash. Within `round` the statements
// depend on the results of those before them, so their order is part of the algorithm.
struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

}  // namespace

bool is_android_device_id(std::string_view id) { return id.starts_with("android:"); }

// Checks length and alphabet only, not where the dashes stand. Text that passes is used as an id
// and never looked up as a name.
bool is_udid_shaped(std::string_view id) {
  if (id.size() != 36) return false;
  for (const char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-')) return false;
  return true;
}

// Lenient about the answer's shape: without a "simulators" array the list is empty rather than an
// error, and an entry lacking a string udid or name is skipped. A missing or mistyped runtime name
// or boot flag leaves the default.
error::Result<std::vector<OrvaneSimulatorSelection>> list_orvane_simulators(std::string_view base_url, bool fresh) {
  auto reply = http_request_json(base_url, "GET", fresh ? "/api/simulators?refresh=true" : "/api/simulators",
                                 std::nullopt, client_options_for(base_url));
  if (!reply) return std::move(reply).error();
  std::vector<OrvaneSimulatorSelection> list;
  const auto simulators = reply->find("simulators");
  if (simulators == reply->end() || !simulators->is_array()) return list;
  for (const auto& item : *simulators) {
    if (!item.is_object()) continue;
    const auto udid = item.find("udid"), name = item.find("name");
    if (udid == item.end() || !udid->is_string() || name == item.end() || !name->is_string()) continue;
    OrvaneSimulatorSelection entry{udid->get<std::string>(), name->get<std::string>(), std::nullopt, false};
    if (auto runtime = item.find("runtimeName"); runtime != item.end() && runtime->is_string())
      entry.runtime_name = runtime->get<std::string>();
    if (auto booted = item.find("isBooted"); booted != item.end() && booted->is_boolean())
      entry.is_booted = booted->get<bool>();
    list.push_back(std::move(entry));
  }
  return list;
}

// Two passes let an exact match late in the list beat an earlier partial one: with "iPhone 15 Pro"
// before "iPhone 15", the selector "iphone 15" picks the second. An empty query is contained in
// any name and would pick the first entry, so the callers in this file deal with blank selectors
// beforehand.
std::optional<OrvaneSimulatorSelection> match_orvane_simulator(const std::vector<OrvaneSimulatorSelection>& list,
                                                               std::string_view selector) {
  const auto trimmed = text::trim(selector);
  for (const auto& simulator : list)
    if (text::equals_ignoring_ascii_case(simulator.udid, trimmed) ||
        text::equals_ignoring_ascii_case(simulator.name, trimmed))
      return simulator;
  const auto query = unicode_lower(trimmed);
  for (const auto& simulator : list)
    if (unicode_lower(simulator.name).find(query) != std::string::npos) return simulator;
  return std::nullopt;
}

error::Result<std::optional<OrvaneSimulatorSelection>> select_orvane_simulator(std::string_view base_url,
                                                                               std::string_view selector) {
  auto list = list_orvane_simulators(base_url);
  if (!list) return std::move(list).error();
  if (auto match = match_orvane_simulator(*list, selector)) return match;
  // The service's list may predate a device just made outside it: read it afresh once.
  auto fresh = list_orvane_simulators(base_url, true);
  if (!fresh) return std::move(fresh).error();
  // A second miss is an empty optional, not an error; the callers turn it into
  // `no_device_matched`.
  return match_orvane_simulator(*fresh, selector);
}

// Absorbs the message in 8-byte words with one round each, then a last word, then three closing
// rounds. The result names files on disk, so any change to it would leave saved defaults unfound.
std::uint64_t siphash13(std::string_view message) {
  SipState s;
  const std::size_t whole = message.size() / 8 * 8;
  auto word_at = [&](std::size_t at, std::size_t n) {
    std::uint64_t m = 0;
    // The first byte is the lowest, whatever the machine's byte order. The cast to unsigned char
    // stops bytes from 0x80 up being sign-extended over the rest of the word.
    for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t(static_cast<unsigned char>(message[at + i])) << (8 * i);
    return m;
  };
  for (std::size_t at = 0; at < whole; at += 8) {
    const auto m = word_at(at, 8);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // At most 7 bytes remain, which leaves the top byte free for the length. For 11 bytes, this word
  // holds bytes 8 to 10 and the length 11; for 16 bytes, only the length.
  const auto last = word_at(whole, message.size() - whole) | (std::uint64_t(message.size() & 0xff) << 56);
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The root is hashed as spelled, so "/w/app" and "/w/app/" are different messages although
// `same_path` treats them as equal. The closing 0xff, a byte that UTF-8 text cannot contain, is
// part of the message, and dropping it would change the file names.
std::filesystem::path project_device_selection_path_for_root(const std::filesystem::path& root) {
  auto message = text::utf8_lossy(root.native());
  message.push_back(static_cast<char>(0xff));
  return service::kelmora_user_state_dir() / "default-devices" / fmt::format("{:016x}.json", siphash13(message));
}

error::Result<std::filesystem::path> write_project_device_selection(const ProjectDeviceSelection& selection) {
  const auto path = project_device_selection_path_for_root(selection.project_root);
  // The state directory may lie in the shared temporary directory: both levels are ours alone.
  for (const auto& dir : {path.parent_path().parent_path(), path.parent_path()})
    if (auto made = service::ensure_private_dir(dir); !made.ok()) return std::move(made).error();
  // An ordered object keeps the keys in the order assigned here, where a plain one would sort
  // them. Absent optional fields are left out rather than written as null.
  nlohmann::ordered_json record;
  record["projectRoot"] = text::utf8_lossy(selection.project_root.native());
  record["udid"] = selection.udid;
  if (selection.name) record["name"] = *selection.name;
  if (selection.runtime_name) record["runtimeName"] = *selection.runtime_name;
  record["selectedAt"] = selection.selected_at;
  auto written = service::write_record_file(path, kelmora::json::dump(record, kelmora::json::InvalidUtf8::fail, 2));
  if (!written) return std::move(written).error().context("write " + path.string());
  return path;
}

namespace {

// The record of a default device file; "parse simulator selection {path}" over the reason.
error::Result<ProjectDeviceSelection> parse_project_device_selection(const std::string& bytes,
                                                                     const std::filesystem::path& path) {
  auto fail = [&](std::string why) { return error::Error(std::move(why)).context("parse simulator selection " + path.string()); };
  auto json = kelmora::json::parse_nlohmann(bytes, false);
  if (json.is_discarded()) return fail("the file is not JSON");
  if (!json.is_object()) return fail("expected an object");
  ProjectDeviceSelection selection;
  for (const char* key : {"projectRoot", "udid"}) {
    auto it = json.find(key);
    if (it == json.end()) return fail(fmt::format("missing field `{}`", key));
    if (!it->is_string()) return fail(fmt::format("`{}` is not a string", key));
  }
  selection.project_root = json["projectRoot"].get<std::string>();
  selection.udid = json["udid"].get<std::string>();
  auto at = json.find("selectedAt");
  if (at == json.end()) return fail("missing field `selectedAt`");
  // Refuses -1, 1.5 and a quoted number alike, so the conversion below cannot wrap or truncate.
  if (!at->is_number_unsigned()) return fail("`selectedAt` is not an unsigned integer");
  selection.selected_at = at->get<std::uint64_t>();
  for (auto [key, field] : {std::pair{"name", &selection.name}, std::pair{"runtimeName", &selection.runtime_name}}) {
    auto it = json.find(key);
    // Null counts as absent, but a value of another type fails the whole record.
    if (it == json.end() || it->is_null()) continue;
    if (!it->is_string()) return fail(fmt::format("`{}` is not a string", key));
    *field = it->get<std::string>();
  }
  return selection;
}

// The device of the project's default file, when it names this project and a device.
error::Result<std::optional<std::string>> project_default_device() {
  auto root = service::project_root();
  if (!root) return std::move(root).error();
  const auto path = project_device_selection_path_for_root(*root);
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  // When the path cannot be examined, for instance because no default was saved, there is no
  // default and the search goes on. Once the file is there, failing to read or parse it is an
  // error.
  if (ec) return std::optional<std::string>{};
  auto bytes = service::read_owned_file_bytes(path);
  if (!bytes) return std::move(bytes).error().context("read " + path.string());
  auto selection = parse_project_device_selection(*bytes, path);
  if (!selection) return std::move(selection).error();
  const auto udid = text::trim(selection->udid);
  // The file name is only a hash of the root, so the root recorded inside must match as well. A
  // blank udid counts as no default.
  if (!service::same_path(selection->project_root, *root) || udid.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(udid));
}

}  // namespace

error::Result<ProjectDeviceSelection> project_device_selection_for_selector(std::string_view selector,
                                                                            const ServiceUrlSource& service_url) {
  const auto trimmed = std::string(text::trim(selector));
  if (trimmed.empty()) return error::Error("kelmora use requires a simulator UDID or name.");
  auto root = service::project_root();
  if (!root) return std::move(root).error();
  // An id is recorded without contacting the service, so its name and runtime stay empty and a
  // device that does not exist is not noticed here.
  if (is_android_device_id(trimmed) || is_udid_shaped(trimmed))
    return ProjectDeviceSelection{*root, trimmed, std::nullopt, std::nullopt, service::now_secs()};
  auto url = service_url();
  if (!url) return std::move(url).error();
  auto match = select_orvane_simulator(*url, trimmed);
  if (!match) return std::move(match).error();
  if (!*match) return no_device_matched(trimmed);
  return ProjectDeviceSelection{*root, (*match)->udid, (*match)->name, (*match)->runtime_name, service::now_secs()};
}

error::Error no_device_matched(std::string_view selector) {
  // Dumping the selector as a JSON string adds the quotes and escapes any inside it: My "X" is
  // shown as "My \"X\"".
  return error::Error(fmt::format("No simulator matched {}. Run `kelmora list` to see available UDIDs.",
                                  kelmora::json::dump(nlohmann::json(std::string(selector)))));
}

namespace {

// An Android id or a UDID as given; anything else is a name looked up in the service's list.
error::Result<std::string> device_for_selector(const std::string& selector, const ServiceUrlSource& service_url) {
  if (is_android_device_id(selector) || is_udid_shaped(selector)) return selector;
  auto url = service_url();
  if (!url) return std::move(url).error();
  auto match = select_orvane_simulator(*url, selector);
  if (!match) return std::move(match).error();
  if (!*match) return no_device_matched(selector);
  return (*match)->udid;
}

}  // namespace

// The first source that settles the matter wins, and later ones are not consulted. A blank
// argument is passed over, but a blank `device_option` still counts as chosen: with it set to " ",
// neither KELMORA_DEVICE nor KELMORA_UDID is read, and the project's default comes next.
error::Result<std::string> resolve_cli_device_udid(const std::optional<std::string>& device_argument,
                                                   const std::optional<std::string>& device_option,
                                                   const ServiceUrlSource& service_url) {
  if (device_argument && !text::trim(*device_argument).empty())
    return device_for_selector(std::string(text::trim(*device_argument)), service_url);
  std::optional<std::string> chosen = device_option;
  if (!chosen) chosen = setting("KELMORA_DEVICE");
  if (!chosen) chosen = setting("KELMORA_UDID");
  const auto value = chosen ? std::string(text::trim(*chosen)) : std::string();
  if (!value.empty()) return device_for_selector(value, service_url);
  auto project_default = project_default_device();
  if (!project_default) return std::move(project_default).error();
  if (*project_default) return **project_default;
  // Reached only when nothing names a device; an id or a saved default is returned without asking
  // for the service URL.
  auto url = service_url();
  if (!url) return std::move(url).error();
  auto list = list_orvane_simulators(*url);
  if (!list) return std::move(list).error();
  // Points into `list`, which must stay unchanged while these pointers are in use.
  std::vector<const OrvaneSimulatorSelection*> booted;
  for (const auto& simulator : *list)
    if (simulator.is_booted) booted.push_back(&simulator);
  if (booted.size() == 1) return booted.front()->udid;
  // A sole simulator is chosen even when it is not booted, as there is nothing to confuse it with.
  if (booted.empty() && list->size() == 1) return list->front().udid;
  if (booted.size() > 1)
    return error::Error(
        "Multiple booted simulators are available. Pass a UDID, run `kelmora use <UDID>`, use --device, or set "
        "KELMORA_DEVICE.");
  if (list->empty()) return error::Error("No simulators are available. Boot one or pass a UDID explicitly.");
  // What remains is a list of two or more simulators with none booted, where any pick would be a
  // guess.
  return error::Error(
      "No default simulator could be inferred. Pass a UDID, run `kelmora use <UDID>`, use --device, or set "
      "KELMORA_DEVICE.");
}

}  // namespace kelmora::service_client
