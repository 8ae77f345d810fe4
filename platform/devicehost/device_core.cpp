/*
 * Feeds input messages and the app state on disk into one in-memory scene, and records what
 * happens as numbered JSON lines in events.ndjson. A touch is matched against the elements of
 * whatever is in front, and a tap runs the element's actions, which edit that app's UI or launch
 * something and reread the state. The editable elements live in app_ui_, while the scene holds
 * only a copy of the front screen, so an edit has to be copied over before it shows. Changes to
 * the picture set dirty_. Writes to the shared state file from here reread it under StateLock
 * first.
 */
#include "platform/devicehost/device_core.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <utility>

#include "fd/unique_fd.hpp"
#include "platform/coresim/indigo_builders.hpp"
#include "platform/coresim/indigo_message.hpp"
#include "platform/devicehost/device_apps.hpp"
#include "platform/devicehost/host_protocol.hpp"
#include "platform/devicehost/scene_renderer.hpp"
#include "process/child.hpp"
#include "text/json.hpp"

namespace kelmora::platform::devicehost {
namespace {

namespace indigo = coresim::indigo;
using Json = nlohmann::ordered_json;

// Runs from the previous release to the next press, bounds included. A release at 1,000,000,000 ns
// and a press at 1,400,000,000 ns still make a double press; one nanosecond later does not.
constexpr std::uint64_t kDoublePressNs = 400'000'000;
// When a ninth finished touch arrives, the oldest mark is dropped.
constexpr std::size_t kRecentMarks = 8;
// Longest value typing makes of a text field, in bytes.
constexpr std::size_t kMaxFieldValue = 4096;

// These words are for the log only; the input logic compares the raw numbers, so an "unknown"
// operation neither presses nor releases home.
const char* operation_word(std::uint32_t op) { return op == 1 ? "down" : op == 2 ? "up" : "unknown"; }

// The character a key types, or 0 (US layout; shifted when `shift`).
char typed_character(std::uint32_t usage, bool shift) {
  // Letter usages are consecutive, so usage 6 gives 'a' + 2 = 'c', or 'C' when shifted.
  if (usage >= 4 && usage <= 29) return static_cast<char>((shift ? 'A' : 'a') + (usage - 4));
  static const char digits[] = "1234567890";
  static const char shifted_digits[] = "!@#$%^&*()";
  // The digit keys run from 1 to 9 and end with 0, which is why both tables do too: usage 39 is
  // index 9, giving '0' or ')'.
  if (usage >= 30 && usage <= 39) return (shift ? shifted_digits : digits)[usage - 30];
  switch (usage) {
    case 44: return ' ';
    case 45: return shift ? '_' : '-';
    case 46: return shift ? '+' : '=';
    case 47: return shift ? '{' : '[';
    case 48: return shift ? '}' : ']';
    case 49: return shift ? '|' : '\\';
    case 51: return shift ? ':' : ';';
    case 52: return shift ? '"' : '\'';
    case 53: return shift ? '~' : '`';
    case 54: return shift ? '<' : ',';
    case 55: return shift ? '>' : '.';
    case 56: return shift ? '?' : '/';
  }
  // The caller takes 0 as "types nothing". Caps lock (57) and backspace (42) also land here, but
  // apply_hid handles them before asking for a character.
  return 0;
}

// Within this range apply_hid reads 225 and 229 as shift, 227 and 231 as command, and also lets
// 224 and 228 suppress typing. 226 and 230 are tracked as held but change nothing.
bool is_modifier(std::uint32_t usage) { return usage >= 224 && usage <= 231; }

// Sets `operation` for any arbitrary or button record, even when the result is false, and leaves
// it untouched for other records. The result must therefore be checked before `operation` is used.
bool is_home(const indigo::Event& event, std::uint32_t& operation) {
  if (auto* a = std::get_if<indigo::ArbitraryRecord>(&event)) {
    operation = a->operation;
    return a->usage_page == 0x0c && (a->usage == 0x40 || a->usage == 0x65);
  }
  if (auto* b = std::get_if<indigo::ButtonRecord>(&event)) {
    operation = b->operation;
    return b->code == 0x191;
  }
  return false;
}

}  // namespace

// The return after the switch covers a value cast from outside the enumeration.
std::string_view orientation_name(Orientation orientation) {
  switch (orientation) {
    case Orientation::Portrait: return "portrait";
    case Orientation::PortraitUpsideDown: return "portrait-upside-down";
    case Orientation::LandscapeLeft: return "landscape-left";
    case Orientation::LandscapeRight: return "landscape-right";
  }
  return "portrait";
}

// apply_notification compares incoming names with these strings in full, so changing one here
// changes which notification rotates the device.
std::string_view rotation_notification(Orientation orientation) {
  switch (orientation) {
    case Orientation::Portrait: return "org.tesselweaver.kelmora.rotate.portrait";
    case Orientation::PortraitUpsideDown: return "org.tesselweaver.kelmora.rotate.portrait-upside-down";
    case Orientation::LandscapeLeft: return "org.tesselweaver.kelmora.rotate.landscape-left";
    case Orientation::LandscapeRight: return "org.tesselweaver.kelmora.rotate.landscape-right";
  }
  return {};
}

// The directory has to exist before anything is logged, because log_event creates only the file.
// State is loaded and the first picture requested before the core is handed out, so a caller does
// not start with an unloaded scene.
error::Result<std::unique_ptr<DeviceCore>> DeviceCore::create(DeviceProfile profile, std::filesystem::path device_dir,
                                                              const std::string& surface_name) {
  auto surface = coresim::Surface::create(surface_name, profile.width, profile.height);
  if (!surface.ok()) return std::move(surface).error();
  std::error_code ec;
  std::filesystem::create_directories(device_dir, ec);
  if (ec) return error::system_error(ec.value(), "create device directory " + device_dir.string());
  std::unique_ptr<DeviceCore> core(new DeviceCore(std::move(profile), std::move(device_dir), std::move(*surface)));
  core->reload_device_state();
  core->render_if_dirty();
  return core;
}

// device_dir is copied rather than moved because events_path_ is built from the same parameter.
DeviceCore::DeviceCore(DeviceProfile profile, std::filesystem::path device_dir,
                       std::shared_ptr<coresim::Surface> surface)
    : profile_(std::move(profile)),
      device_dir_(device_dir),
      events_path_(device_dir / "events.ndjson"),
      surface_(std::move(surface)) {
  // Must be set before the first reload_device_state, which uses it to decide whether the
  // runtime's system apps are added and what the browser is called.
  scene_.android = profile_.family == "Android";
}

DeviceCore::~DeviceCore() { surface_->remove_name(); }

void DeviceCore::log_event(const std::string& json_line) {
  // One write per line with O_APPEND: readers in other processes never see half a line.
  fd::UniqueFd events(::open(events_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  // A failed open drops the line without telling the caller, so logging never stops input. The
  // sequence number has been used by then, and readers see a gap.
  if (!events) return;
  std::string line = json_line + "\n";
  [[maybe_unused]] auto written = ::write(events.get(), line.data(), line.size());
}

// A request for the current orientation is still logged, so a reader can see it arrived, but only
// a real change asks for a redraw.
void DeviceCore::rotate(Orientation orientation, std::string_view source) {
  Json e{{"seq", ++event_seq_}, {"type", "orientation"}, {"source", source},
         {"orientation", orientation_name(orientation)}, {"code", static_cast<std::uint32_t>(orientation)}};
  log_event(kelmora::json::dump(e));
  if (scene_.orientation != orientation) {
    scene_.orientation = orientation;
    dirty_ = true;
  }
}

// Zero means no earlier press, so the first one is always single. The >= test keeps the unsigned
// subtraction from wrapping when a timestamp goes backwards. A release at 5.0 s followed by a
// press at 5.3 s differs by 300 ms and opens the switcher.
void DeviceCore::press_home(std::uint64_t down_ns, std::uint64_t up_ns) {
  bool double_press = last_home_up_ns_ != 0 && down_ns >= last_home_up_ns_ && down_ns - last_home_up_ns_ <= kDoublePressNs;
  // Stored after a double press too, so a third quick press counts as double again.
  last_home_up_ns_ = up_ns;
  ++scene_.home_presses;
  if (double_press) {
    show_system_screen(Screen::AppSwitcher, "appSwitcher", {});
  } else {
    show_system_screen(Screen::Home, "home", {});
  }
}

// The foreground is cleared both in the scene and in state.json. Clearing only the scene would let
// the next reload_device_state bring the app back to the front.
void DeviceCore::show_system_screen(Screen screen, std::string_view type, std::string_view source) {
  if (scene_.foreground) {
    scene_.foreground.reset();
    clear_foreground_state();
  }
  Json e{{"seq", ++event_seq_}, {"type", type}};
  if (!source.empty()) e["source"] = source;
  log_event(kelmora::json::dump(e));
  scene_.screen = screen;
  dirty_ = true;
}

// The sequence number comes from here and a "seq" in the caller's event is skipped, which keeps
// the numbering of the log in one place. The other keys keep their order.
void DeviceCore::log(const nlohmann::ordered_json& event) {
  Json line{{"seq", ++event_seq_}};
  for (const auto& [key, value] : event.items())
    if (key != "seq") line[key] = value;
  log_event(kelmora::json::dump(line, kelmora::json::InvalidUtf8::replace));
}

// Unlike press_home, this neither counts a home press nor sets the time that a later double press
// is measured from.
void DeviceCore::go_home(std::string_view source) { show_system_screen(Screen::Home, "home", source); }

void DeviceCore::open_app_switcher(std::string_view source) {
  show_system_screen(Screen::AppSwitcher, "appSwitcher", source);
}

// There is no history within an app: back leads from the switcher or from any foreground to the
// home screen. On the home screen it does nothing and logs nothing.
void DeviceCore::go_back() {
  if (scene_.screen == Screen::AppSwitcher || scene_.foreground) show_system_screen(Screen::Home, "back", {});
}

// Text is fed byte by byte, so a multi-byte character is whole in the field only after its last
// byte. The scene's own record keeps the last 64 bytes: after 70 bytes, the first 6 are gone.
void DeviceCore::type_text(std::string_view text) {
  log(Json{{"type", "text"}, {"text", text}});
  for (char c : text) {
    scene_.typed.push_back(c);
    type_into_focused_field(c, false);
  }
  if (scene_.typed.size() > 64) scene_.typed.erase(0, scene_.typed.size() - 64);
  dirty_ = true;
}

// Undecodable bytes are logged as "malformed" and their error is returned, with the scene
// unchanged. Touches are logged and finished in their own branch; the other records share the log
// call near the end, with the home button acted on after it.
error::Status DeviceCore::apply_hid(std::span<const std::uint8_t> bytes) {
  auto decoded = indigo::decode(bytes);
  if (!decoded.ok()) {
    Json e{{"seq", ++event_seq_}, {"type", "malformed"}, {"error", decoded.error().message()}};
    log_event(kelmora::json::dump(e));
    return std::move(decoded).error();
  }
  const indigo::Message& message = *decoded;
  // The sequence number is taken before any side effect, so lines caused by this message, such as
  // "tap" or "home", get later numbers and must also be written later.
  Json e{{"seq", ++event_seq_}, {"timeNs", message.timestamp_ns}, {"records", message.record_count}};

  if (auto* t = std::get_if<indigo::TouchRecord>(&message.event)) {
    std::vector<TouchMark> points{{t->x, t->y, true}};
    if (message.second_contact) {
      const auto& s = *message.second_contact;
      // A second contact that matches the first in both axes is the same finger reported twice.
      // Counting it would make this a two-finger touch and prevent the tap.
      if (std::abs(s.x - t->x) > 1e-9 || std::abs(s.y - t->y) > 1e-9) points.push_back({s.x, s.y, true});
    } else if (t->has_second_point) {
      points.push_back({t->second_x, t->second_y, true});
    }
    // Types 1 and 6 mean the finger is down and everything else ends the touch. The sequence 1, 1,
    // 2 is logged as began, moved, ended.
    bool down = t->event_type == 1 || t->event_type == 6;
    const char* phase = down ? (scene_.contacts.empty() ? "began" : "moved") : "ended";
    e["type"] = "touch";
    e["phase"] = phase;
    e["eventType"] = t->event_type;
    e["x"] = t->x;
    e["y"] = t->y;
    e["fingers"] = points.size();
    if (points.size() > 1) {
      e["x2"] = points[1].x;
      e["y2"] = points[1].y;
    }
    e["target"] = t->target;
    e["edge"] = t->edge;
    log_event(kelmora::json::dump(e));
    if (down) {
      // Only the start of a touch records the edge, the starting height and the pressed element;
      // moves leave them alone, so the release can be compared with where the touch began.
      if (scene_.contacts.empty()) {
        bottom_edge_touch_ = t->edge == 3;
        edge_start_y_ = t->y;
        pressed_.reset();
        if (points.size() == 1) {
          const FrontUi ui = front_ui();
          const auto [px, py] = touch_point(t->x, t->y);
          // Keeps the owner's pid and the element's id rather than a pointer, because `ui` ends
          // with this block and the elements may be replaced before the release.
          if (const Element* hit = hit_test(*ui.elements, px, py)) pressed_.emplace(ui.pid, hit->id);
        }
      } else if (points.size() > 1) {
        // A second finger joining later cancels the tap, just as a touch that starts with two
        // fingers never presses anything.
        pressed_.reset();
      }
      scene_.contacts = points;
    } else {
      // A touch that ends on the element it went down on activates it.
      std::optional<std::pair<long, Element>> tapped;
      // The exchange clears pressed_ however the touch ends, so no press carries over to the next
      // one.
      if (auto pressed = std::exchange(pressed_, std::nullopt); pressed && points.size() == 1) {
        const FrontUi ui = front_ui();
        const auto [px, py] = touch_point(t->x, t->y);
        const Element* hit = hit_test(*ui.elements, px, py);
        // The pid is compared as well because two apps may use the same element id. The element is
        // copied since `ui` goes out of scope before it is activated.
        if (hit && ui.pid == pressed->first && hit->id == pressed->second) tapped.emplace(ui.pid, *hit);
      }
      for (auto p : points.size() ? points : scene_.contacts) {
        p.active = false;
        p.ended = clock_();
        scene_.recent.push_back(p);
        if (scene_.recent.size() > kRecentMarks) scene_.recent.pop_front();
      }
      scene_.contacts.clear();
      // Any touch that ends in the switcher closes it. This has to come after the hit test above,
      // because front_ui looks at scene_.screen to decide whose elements are in front.
      if (scene_.screen == Screen::AppSwitcher) scene_.screen = Screen::Home;
      // A touch from the bottom edge that rises at least a tenth of the surface height goes home,
      // and wins over a tap. From 0.98 to 0.80 is 0.18 and counts; from 0.98 to 0.95 is 0.03 and
      // may still be a tap.
      if (std::exchange(bottom_edge_touch_, false) && edge_start_y_ - t->y >= 0.1) {
        log_event(kelmora::json::dump(Json{{"seq", ++event_seq_}, {"type", "home"}, {"source", "edge"}}));
        ++scene_.home_presses;
        scene_.screen = Screen::Home;
        if (scene_.foreground) {
          scene_.foreground.reset();
          clear_foreground_state();
        }
      } else if (tapped) {
        activate(tapped->first, tapped->second);
      }
    }
    dirty_ = true;
    return {};
  }

  std::uint32_t operation = 0;
  bool home = is_home(message.event, operation);
  if (auto* k = std::get_if<indigo::KeyboardRecord>(&message.event)) {
    e["type"] = "key";
    e["keyCode"] = k->key_code;
    e["direction"] = operation_word(k->direction);
    auto& held = scene_.held_modifiers;
    if (is_modifier(k->key_code)) {
      // Erasing first keeps a modifier in the list once, even if its press is repeated. Any
      // direction other than 1 leaves it released.
      std::erase(held, k->key_code);
      if (k->direction == 1) held.push_back(k->key_code);
    } else if (k->direction == 1) {
      if (k->key_code == 57) {
        scene_.caps_lock = !scene_.caps_lock;
      } else if (k->key_code == 42) {
        if (!scene_.typed.empty()) scene_.typed.pop_back();
        type_into_focused_field(0, true);
      } else {
        bool shift = std::find(held.begin(), held.end(), 225u) != held.end() ||
                     std::find(held.begin(), held.end(), 229u) != held.end();
        bool command_or_control = std::any_of(held.begin(), held.end(), [](std::uint32_t m) {
          return m == 224 || m == 227 || m == 228 || m == 231;
        });
        bool command = std::any_of(held.begin(), held.end(), [](std::uint32_t m) { return m == 227 || m == 231; });
        bool letter = k->key_code >= 4 && k->key_code <= 29;
        // Command-V pastes the pasteboard into the focused field.
        if (command && k->key_code == 25) paste_into_focused_field(scene_.pasteboard);
        // Caps lock inverts shift for letters only. With it on, usage 4 types 'A', and 'a' when
        // shift is held, while usage 30 still types '1'. A held command or control types nothing,
        // so a paste does not also insert a "v".
        if (char c = typed_character(k->key_code, shift != (letter && scene_.caps_lock)); c && !command_or_control) {
          scene_.typed.push_back(c);
          if (scene_.typed.size() > 64) scene_.typed.erase(0, scene_.typed.size() - 64);
          type_into_focused_field(c, false);
        }
      }
      dirty_ = true;
    }
    // Added after the list was updated: a modifier's press lists itself, and its release does not.
    if (!held.empty()) e["modifiers"] = held;
  } else if (auto* b = std::get_if<indigo::ButtonRecord>(&message.event)) {
    e["type"] = "button";
    e["code"] = b->code;
    e["operation"] = operation_word(b->operation);
    e["target"] = b->target;
  } else if (auto* a = std::get_if<indigo::ArbitraryRecord>(&message.event)) {
    e["type"] = "hid";
    e["usagePage"] = a->usage_page;
    e["usage"] = a->usage;
    e["operation"] = operation_word(a->operation);
    e["target"] = a->target;
  } else if (auto* c = std::get_if<indigo::CrownRecord>(&message.event)) {
    e["type"] = "crown";
    e["delta"] = c->delta;
    scene_.crown += c->delta;
    dirty_ = true;
  } else if (auto* s = std::get_if<indigo::ScrollRecord>(&message.event)) {
    // Scrolling is only logged; it moves nothing in the scene and asks for no redraw.
    e["type"] = "scroll";
    e["integers"] = {s->first, s->second};
    e["delta"] = {s->x, s->y, s->z};
  } else if (auto* v = std::get_if<indigo::ServiceRecord>(&message.event)) {
    e["type"] = "service";
    e["service"] = v->service == 1 ? "pointer" : v->service == 2 ? "mouse" : "unknown";
  }
  // Logged before the home press is carried out, so the raw event precedes the "home" or
  // "appSwitcher" line it causes.
  log_event(kelmora::json::dump(e));
  if (home) {
    // Home acts on release. The press time is kept because press_home measures from it, and a
    // release without a press is ignored.
    if (operation == 1) {
      home_down_ = true;
      home_down_ns_ = message.timestamp_ns;
    } else if (operation == 2 && home_down_) {
      home_down_ = false;
      press_home(home_down_ns_, message.timestamp_ns);
    }
  }
  return {};
}

error::Status DeviceCore::apply_orientation_message(std::span<const std::uint8_t> message) {
  if (message.size() != kOrientationMessageSize) {
    return error::Error("orientation message of " + std::to_string(message.size()) + " bytes is not 108");
  }
  // Read only after the size check, since the offset is fixed. The range is then checked before
  // the cast, so rotate sees only the four known orientations.
  auto code = indigo::get_u32(message.data() + kOrientationCodeOffset);
  if (code < 1 || code > 4) return error::Error("unknown orientation code " + std::to_string(code));
  rotate(static_cast<Orientation>(code), "gsevent");
  return {};
}

// The notification is logged whatever its name. One that names an orientation then produces a
// second line from rotate, with its own sequence number.
void DeviceCore::apply_notification(const std::string& name) {
  Json e{{"seq", ++event_seq_}, {"type", "notification"}, {"name", name}};
  log_event(kelmora::json::dump(e));
  for (std::uint32_t code = 1; code <= 4; ++code) {
    if (name == rotation_notification(static_cast<Orientation>(code))) rotate(static_cast<Orientation>(code), "notification");
  }
}

// Rebuilds the app list, the running processes and the foreground from disk, then compares them
// with the scene. Unchanged state causes no redraw, so this can be called after any action that
// might have changed it.
void DeviceCore::reload_device_state() {
  installed_ = apps::installed_apps(device_dir_);
  std::vector<AppIcon> icons;
  // Collected before the system apps are appended, so the scene's icon list holds installed apps
  // only.
  for (const auto& app : installed_) icons.push_back({app.name, app.bundle_id});
  // An iOS device also runs its runtime's system apps (their icons come first on the home screen).
  if (!scene_.android) {
    auto system = apps::system_apps();
    // System apps go after the installed ones, so launch, which takes the first match, prefers an
    // installed app with the same identifier.
    installed_.insert(installed_.end(), std::make_move_iterator(system.begin()), std::make_move_iterator(system.end()));
  }
  if (icons != scene_.installed_apps) {
    scene_.installed_apps = std::move(icons);
    dirty_ = true;
  }
  // Apps given through set_system_apps fill in only identifiers that are still absent. The check
  // runs against the growing list, so a repeat within system_apps_ is skipped too.
  for (const auto& app : system_apps_) {
    const auto same = [&](const apps::AppBundle& a) { return a.bundle_id == app.bundle_id; };
    if (std::none_of(installed_.begin(), installed_.end(), same)) installed_.push_back(app);
  }
  const auto state = apps::read_state(device_dir_);
  running_ = state.running;
  std::optional<Scene::Foreground> front;
  if (state.foreground.is_object()) {
    Scene::Foreground f;
    f.kind = state.foreground.value("kind", "");
    f.url = state.foreground.value("url", "");
    if (f.kind == "browser") {
      // The browser is drawn by this process, so there is no app process to check before it counts
      // as in front.
      f.title = f.name = scene_.android ? "Chrome" : "Safari";
    } else {
      const std::string id = state.foreground.value("bundleId", "");
      auto running = running_.find(id);
      for (const auto& app : installed_) {
        // An app is in front only while its process runs.
        if (app.bundle_id != id || running == running_.end() || !process::running(running->second)) continue;
        // The title doubles as the sign that a live app was found. If none matches, it stays empty
        // and the home screen is shown instead.
        f.title = app.scene.value("title", app.name);
        f.name = app.name;
        f.bundle_id = app.bundle_id;
        f.pid = running->second;
        f.color = parse_color(app.scene.value("color", nlohmann::json())).value_or(0xffffff);
        // Takes the app's remembered UI, not a fresh parse, so typed text, switches and the
        // current screen survive a reload.
        AppUi& ui = ui_of(app, f.pid);
        f.has_screens = !ui.screens.empty();
        if (f.has_screens) {
          const UiScreen& screen = ui.screens[ui.current];
          f.screen = screen.id;
          f.elements = screen.elements;
          f.color = screen.color.value_or(f.color);
        }
      }
    }
    if (!f.title.empty()) front = std::move(f);
  }
  std::vector<AppIcon> cards;
  for (const auto& app : installed_) {
    if (auto running = running_.find(app.bundle_id); running != running_.end() && process::running(running->second)) {
      cards.push_back({app.name, app.bundle_id});
      // Creates the UI state of background apps too. running_apps is const and can only look it
      // up, so without this it would list them with no screen.
      ui_of(app, running->second);
    }
  }
  if ((state.appearance == "dark") != scene_.dark || state.pasteboard != scene_.pasteboard ||
      front != scene_.foreground || cards != scene_.running_apps) {
    scene_.dark = state.appearance == "dark";
    scene_.pasteboard = state.pasteboard;
    scene_.foreground = std::move(front);
    scene_.running_apps = std::move(cards);
    // Raised only when something compared above differs, so an equal revision means that none of
    // these fields was replaced here.
    ++scene_.revision;
    dirty_ = true;
  }
}

// Reloads at once, because the new apps cannot be launched or matched until they are in
// installed_.
void DeviceCore::set_system_apps(std::vector<apps::AppBundle> system_apps) {
  system_apps_ = std::move(system_apps);
  reload_device_state();
}

// Keeps one UI state per bundle identifier. The reference points into app_ui_, and
// refresh_processes erases entries there, so don't hold it across that call.
DeviceCore::AppUi& DeviceCore::ui_of(const apps::AppBundle& app, long pid) {
  AppUi& ui = app_ui_[app.bundle_id];
  if (ui.pid != pid || ui.bundle != app.path) {
    // A new process (or a new install) starts on its first screen.
    ui = AppUi{pid, app.path, parse_screens(app.scene), 0};
    // An "initialScreen" that matches no screen leaves the index at 0, the first screen.
    const std::string initial = app.scene.value("initialScreen", "");
    for (std::size_t i = 0; i < ui.screens.size(); ++i)
      if (ui.screens[i].id == initial) ui.current = i;
  }
  return ui;
}

// The `elements` pointers lead into app_ui_, so a caller must be done with them before the device
// handles input or reloads.
std::vector<DeviceCore::RunningApp> DeviceCore::running_apps() const {
  std::vector<RunningApp> out;
  for (const auto& app : installed_) {
    auto running = running_.find(app.bundle_id);
    if (running == running_.end() || !process::running(running->second)) continue;
    RunningApp entry{running->second, app.bundle_id, app.name};
    entry.front = scene_.foreground && scene_.foreground->kind == "app" && scene_.foreground->pid == entry.pid;
    // The pid check keeps the screen of an earlier process from being reported for a relaunched
    // app.
    if (auto ui = app_ui_.find(app.bundle_id); ui != app_ui_.end() && ui->second.pid == entry.pid && !ui->second.screens.empty()) {
      const UiScreen& screen = ui->second.screens[ui->second.current];
      entry.screen = screen.id;
      entry.elements = &screen.elements;
    }
    out.push_back(std::move(entry));
  }
  std::sort(out.begin(), out.end(), [](const RunningApp& a, const RunningApp& b) { return a.pid < b.pid; });
  return out;
}

void DeviceCore::refresh_processes() {
  // Collects ended children first, since they remain zombies until waited for. waitpid gives 0
  // while a child runs; its pid once collected, or -1 for a process that is not our child, takes
  // the entry off the list.
  std::erase_if(launched_, [](long pid) {
    int status = 0;
    return ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG) != 0;
  });
  std::vector<std::pair<std::string, long>> ended;
  for (const auto& [id, pid] : running_)
    if (!process::running(pid)) ended.emplace_back(id, pid);
  // The usual case ends here, without taking the lock or touching the file.
  if (ended.empty()) return;
  {
    apps::StateLock lock(device_dir_);
    // Read again under the lock because running_ may be out of date, and writing from it would
    // undo what another process has stored since.
    auto state = apps::read_state(device_dir_);
    for (const auto& [id, pid] : ended) {
      auto entry = state.running.find(id);
      if (entry == state.running.end() || entry->second != pid) continue;  // relaunched meanwhile
      state.running.erase(entry);
      if (!scene_.android)
        apps::springboard_log(device_dir_, "Launch", id + " (pid " + std::to_string(pid) + ") exited on its own", "Error");
      if (state.foreground.is_object() && state.foreground.value("bundleId", "") == id) state.foreground = nullptr;
      app_ui_.erase(id);
    }
    (void)apps::write_state(device_dir_, state);
  }
  // The block above ends the lock's life before the state is loaded again.
  reload_device_state();
}

// Reads and writes under one lock so a concurrent change by another process is not lost. If
// nothing is in front, the file is left unwritten.
void DeviceCore::clear_foreground_state() {
  apps::StateLock lock(device_dir_);
  auto state = apps::read_state(device_dir_);
  if (state.foreground.is_null()) return;
  state.foreground = nullptr;
  (void)apps::write_state(device_dir_, state);
}

// The screen in points as the user sees it. 1170 x 2532 pixels at scale 3 give 390 x 844, and 844
// x 390 in landscape. A scale below 1 is treated as 1.
Rect DeviceCore::screen_rect() const {
  const double unit = std::max(1.0, profile_.scale);
  const double w = profile_.width / unit, h = profile_.height / unit;
  const bool landscape =
      scene_.orientation == Orientation::LandscapeLeft || scene_.orientation == Orientation::LandscapeRight;
  return landscape ? Rect{0, 0, h, w} : Rect{0, 0, w, h};
}

std::pair<double, double> DeviceCore::touch_point(double x, double y) const {
  // The inverse of the renderer's turn of the content for the orientation.
  const double unit = std::max(1.0, profile_.scale);
  // Touches come as fractions of the unrotated surface. At 1170 x 2532, scale 3, landscape left,
  // the touch (0.25, 0.5) is pixel (292.5, 1266) and becomes the point (422, 292.5).
  const double W = profile_.width, H = profile_.height, px = x * W, py = y * H;
  switch (scene_.orientation) {
    case Orientation::Portrait: return {px / unit, py / unit};
    case Orientation::PortraitUpsideDown: return {(W - px) / unit, (H - py) / unit};
    case Orientation::LandscapeLeft: return {py / unit, (W - px) / unit};
    case Orientation::LandscapeRight: return {(H - py) / unit, px / unit};
  }
  return {px / unit, py / unit};
}

DeviceCore::FrontUi DeviceCore::front_ui() const {
  FrontUi ui;
  const Rect screen = screen_rect();
  const auto& front = scene_.foreground;
  if (scene_.screen == Screen::AppSwitcher || !front) {
    // The shell and the browser page are owned by this process, so its own pid stands for them in
    // taps and accessibility replies.
    ui.pid = ::getpid();
    ui.root_id = "springboard";
    ui.name = scene_.android ? "Launcher" : "SpringBoard";
    ui.computed = springboard_elements(scene_, screen.width, screen.height);
  } else {
    ui.pid = front->kind == "browser" ? ::getpid() : front->pid;
    ui.root_id = front->kind == "browser" ? "browser" : "app:" + front->bundle_id;
    ui.name = front->name;
    if (front->has_screens) {
      // Points at the scene's copy of the screen, so it holds only until the foreground is
      // replaced.
      ui.elements = &front->elements;
      return ui;
    }
    ui.computed = front_page_elements(*front, screen.width, screen.height);
  }
  ui.elements = &ui.computed;
  return ui;
}

// Null means there are no editable elements in front: the home screen, the switcher or an app
// without screens. Callers rely on this to ignore typing there.
DeviceCore::AppUi* DeviceCore::front_app_ui() {
  if (scene_.screen == Screen::AppSwitcher || !scene_.foreground || !scene_.foreground->has_screens) return nullptr;
  auto ui = app_ui_.find(scene_.foreground->bundle_id);
  return ui == app_ui_.end() || ui->second.screens.empty() ? nullptr : &ui->second;
}

// Copies the app's current screen into the scene. It has to follow any edit of app_ui_, or the
// drawing and the next hit test would use the old elements. The screen's colour comes first, then
// the app's, then white.
void DeviceCore::show_front_app_screen() {
  AppUi* ui = front_app_ui();
  if (!ui) return;
  auto& front = *scene_.foreground;
  const UiScreen& screen = ui->screens[ui->current];
  front.screen = screen.id;
  front.elements = screen.elements;
  const auto app = std::find_if(installed_.begin(), installed_.end(),
                                [&](const apps::AppBundle& a) { return a.bundle_id == front.bundle_id; });
  const std::uint32_t app_color =
      app == installed_.end() ? 0xffffff : parse_color(app->scene.value("color", nlohmann::json())).value_or(0xffffff);
  front.color = screen.color.value_or(app_color);
  ++scene_.revision;
  dirty_ = true;
}

void DeviceCore::activate(long owner, const Element& tapped) {
  AppUi* ui = front_app_ui();
  Element* element = nullptr;
  if (ui && owner == ui->pid) {
    // The tapped element is a copy, so the live one is looked up by id; changes to the copy would
    // be lost. If it is gone from the current screen, the tap is dropped.
    element = find_element(ui->screens[ui->current].elements, tapped.id);
    if (!element) return;
  } else if (owner != ::getpid()) {
    return;
  } else {
    ui = nullptr;  // the system shell's icons and cards, or the browser page
  }
  const Element& target = element ? *element : tapped;
  if (!target.enabled) return;
  Json e{{"seq", ++event_seq_}, {"type", "tap"}, {"pid", owner}, {"element", target.id}};
  if (target.label) e["label"] = *target.label;
  log_event(kelmora::json::dump(e));
  // Copied because running an action can replace the app's elements, which would leave `target`
  // and its list dangling.
  const std::vector<ElementAction> actions = target.actions;
  if (element) {
    if (is_text_field(*element)) {
      auto& elements = ui->screens[ui->current].elements;
      // Focus is taken from the old field first, so a screen has one focused field, and tapping
      // the focused one again keeps it focused.
      if (Element* focused = focused_element(elements)) focused->focused = false;
      element->focused = true;
    }
    // A switch or checkbox without actions toggles itself. One with actions does only what they
    // say.
    if (actions.empty() && (element->role == "AXSwitch" || element->role == "AXCheckBox"))
      perform(ui, tapped.id, {.kind = ElementAction::Kind::Toggle});
  }
  for (const auto& action : actions) perform(ui, tapped.id, action);
  if (ui && front_app_ui() == ui) show_front_app_screen();
}

void DeviceCore::perform(AppUi* ui, const std::string& element_id, const ElementAction& action) {
  using Kind = ElementAction::Kind;
  // Launching and opening a URL come before the `ui` check because shell icons and cards, which
  // have no AppUi, use them too.
  if (action.kind == Kind::Launch) return launch(action.bundle_id);
  if (action.kind == Kind::OpenUrl) {
    auto opened = apps::open_url(device_dir_, profile_.udid, action.url,
                                 scene_.android ? apps::kAndroidBrowserPackage : apps::kBrowserBundleId);
    // There are two ways to fail: an error, or a successful call that found nothing to open the
    // URL. Both are logged, and the state is reloaded either way.
    if (!opened.ok() || !*opened) {
      log_event(kelmora::json::dump(Json{{"seq", ++event_seq_}, {"type", "actionFailed"}, {"element", element_id},
                                         {"error", opened.ok() ? "Nothing opens " + action.url : opened.error().message()}}));
    }
    return reload_device_state();
  }
  if (!ui) return;
  // Looked up anew for each action, so after a GoTo the following actions apply to the new screen.
  auto& elements = ui->screens[ui->current].elements;
  // An action without a target acts on the tapped element. The lookup may find nothing, in which
  // case SetValue and Toggle do nothing.
  Element* target = find_element(elements, action.target.empty() ? element_id : action.target);
  switch (action.kind) {
    case Kind::GoTo:
      // An unknown screen id matches nothing and leaves the current screen in place.
      for (std::size_t i = 0; i < ui->screens.size(); ++i)
        if (ui->screens[i].id == action.screen) ui->current = i;
      break;
    case Kind::SetValue:
      if (target) target->value = action.value;
      break;
    case Kind::Toggle:
      if (target) {
        const bool on = !is_on(*target);
        target->selected = on;
        // Only elements that already have a value, and switches and checkboxes, get "1" or "0";
        // others just change `selected`.
        if (target->value || target->role == "AXSwitch" || target->role == "AXCheckBox") target->value = on ? "1" : "0";
      }
      break;
    default: break;
  }
}

void DeviceCore::launch(const std::string& bundle_id) {
  // Handled before the search because the browser is a page of this process, not an app to start.
  if (bundle_id == apps::kBrowserBundleId || bundle_id == apps::kAndroidBrowserPackage) {
    (void)apps::show_browser(device_dir_);
    if (!scene_.android) apps::springboard_log(device_dir_, "Launch", "Launched " + bundle_id);
    return reload_device_state();
  }
  const auto app = std::find_if(installed_.begin(), installed_.end(),
                                [&](const apps::AppBundle& a) { return a.bundle_id == bundle_id; });
  if (app == installed_.end()) return;  // a system app without a bundle: nothing opens
  auto pid = apps::launch_app(device_dir_, profile_.udid, *app);
  if (!pid.ok()) {
    log_event(kelmora::json::dump(Json{{"seq", ++event_seq_}, {"type", "actionFailed"}, {"bundleId", bundle_id}, {"error", pid.error().message()}}));
    return;
  }
  // launch_app also returns the pid of an app that was already running, so the list is checked for
  // duplicates. A pid that is not our child falls out at the next refresh_processes.
  if (std::find(launched_.begin(), launched_.end(), *pid) == launched_.end()) launched_.push_back(*pid);
  reload_device_state();
}

void DeviceCore::type_into_focused_field(char c, bool erase) {
  AppUi* ui = front_app_ui();
  if (!ui) return;
  Element* field = focused_element(ui->screens[ui->current].elements);
  if (!field || !is_text_field(*field) || !field->enabled) return;
  std::string value = field->value.value_or("");
  // Removes a whole UTF-8 character: continuation bytes first, then the lead byte. For "é" (C3
  // A9), A9 goes in the loop and C3 after it. An empty value stays empty.
  if (erase) {
    while (!value.empty() && (static_cast<unsigned char>(value.back()) & 0xC0) == 0x80) value.pop_back();
    if (!value.empty()) value.pop_back();
  } else if (value.size() < kMaxFieldValue) {
    value.push_back(c);
  }
  field->value = std::move(value);
  show_front_app_screen();
}

void DeviceCore::paste_into_focused_field(std::string_view text) {
  AppUi* ui = front_app_ui();
  if (!ui || text.empty()) return;
  Element* field = focused_element(ui->screens[ui->current].elements);
  if (!field || !is_text_field(*field) || !field->enabled) return;
  std::string value = field->value.value_or("");
  // What fits, cut on a character boundary.
  std::size_t take = std::min(text.size(), kMaxFieldValue - std::min(value.size(), kMaxFieldValue));
  while (take > 0 && take < text.size() && (static_cast<unsigned char>(text[take]) & 0xC0) == 0x80) --take;
  // With 4091 bytes in the field, 5 more fit. Of a text of three-byte characters, bytes 5 and 4
  // are continuations, so the cut moves back to 3 and one character is added. A field already over
  // the limit takes nothing.
  value.append(text.substr(0, take));
  field->value = std::move(value);
  show_front_app_screen();
}

// Answers one JSON request with one JSON text; problems come back as an "error" member rather than
// as a failure of the call.
std::string DeviceCore::accessibility(std::string_view request_json) {
  auto fail = [](const std::string& text) { return kelmora::json::dump(Json{{"error", text}}); };
  const auto request = kelmora::json::parse_nlohmann(request_json, false);
  if (!request.is_object()) return fail("The accessibility request is not a JSON object.");
  const auto named = request.find("request");
  const std::string kind = named != request.end() && named->is_string() ? named->get<std::string>() : "";
  // Has to run before front_ui: it drops apps that have exited, and the reload can replace the
  // elements that `ui` points at.
  refresh_processes();
  auto integer = [&](const char* key) -> std::optional<long> {
    auto found = request.find(key);
    // An absent key counts as 0, so "display" may be left out, while a wrong type gives no value.
    // "tree" therefore checks separately that "pid" is present.
    if (found == request.end()) return 0L;
    if (!found->is_number_integer()) return std::nullopt;
    return found->get<long>();
  };
  const FrontUi ui = front_ui();
  if (kind == "frontmost") {
    auto display = integer("display");
    if (!display) return fail("\"display\" must be an integer.");
    return kelmora::json::dump(Json{{"pid", *display == 0 ? ui.pid : 0}});
  }
  if (kind == "hitTest") {
    auto display = integer("display");
    auto x = request.find("x"), y = request.find("y");
    if (!display || x == request.end() || y == request.end() || !x->is_number() || !y->is_number())
      return fail("A hit test needs an integer \"display\" and the numbers \"x\" and \"y\".");
    const double px = x->get<double>(), py = y->get<double>();
    // The coordinates are points on the turned screen, not the 0 to 1 fractions of touches.
    // Another display or a point outside the screen gives pid 0.
    if (*display != 0 || !screen_rect().contains(px, py)) return kelmora::json::dump(Json{{"pid", 0}});
    Json answer{{"pid", ui.pid}};
    // A point on the screen that hits no element still names the owner, just without "element".
    if (const Element* hit = hit_test(*ui.elements, px, py)) answer["element"] = hit->id;
    return kelmora::json::dump(answer);
  }
  if (kind == "tree") {
    auto pid = integer("pid");
    if (!pid || !request.contains("pid")) return fail("A tree request needs an integer \"pid\".");
    Json answer{{"pid", *pid}};
    // Only what is in front has a tree; any other pid is echoed without a "root".
    if (*pid == ui.pid && ui.pid > 0) answer["root"] = application_node(ui.root_id, ui.name, screen_rect(), *ui.elements);
    std::string text = kelmora::json::dump(answer, kelmora::json::InvalidUtf8::replace);
    if (text.size() > protocol::kMaxPayload) return fail("The element tree is larger than a reply can carry.");
    return text;
  }
  if (kind == "apps") {
    Json list = Json::array();
    // Holds pointers into installed_, which is fine as long as nothing reloads the state before
    // the reply is built.
    std::vector<std::pair<long, const apps::AppBundle*>> live;
    for (const auto& app : installed_) {
      if (auto running = running_.find(app.bundle_id); running != running_.end() && process::running(running->second))
        live.emplace_back(running->second, &app);
    }
    std::sort(live.begin(), live.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [pid, app] : live) {
      list.push_back({{"pid", pid},
                      {"bundleId", app->bundle_id},
                      {"name", app->name},
                      {"bundlePath", app->path.string()},
                      {"executable", app->executable},
                      {"foreground", pid == ui.pid},
                      {"display", 0}});
    }
    return kelmora::json::dump(Json{{"springboardPid", ::getpid()}, {"apps", std::move(list)}}, kelmora::json::InvalidUtf8::replace);
  }
  return fail("Unknown accessibility request \"" + kind + "\".");
}

}  // namespace kelmora::platform::devicehost
