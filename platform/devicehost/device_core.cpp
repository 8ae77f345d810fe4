#include "platform/devicehost/device_core.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "fd/unique_fd.hpp"
#include "platform/coresim/indigo_builders.hpp"
#include "platform/coresim/indigo_message.hpp"
#include "platform/devicehost/device_apps.hpp"
#include "platform/devicehost/scene_renderer.hpp"

namespace kelmora::platform::devicehost {
namespace {

namespace indigo = coresim::indigo;
using Json = nlohmann::ordered_json;

constexpr std::uint64_t kDoublePressNs = 400'000'000;
constexpr std::size_t kRecentMarks = 8;

const char* operation_word(std::uint32_t op) { return op == 1 ? "down" : op == 2 ? "up" : "unknown"; }

// The character a key types, or 0 (US layout; shifted when `shift`).
char typed_character(std::uint32_t usage, bool shift) {
  if (usage >= 4 && usage <= 29) return static_cast<char>((shift ? 'A' : 'a') + (usage - 4));
  static const char digits[] = "1234567890";
  static const char shifted_digits[] = "!@#$%^&*()";
  if (usage >= 30 && usage <= 39) return (shift ? shifted_digits : digits)[usage - 30];
  switch (usage) {
    case 44: return ' ';
    case 45: return shift ? '_' : '-';
    case 46: return shift ? '+' : '=';
    case 54: return shift ? '<' : ',';
    case 55: return shift ? '>' : '.';
    case 56: return shift ? '?' : '/';
  }
  return 0;
}

bool is_modifier(std::uint32_t usage) { return usage >= 224 && usage <= 231; }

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

std::string_view orientation_name(Orientation orientation) {
  switch (orientation) {
    case Orientation::Portrait: return "portrait";
    case Orientation::PortraitUpsideDown: return "portrait-upside-down";
    case Orientation::LandscapeLeft: return "landscape-left";
    case Orientation::LandscapeRight: return "landscape-right";
  }
  return "portrait";
}

std::string_view rotation_notification(Orientation orientation) {
  switch (orientation) {
    case Orientation::Portrait: return "org.tesselweaver.kelmora.rotate.portrait";
    case Orientation::PortraitUpsideDown: return "org.tesselweaver.kelmora.rotate.portrait-upside-down";
    case Orientation::LandscapeLeft: return "org.tesselweaver.kelmora.rotate.landscape-left";
    case Orientation::LandscapeRight: return "org.tesselweaver.kelmora.rotate.landscape-right";
  }
  return {};
}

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

DeviceCore::DeviceCore(DeviceProfile profile, std::filesystem::path device_dir,
                       std::shared_ptr<coresim::Surface> surface)
    : profile_(std::move(profile)),
      device_dir_(device_dir),
      events_path_(device_dir / "events.ndjson"),
      surface_(std::move(surface)) {}

DeviceCore::~DeviceCore() { surface_->remove_name(); }

void DeviceCore::log_event(const std::string& json_line) {
  // One write per line with O_APPEND: readers in other processes never see half a line.
  fd::UniqueFd events(::open(events_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!events) return;
  std::string line = json_line + "\n";
  [[maybe_unused]] auto written = ::write(events.get(), line.data(), line.size());
}

void DeviceCore::rotate(Orientation orientation, std::string_view source) {
  Json e{{"seq", ++event_seq_}, {"type", "orientation"}, {"source", source},
         {"orientation", orientation_name(orientation)}, {"code", static_cast<std::uint32_t>(orientation)}};
  log_event(e.dump());
  if (scene_.orientation != orientation) {
    scene_.orientation = orientation;
    dirty_ = true;
  }
}

void DeviceCore::press_home(std::uint64_t down_ns, std::uint64_t up_ns) {
  bool double_press = last_home_up_ns_ != 0 && down_ns >= last_home_up_ns_ && down_ns - last_home_up_ns_ <= kDoublePressNs;
  last_home_up_ns_ = up_ns;
  ++scene_.home_presses;
  if (scene_.foreground) {
    scene_.foreground.reset();
    dirty_ = true;
  }
  Screen next = double_press ? Screen::AppSwitcher : Screen::Home;
  Json e{{"seq", ++event_seq_}, {"type", double_press ? "appSwitcher" : "home"}};
  log_event(e.dump());
  if (next != scene_.screen) {
    scene_.screen = next;
    dirty_ = true;
  }
}

error::Status DeviceCore::apply_hid(std::span<const std::uint8_t> bytes) {
  auto decoded = indigo::decode(bytes);
  if (!decoded.ok()) {
    Json e{{"seq", ++event_seq_}, {"type", "malformed"}, {"error", decoded.error().message()}};
    log_event(e.dump());
    return std::move(decoded).error();
  }
  const indigo::Message& message = *decoded;
  Json e{{"seq", ++event_seq_}, {"timeNs", message.timestamp_ns}, {"records", message.record_count}};

  if (auto* t = std::get_if<indigo::TouchRecord>(&message.event)) {
    std::vector<TouchMark> points{{t->x, t->y, true}};
    if (message.second_contact) {
      const auto& s = *message.second_contact;
      if (std::abs(s.x - t->x) > 1e-9 || std::abs(s.y - t->y) > 1e-9) points.push_back({s.x, s.y, true});
    } else if (t->has_second_point) {
      points.push_back({t->second_x, t->second_y, true});
    }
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
    log_event(e.dump());
    if (down) {
      if (scene_.contacts.empty()) {
        bottom_edge_touch_ = t->edge == 3;
        edge_start_y_ = t->y;
      }
      scene_.contacts = points;
    } else {
      for (auto p : points.size() ? points : scene_.contacts) {
        p.active = false;
        scene_.recent.push_back(p);
        if (scene_.recent.size() > kRecentMarks) scene_.recent.pop_front();
      }
      scene_.contacts.clear();
      if (scene_.screen == Screen::AppSwitcher) scene_.screen = Screen::Home;
      if (std::exchange(bottom_edge_touch_, false) && edge_start_y_ - t->y >= 0.1) {
        log_event(Json{{"seq", ++event_seq_}, {"type", "home"}, {"source", "edge"}}.dump());
        ++scene_.home_presses;
        scene_.screen = Screen::Home;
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
      std::erase(held, k->key_code);
      if (k->direction == 1) held.push_back(k->key_code);
    } else if (k->direction == 1) {
      if (k->key_code == 57) {
        scene_.caps_lock = !scene_.caps_lock;
      } else if (k->key_code == 42) {
        if (!scene_.typed.empty()) scene_.typed.pop_back();
      } else {
        bool shift = std::find(held.begin(), held.end(), 225u) != held.end() ||
                     std::find(held.begin(), held.end(), 229u) != held.end();
        bool command_or_control = std::any_of(held.begin(), held.end(), [](std::uint32_t m) {
          return m == 224 || m == 227 || m == 228 || m == 231;
        });
        bool letter = k->key_code >= 4 && k->key_code <= 29;
        if (char c = typed_character(k->key_code, shift != (letter && scene_.caps_lock)); c && !command_or_control) {
          scene_.typed.push_back(c);
          if (scene_.typed.size() > 64) scene_.typed.erase(0, scene_.typed.size() - 64);
        }
      }
      dirty_ = true;
    }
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
    e["type"] = "scroll";
    e["integers"] = {s->first, s->second};
    e["delta"] = {s->x, s->y, s->z};
  } else if (auto* v = std::get_if<indigo::ServiceRecord>(&message.event)) {
    e["type"] = "service";
    e["service"] = v->service == 1 ? "pointer" : v->service == 2 ? "mouse" : "unknown";
  }
  log_event(e.dump());
  if (home) {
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
  auto code = indigo::get_u32(message.data() + kOrientationCodeOffset);
  if (code < 1 || code > 4) return error::Error("unknown orientation code " + std::to_string(code));
  rotate(static_cast<Orientation>(code), "gsevent");
  return {};
}

void DeviceCore::apply_notification(const std::string& name) {
  Json e{{"seq", ++event_seq_}, {"type", "notification"}, {"name", name}};
  log_event(e.dump());
  for (std::uint32_t code = 1; code <= 4; ++code) {
    if (name == rotation_notification(static_cast<Orientation>(code))) rotate(static_cast<Orientation>(code), "notification");
  }
}

void DeviceCore::set_installed_apps(std::vector<std::string> apps) {
  if (apps == scene_.installed_apps) return;
  scene_.installed_apps = std::move(apps);
  dirty_ = true;
}

void DeviceCore::reload_device_state() {
  std::vector<std::string> names;
  const auto installed = apps::installed_apps(device_dir_);
  for (const auto& app : installed) names.push_back(app.name);
  set_installed_apps(std::move(names));
  const auto state = apps::read_state(device_dir_);
  std::optional<Scene::Foreground> front;
  if (state.foreground.is_object()) {
    Scene::Foreground f;
    f.kind = state.foreground.value("kind", "");
    f.url = state.foreground.value("url", "");
    if (f.kind == "browser") {
      f.title = "Safari";
    } else {
      const std::string id = state.foreground.value("bundleId", "");
      for (const auto& app : installed) {
        if (app.bundle_id != id) continue;
        f.title = app.scene.value("title", app.name);
        const std::string color = app.scene.value("color", "#ffffff");
        if (color.size() == 7 && color[0] == '#') f.color = static_cast<std::uint32_t>(std::strtoul(color.c_str() + 1, nullptr, 16));
      }
    }
    if (!f.title.empty()) front = f;
  }
  if ((state.appearance == "dark") != scene_.dark || state.pasteboard != scene_.pasteboard || front != scene_.foreground) {
    scene_.dark = state.appearance == "dark";
    scene_.pasteboard = state.pasteboard;
    scene_.foreground = front;
    dirty_ = true;
  }
}

std::uint64_t DeviceCore::render_if_dirty() {
  if (!dirty_) return 0;
  auto back = surface_->acquire_back();
  if (!back) return 0;
  const std::uint32_t stride = surface_->stride(), height = surface_->height();
  std::string key = std::to_string(static_cast<int>(scene_.orientation)) + "/" +
                    std::to_string(static_cast<int>(scene_.screen));
  key += "/" + std::to_string(scene_.crown) + "/" + scene_.typed;
  for (const auto& app : scene_.installed_apps) key += "/" + app;
  key += scene_.dark ? "/dark/" : "/light/";
  key += scene_.pasteboard;
  if (scene_.foreground) key += "/" + scene_.foreground->kind + "/" + scene_.foreground->title + "/" + scene_.foreground->url;
  if (key != background_key_ || background_.empty()) {
    background_.assign(std::size_t{stride} * height, 0);
    draw_background(scene_, profile_.device_type_name.empty() ? profile_.name : profile_.device_type_name,
                    profile_.scale, FrameTarget{background_.data(), surface_->width(), height, stride});
    background_key_ = std::move(key);
  }
  std::memcpy(back->pixels, background_.data(), background_.size());
  draw_touch_marks(scene_, profile_.scale, FrameTarget{back->pixels, surface_->width(), height, stride});
  if (stamp_) draw_frame_stamp(*stamp_, FrameTarget{back->pixels, surface_->width(), height, stride});
  dirty_ = false;
  return surface_->publish(*back, indigo::host_time_ns() / 1000);
}

}  // namespace kelmora::platform::devicehost
