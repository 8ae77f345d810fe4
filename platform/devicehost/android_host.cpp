/*
 * Runs one simulated Android emulator: claims an AVD, simulates its device, shares its frames and
 * answers requests on a console port and a Unix socket. AndroidHost::create acquires the resources
 * in an order that keeps two emulators apart, publish writes the records others find it by, and
 * run is a poll loop that fires timers, draws frames and serves clients. Console callbacks and
 * socket packets end in the same State methods, which turn touches and keys into HID messages for
 * the DeviceCore. State is shared without locks, so its methods belong on the thread that calls
 * run.
 */
#include "platform/devicehost/android_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "paths/runtime_sockets.hpp"
#include "platform/coresim/indigo_builders.hpp"
#include "platform/coresim/indigo_message.hpp"
#include "platform/devicehost/android_avd.hpp"
#include "platform/devicehost/android_console.hpp"
#include "platform/devicehost/android_video.hpp"
#include "platform/devicehost/device_apps.hpp"
#include "platform/devicehost/device_core.hpp"
#include "platform/devicehost/host_protocol.hpp"
#include "random/random_bytes.hpp"
#include "text/json.hpp"

namespace kelmora::platform::devicehost::android {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
namespace indigo = coresim::indigo;

// The touch target of the main display in the messages the host builds for itself.
constexpr std::uint32_t kDisplayTarget = 0x32;

// Microseconds of the monotonic clock, which stamp the frames of the shared video; setting the
// wall clock does not move them.
std::uint64_t monotonic_us() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

// Whitespace goes from both ends; text of nothing but whitespace becomes empty.
std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  // With nothing left find_first_not_of returns npos, and the minimum turns that into erasing zero
  // characters.
  text.erase(0, std::min(text.size(), text.find_first_not_of(" \t\r\n")));
  return text;
}

std::string random_text(std::size_t length) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<unsigned char> bytes(length);
  if (!random::random_bytes(bytes).ok()) std::fill(bytes.begin(), bytes.end(), static_cast<unsigned char>(std::rand()));
  std::string out;
  // 256 is a multiple of 64, so the remainder favours no character of the alphabet.
  for (unsigned char b : bytes) out += alphabet[b % 64];
  return out;
}

// The console token: the file's contents, written first when there is none.
std::string console_token() {
  const auto path = console_token_path();
  // O_EXCL lets the open succeed only when this call made the file, so an existing token is not
  // overwritten: the open then fails and the file is read below. Mode 0600 keeps the token to its
  // owner.
  fd::UniqueFd created(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (created) {
    const std::string token = random_text(16);
    [[maybe_unused]] auto n = ::write(created.get(), token.data(), token.size());
    return token;
  }
  return trimmed(read_file(path));
}

// Android rotations (quarter turns) as the scene's orientations.
Orientation orientation_for(std::uint32_t rotation) {
  // The remainder makes any count valid: 5 quarter turns count as 1, LandscapeLeft. rotation_for
  // is the inverse for 0 to 3, so keep the two in step.
  switch (rotation % 4) {
    case 1: return Orientation::LandscapeLeft;
    case 2: return Orientation::PortraitUpsideDown;
    case 3: return Orientation::LandscapeRight;
  }
  return Orientation::Portrait;
}

std::uint32_t rotation_for(Orientation orientation) {
  switch (orientation) {
    case Orientation::LandscapeLeft: return 1;
    case Orientation::PortraitUpsideDown: return 2;
    case Orientation::LandscapeRight: return 3;
    default: return 0;
  }
}

// The keyboard usage an Android key code types, if any; modifiers are separate.
std::optional<std::uint32_t> keyboard_usage(long code) {
  // Runs of codes map by a fixed offset: 29 to 54 become 4 to 29, 8 to 16 become 30 to 38, and 131
  // to 142 become 58 to 69. Code 7 stands apart because its usage, 39, follows that of 16 instead
  // of preceding that of 8.
  if (code >= 29 && code <= 54) return static_cast<std::uint32_t>(code - 25);
  if (code == 7) return 39;
  if (code >= 8 && code <= 16) return static_cast<std::uint32_t>(code + 22);
  if (code >= 131 && code <= 142) return static_cast<std::uint32_t>(code - 73);
  static const std::pair<long, std::uint32_t> table[] = {
      {66, 40}, {111, 41}, {67, 42}, {61, 43}, {62, 44}, {69, 45},  {70, 46},  {71, 47},  {72, 48},  {73, 49},
      {74, 51}, {75, 52},  {68, 53}, {55, 54}, {56, 55}, {76, 56},  {115, 57}, {124, 73}, {122, 74}, {92, 75},
      {112, 76}, {123, 77}, {93, 78}, {22, 79}, {21, 80}, {20, 81}, {19, 82}};
  for (const auto& [android, usage] : table)
    if (android == code) return usage;
  return std::nullopt;
}

// Kept out of keyboard_usage so that a key combination can hold these down while other keys are
// typed. A modifier code sent as a plain key event finds no usage there and does nothing.
std::optional<std::uint32_t> modifier_usage(long code) {
  static const std::pair<long, std::uint32_t> table[] = {{113, 224}, {114, 228}, {59, 225}, {60, 229},
                                                         {57, 226},  {58, 230},  {117, 227}, {118, 231}};
  for (const auto& [android, usage] : table)
    if (android == code) return usage;
  return std::nullopt;
}

// One connection on the host's Unix socket. The reader keeps the bytes of an incomplete packet
// until the next read. Setting closed only marks the client; run removes it at the end of the
// turn, so references and poll indexes stay valid until then.
struct Client {
  fd::UniqueFd socket;
  protocol::Reader reader;
  bool closed = false;
};

}  // namespace

struct AndroidHost::State {
  AndroidHostOptions options;
  Avd avd;
  // Holds the flock on the AVD's emulator.lock; the lock lasts as long as this descriptor is open.
  fd::UniqueFd claim;
  std::string token;
  std::unique_ptr<DeviceCore> core;
  std::unique_ptr<ConsoleServer> console;
  std::unique_ptr<SharedVideoWriter> video;
  SharedVideoOptions video_options;
  // When a delayed shared video is to be created; empty when none is waiting.
  std::optional<Clock::time_point> video_due;
  // Writes the last frame again on ticks that bring no new one.
  bool continuous_video = false;
  fd::UniqueFd listener;
  std::string socket_path;
  fd::UniqueFd signals;
  std::vector<std::unique_ptr<Client>> clients;
  EmulatorRecord record;
  // Boot stages still to come; empty once reached, or from the start when a fault switch rules the
  // stage out.
  std::optional<Clock::time_point> online_at, booted_at;
  // The rotation waiting for its delay and the moment it is due; a later request replaces it.
  std::optional<std::pair<std::uint32_t, Clock::time_point>> pending_rotation;
  bool touching = false;
  // Sequence number of the surface frame last copied into the shared video, by which copy_front
  // recognises a new one.
  std::uint64_t copied_sequence = 0;
  Clock::duration period{};
  Clock::time_point next_tick{};
  std::unique_ptr<FrameStampLog> stamp_log;
  bool stop = false;

  std::uint32_t width() const { return core->profile().width; }
  std::uint32_t height() const { return core->profile().height; }
  // Read from the AVD on each call, so rotation, display and console faults can change while the
  // emulator runs; create reads the video and boot faults just once.
  nlohmann::json faults() const { return read_faults(avd.dir); }
  std::uint32_t rotation() const { return rotation_for(core->scene().orientation); }

  void log(Json event) { core->log(event); }

  void device_log(const std::string& tag, const std::string& message) {
    apps::append_log(device_dir(avd.dir), {"system_server", static_cast<long>(::getpid()), "android", tag, "Info", message});
  }

  //! App processes by pid as last seen (after each request and every second); one that left
  //! them has died. Starts are logged as they start.
  std::map<long, std::string> live_apps;

  // Compares the running apps with the previous snapshot and then replaces it. With pids 100 and
  // 101 known and only 100 still running, 101 is logged as dead; a pid seen for the first time is
  // just remembered.
  void log_ended_apps() {
    std::map<long, std::string> live;
    for (const auto& app : core->running_apps()) live.emplace(app.pid, app.bundle_id);
    for (const auto& [pid, package] : live_apps)
      if (!live.contains(pid))
        device_log("ActivityManager", "Process " + package + " (pid " + std::to_string(pid) + ") has died");
    live_apps = std::move(live);
  }

  // Takes ownership of a message from the indigo builders and frees it with std::free, whether or
  // not it was applied. The length comes from the message's own first 32 bytes. Null is ignored.
  void deliver(void* message) {
    if (message == nullptr) return;
    auto* bytes = static_cast<std::uint8_t*>(message);
    auto size = indigo::message_size({bytes, 32});
    if (size.ok()) (void)core->apply_hid({bytes, *size});
    std::free(message);
  }

  //! A touch at display pixel (x, y) of the natural orientation.
  void touch(double x, double y, bool down) {
    // The builder takes the point in pixels (the pixel's centre), the record holds it normalized.
    const double w = width(), h = height();
    // On a display 1080 wide, x = 1079 becomes 1079.5, while -5 is held at 0 and 2000 at 1080, so
    // a point off the display lands on its edge.
    const indigo::Point point{std::clamp(x + 0.5, 0.0, w), std::clamp(y + 0.5, 0.0, h)};
    deliver(indigo::mouse_event(&point, nullptr, kDisplayTarget, down ? 1 : 2, 0, width(), height()));
    touching = down;
  }

  void key(std::uint32_t usage, std::uint32_t direction) { deliver(indigo::keyboard_arbitrary(usage, direction)); }

  // Navigation codes go straight to the core and return; other codes are typed as a press and a
  // release. A code with no keyboard usage does nothing.
  void key_event(long code) {
    switch (code) {
      case 3: return core->go_home("keyevent");
      case 4: return core->go_back();
      case 187: return core->open_app_switcher("keyevent");
    }
    if (auto usage = keyboard_usage(code)) {
      key(*usage, 1);
      key(*usage, 2);
    }
  }

  // Turns the display now or after the "delayMs" of the rotation fault. The request is logged
  // before the faults are applied, so the log also shows a rotation that "never" suppresses.
  void rotate_to(std::uint32_t rotation, std::string_view source) {
    const auto settings = faults().value("rotation", nlohmann::json::object());
    log({{"type", "rotation"}, {"rotation", rotation}, {"source", source}});
    if (settings.is_object() && settings.value("never", false)) return;
    const long delay = settings.is_object() ? settings.value("delayMs", 0L) : 0L;
    if (delay <= 0) {
      core->set_orientation(orientation_for(rotation), source);
      // A rotation done at once cancels a delayed one, which would otherwise turn the display back
      // later.
      pending_rotation.reset();
    } else {
      // Replaces a rotation still waiting and starts the delay again, so of several quick requests
      // just the last takes effect, in run.
      pending_rotation.emplace(rotation, Clock::now() + std::chrono::milliseconds(delay));
    }
  }

  // Moves the emulator to a boot stage. The record is written before the stage is logged, so
  // whoever waits for the log line finds the write already attempted.
  void set_stage(const std::string& stage) {
    record.stage = stage;
    (void)write_emulator(avd.dir, record);
    log({{"type", "boot"}, {"stage", stage}});
    if (stage == "device") device_log("adbd", "adbd started on port " + std::to_string(record.adb_port));
    if (stage == "booted") device_log("ActivityManager", "Boot completed: sys.boot_completed=1");
  }

  void create_video() {
    // Cleared before the attempt: after a failure a due time left in the past would make run try
    // again on each turn.
    video_due.reset();
    auto created = SharedVideoWriter::create(shared_video_name(options.console_port), video_options);
    if (!created.ok()) {
      log({{"type", "video"}, {"error", created.error().to_string()}});
      return;
    }
    video = std::move(*created);
    copied_sequence = 0;
    log({{"type", "video"}, {"name", video->name()}, {"size", video->size()}});
    copy_front();  // the screen as it is now, before anything changes it
  }

  //! Copies the front frame into the shared video when it is new; whether it was.
  bool copy_front() {
    // The number is read before the frame is locked. Should a newer frame arrive in between, the
    // older number is remembered and the next call copies again, instead of missing a frame.
    const std::uint64_t sequence = core->surface()->sequence();
    if (sequence == copied_sequence) return false;
    auto frame = core->surface()->lock_front();
    if (!frame) return false;
    video->write_frame(frame->pixels(), frame->stride(), monotonic_us());
    copied_sequence = sequence;
    return true;
  }

  // Draws one frame and shares it. The time of the next tick is set first.
  void tick(Clock::time_point now) {
    next_tick += period;
    // Adding the period keeps ticks on a steady grid, but a late loop drops the missed ones
    // instead of catching up in a burst. With a period of 16 ms and a tick planned for 100,
    // running at 103 plans 116; running at 150 plans 166.
    if (next_tick <= now) next_tick = now + period;
    if (stamp_log) stamp_log->next(*core);
    core->render_if_dirty();
    if (!video) return;
    if (copy_front()) {
      // Reported only when a new frame was copied, not when the old one is repeated.
      if (stamp_log) stamp_log->published();
    } else if (continuous_video) {
      video->repeat_frame(monotonic_us());
    }
  }

  Json android_request(const nlohmann::json& request);
  void handle(Client& client, const protocol::Packet& packet);
  void read_client(Client& client);
};

// Carries out one JSON request and returns its reply: the display's description for "display", an
// error for an unknown op, otherwise {"ok": true}. That answer means the request was accepted, not
// that it had an effect: a key code without a usage or a suppressed rotation gets it too.
Json AndroidHost::State::android_request(const nlohmann::json& request) {
  const std::string op = request.value("op", "");
  // A missing or non-numeric member counts as 0.
  auto number = [&](const char* key) { return request.contains(key) && request[key].is_number() ? request[key].get<double>() : 0.0; };
  // Entries that are not integers are dropped, and a missing list is an empty one.
  auto codes = [&] {
    std::vector<long> out;
    if (request.contains("codes") && request["codes"].is_array())
      for (const auto& code : request["codes"])
        if (code.is_number_integer()) out.push_back(code.get<long>());
    return out;
  };
  if (op == "touch") {
    log({{"type", "touch"}, {"x", number("x")}, {"y", number("y")}, {"down", request.value("down", false)}});
    touch(number("x"), number("y"), request.value("down", false));
  } else if (op == "tap") {
    log({{"type", "tap"}, {"x", number("x")}, {"y", number("y")}});
    touch(number("x"), number("y"), true);
    touch(number("x"), number("y"), false);
  } else if (op == "swipe") {
    const double x1 = number("x1"), y1 = number("y1"), x2 = number("x2"), y2 = number("y2");
    log({{"type", "swipe"}, {"x1", x1}, {"y1", y1}, {"x2", x2}, {"y2", y2}, {"durationMs", number("durationMs")}});
    constexpr int kSteps = 8;
    // Nine touches with the finger down, both ends included: from x 100 to 500 they fall at 100,
    // 150 and so on to 500. They are sent without pauses; durationMs is only logged.
    for (int i = 0; i <= kSteps; ++i) touch(x1 + (x2 - x1) * i / kSteps, y1 + (y2 - y1) * i / kSteps, true);
    touch(x2, y2, false);
  } else if (op == "keyevent") {
    for (long code : codes()) {
      log({{"type", "keyevent"}, {"code", code}, {"longpress", request.value("longpress", false)}});
      key_event(code);
    }
  } else if (op == "keycombination") {
    const auto list = codes();
    log({{"type", "keycombination"}, {"codes", list}});
    // Modifiers stay down from their place in the list until its end, so they affect just the keys
    // after them. Codes 113, 29 give usage 224 down, 4 down and up, then 224 up.
    std::vector<std::uint32_t> held;
    for (long code : list) {
      if (auto usage = modifier_usage(code)) {
        key(*usage, 1);
        held.push_back(*usage);
      } else {
        key_event(code);
      }
    }
    // Released in the reverse order of pressing.
    for (auto it = held.rbegin(); it != held.rend(); ++it) key(*it, 2);
  } else if (op == "text") {
    core->type_text(request.value("text", ""));
  } else if (op == "rotation") {
    rotate_to(static_cast<std::uint32_t>(number("rotation")) % 4, "window");
  } else if (op == "display") {
    const auto display = faults().value("display", nlohmann::json::object());
    const auto profile = find_profile(avd.value("hw.device.name"));
    // Width and height are those of the natural orientation, whatever the rotation. The refresh
    // rate is derived from the tick period, so it shows the rate after clamping.
    return {{"width", width()},
            {"height", height()},
            {"rotation", rotation()},
            {"density", avd.number("hw.lcd.density", 160)},
            {"refreshRate", 1.0 / std::chrono::duration<double>(period).count()},
            {"cornerRadius", profile ? profile->corner_radius : 0.0},
            {"report", display.is_object() ? display.value("report", "override") : "override"}};
  } else if (op == "log") {
    if (request.contains("event") && request["event"].is_object()) log(request["event"]);
  } else {
    return {{"error", "unknown request " + op}};
  }
  return {{"ok", true}};
}

// Answers each packet with exactly one reply, whose type is the request's with the reply bit set.
// An empty reply to Hid means the message was applied; otherwise it holds the error text.
void AndroidHost::State::handle(Client& client, const protocol::Packet& packet) {
  using protocol::Type;
  std::string reply;
  const std::string_view payload(reinterpret_cast<const char*>(packet.payload.data()), packet.payload.size());
  switch (static_cast<Type>(packet.type)) {
    case Type::Hid: {
      auto applied = core->apply_hid(packet.payload);
      if (!applied.ok()) reply = applied.error().message();
      break;
    }
    // The loop in run checks the flag at the start of its next turn, so the reply below still goes
    // out.
    case Type::Shutdown: stop = true; break;
    case Type::Hello:
      reply = kelmora::json::dump(nlohmann::json{{"udid", avd.name},
                                                 {"serial", record.serial()},
                                                 {"surface", core->surface()->name()},
                                                 {"width", width()},
                                                 {"height", height()}});
      break;
    case Type::Scene: reply = protocol::scene_json(core->scene()); break;
    case Type::Reload:
      core->reload_device_state();
      log({{"type", "reload"}});
      break;
    case Type::Accessibility: reply = core->accessibility(payload); break;
    case Type::Android: {
      const auto request = kelmora::json::parse_nlohmann(payload, false);
      reply = kelmora::json::dump(request.is_object() ? android_request(request) : Json{{"error", "not a JSON object"}},
                                  kelmora::json::InvalidUtf8::replace);
      break;
    }
    default: reply = "unknown request " + std::to_string(packet.type); break;
  }
  log_ended_apps();  // a request may have started or stopped one
  // A client that cannot be written to is only marked here, since read_client and run still refer
  // to it.
  if (!protocol::write_all(client.socket.get(), protocol::encode(packet.type | protocol::kReplyBit, reply)).ok())
    client.closed = true;
}

void AndroidHost::State::read_client(Client& client) {
  std::uint8_t buffer[65536];
  ssize_t n = ::recv(client.socket.get(), buffer, sizeof buffer, 0);
  // An interrupted read keeps the connection; poll reports the socket again if data is waiting.
  if (n < 0 && errno == EINTR) return;
  if (n <= 0) {
    client.closed = true;
    return;
  }
  client.reader.feed({buffer, static_cast<std::size_t>(n)});
  // One read can bring several packets or part of one, so packets are taken until the reader has
  // no complete one. A malformed packet ends the connection, because the start of the next can no
  // longer be told.
  while (!client.closed) {
    auto packet = client.reader.next();
    if (!packet.ok()) {
      client.closed = true;
      break;
    }
    if (!*packet) break;
    handle(client, **packet);
  }
}

namespace {

// Boots the user data: a missing or wiped stamp (userdata-qemu.img) starts the device's data
// afresh, a missing sdcard.img its shared storage.
error::Status prepare_user_data(const fs::path& avd_dir, bool wipe) {
  const fs::path stamp = avd_dir / "userdata-qemu.img", data = device_dir(avd_dir) / "data";
  std::error_code ec;
  std::string id = trimmed(read_file(stamp));
  // The same id is kept beside the AVD and inside the data folder, and both must agree. Losing
  // either copy, or replacing one without the other, therefore starts the data afresh.
  if (wipe || id.empty() || trimmed(read_file(data / ".userdata")) != id) {
    fs::remove_all(data, ec);
    id = "KelMora simulated user data " + random_text(12);
    fs::create_directories(data, ec);
    if (ec) return error::system_error(ec.value(), "create " + data.string());
    std::ofstream(data / ".userdata") << id << "\n";
    std::ofstream(stamp) << id << "\n";
    std::ofstream(avd_dir / "cache.img") << "KelMora simulated cache\n";
    if (!fs::exists(stamp, ec)) return error::Error("Unable to write " + stamp.string());
  }
  // Shared storage has its own marker, so data that starts afresh because of a missing stamp
  // leaves the sdcard alone; only a wipe resets both.
  if (wipe || !fs::exists(avd_dir / "sdcard.img", ec)) {
    fs::remove_all(device_dir(avd_dir) / "sdcard", ec);
    std::ofstream(avd_dir / "sdcard.img") << "KelMora simulated sdcard\n";
  }
  fs::create_directories(device_dir(avd_dir) / "sdcard", ec);
  fs::create_directories(device_dir(avd_dir) / "tmp", ec);
  return {};
}

}  // namespace

// Builds the host up to the point where run can start. An error returned on the way destroys the
// State and with it the descriptors taken so far.
error::Result<std::unique_ptr<AndroidHost>> AndroidHost::create(const AndroidHostOptions& options) {
  auto state = std::make_unique<State>();
  state->options = options;
  auto avd = read_avd_dir(options.avd_dir);
  if (!avd.ok()) return error::Error("Unknown AVD directory " + options.avd_dir.string());
  state->avd = std::move(*avd);
  const Avd& a = state->avd;

  // The lock comes before the user data is touched, since a wipe would delete files a running
  // emulator uses. LOCK_NB fails at once instead of waiting. The kernel drops the lock when its
  // holder exits, so a lock file left behind does not block the next start.
  state->claim.reset(::open((a.dir / "emulator.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!state->claim || ::flock(state->claim.get(), LOCK_EX | LOCK_NB) != 0)
    return error::Error("Running multiple emulators with the same AVD is not supported: " + a.name +
                        " is already running.");
  KELMORA_TRY(prepare_user_data(a.dir, options.wipe_data));
  state->token = console_token();

  // The scale is the density over 160: 420 gives 2.625.
  devicehost::DeviceProfile profile{a.name, a.name, a.value("hw.device.name"), "Android", a.number("hw.lcd.width", 1080),
                        a.number("hw.lcd.height", 2400), a.number("hw.lcd.density", 420) / 160.0};
  if (auto known = find_profile(profile.device_type_name)) profile.device_type_name = known->name;
  // Refuses an empty display and sides above 8192 before a surface is made for them.
  if (profile.width == 0 || profile.height == 0 || profile.width > 8192 || profile.height > 8192)
    return error::Error("The display of " + a.name + " is not usable.");
  // The console port first: an emulator that cannot have it touches none of the names (surface,
  // shared video, socket) of the emulator that holds it.
  State* s = state.get();
  // The callbacks keep a plain pointer to the State. It stays valid because the State lives on the
  // heap and keeps its address when its owner moves into the AndroidHost. Several of them use the
  // core, which is created further down, so they must not run before create has finished.
  ConsoleDevice console{
      .avd_name = a.name,
      .faults = [s] { return console_faults(s->faults()); },
      .token_path = console_token_path().string(),
      .token = [s] { return s->token; },
      .mouse =
          [s](long x, long y, long buttons) {
            s->log({{"type", "mouse"}, {"x", x}, {"y", y}, {"buttons", buttons}});
            s->touch(static_cast<double>(x), static_cast<double>(y), buttons != 0);
          },
      .type_text = [s](const std::string& text) { s->core->type_text(text); },
      .rotate = [s] { s->rotate_to((s->rotation() + 1) % 4, "console"); },
      .kill = [s] { s->stop = true; },
      .log = [s](Json event) { s->log(std::move(event)); },
  };
  auto server = ConsoleServer::create(options.console_port, std::move(console));
  if (!server.ok()) return std::move(server).error();
  state->console = std::move(*server);

  // The name depends on the port alone, so a surface left by an earlier emulator on it is unlinked
  // before a new one is made.
  const std::string surface = "/kelmora-android-" + std::to_string(options.console_port);
  ::shm_unlink(surface.c_str());
  auto core = DeviceCore::create(std::move(profile), device_dir(a.dir), surface);
  if (!core.ok()) return std::move(core).error();
  state->core = std::move(*core);
  state->core->set_system_apps(apps::bundles_in(system_apps_dir()));

  state->signals = protocol::stop_signals();

  // In the short runtime folder, named by the console port this emulator now holds; host.json
  // records it.
  const auto socket_file =
      paths::runtime_socket_path("android/emulator-" + std::to_string(options.console_port) + ".sock");
  KELMORA_TRY(paths::prepare_runtime_socket(socket_file));
  state->socket_path = socket_file.string();
  auto listener = protocol::listen_unix(state->socket_path);
  if (!listener.ok()) return std::move(listener).error();
  state->listener = std::move(*listener);

  const nlohmann::json faults = state->faults();
  // A refresh rate in the options wins over the AVD's own. Clamping to 1 to 240 also keeps the
  // division below away from zero; 60 gives a period of about 16.7 ms.
  double rate = options.refresh_rate > 0 ? options.refresh_rate : a.number("hw.lcd.vsync", 60);
  rate = std::clamp(rate, 1.0, 240.0);
  state->period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  if (options.share_video) {
    const auto video = faults.value("video", nlohmann::json::object());
    auto& v = state->video_options;
    v.width = state->width();
    v.height = state->height();
    // The fault switches below override single fields of the video, and only those present in
    // faults.json.
    v.writer_field = static_cast<std::uint32_t>(std::lround(rate));
    if (video.is_object()) {
      if (video.contains("writerField")) v.writer_field = video.value("writerField", 0u);
      if (video.contains("width")) v.header_width = video.value("width", 0u);
      if (video.contains("height")) v.header_height = video.value("height", 0u);
      if (video.contains("objectSize")) v.object_size = video.value("objectSize", std::size_t{0});
      state->continuous_video = video.value("continuous", false);
      if (const long delay = video.value("delayMs", 0L); delay > 0)
        state->video_due = Clock::now() + std::chrono::milliseconds(delay);
    }
    // With a delay set, run creates the video once it is due.
    if (!state->video_due) state->create_video();
  }
  if (!options.frame_stamps.empty()) {
    auto stamps = FrameStampLog::open(options.frame_stamps);
    if (!stamps.ok()) return std::move(stamps).error();
    state->stamp_log = std::move(*stamps);
    // A frame stamp log needs a steady stream, so frames are repeated even without the
    // "continuous" switch.
    state->continuous_video = true;
  }

  const auto boot = faults.value("boot", nlohmann::json::object());
  const auto now = Clock::now();
  const long online_ms = boot.is_object() ? boot.value("onlineMs", 200L) : 200L;
  // Booted never comes before online: onlineMs 1500 with bootedMs 1000 puts both at 1500. An
  // emulator that never gets online does not boot either, as the nesting below ensures.
  const long booted_ms = std::max(online_ms, boot.is_object() ? boot.value("bootedMs", 1000L) : 1000L);
  if (!(boot.is_object() && boot.value("neverOnline", false))) {
    state->online_at = now + std::chrono::milliseconds(online_ms);
    if (!boot.value("neverBooted", false)) state->booted_at = now + std::chrono::milliseconds(booted_ms);
  }
  state->record = {static_cast<long>(::getpid()), a.name, options.console_port, options.adb_port, options.gpu, "offline"};
  state->next_tick = now;
  return std::unique_ptr<AndroidHost>(new AndroidHost(std::move(state)));
}

AndroidHost::AndroidHost(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Removes what others find the emulator by. The claim is a member of the State and is released
// after this body, so a new emulator on the same AVD cannot have its fresh records deleted here.
AndroidHost::~AndroidHost() {
  State& s = *state_;
  s.video.reset();
  s.console.reset();
  s.clients.clear();
  s.listener.reset();
  ::unlink(s.socket_path.c_str());
  remove_emulator(s.avd.dir);
  std::error_code ec;
  fs::remove(device_dir(s.avd.dir) / "host.json", ec);
}

// Call it after create, which fills in the record. host.json is written first and the emulator
// record last, so whoever discovers the record can already look up the socket and surface.
error::Status AndroidHost::publish() {
  State& s = *state_;
  nlohmann::json host{{"pid", static_cast<long>(::getpid())}, {"socket", s.socket_path}, {"surface", s.core->surface()->name()}};
  std::ofstream(device_dir(s.avd.dir) / "host.json") << kelmora::json::dump(host) << "\n";
  s.log({{"type", "boot"},
         {"stage", "started"},
         {"consolePort", s.record.console_port},
         {"adbPort", s.record.adb_port},
         {"gpu", s.record.gpu},
         {"shareVideo", s.options.share_video}});
  s.device_log("Zygote", "Booting " + s.avd.name);
  return write_emulator(s.avd.dir, s.record);
}

// Loops until a shutdown request, the console's kill, a stop signal or the loss of the AVD. Each
// turn fires what is due, sleeps in poll until the next deadline or input, then serves the
// sockets.
error::Status AndroidHost::run() {
  State& s = *state_;
  auto next_idle = Clock::now() + std::chrono::seconds(1);
  while (!s.stop) {
    auto now = Clock::now();
    // Timers: boot stages, a late shared video, a late rotation, the console's delayed writes.
    if (s.online_at && *s.online_at <= now) {
      s.online_at.reset();
      s.set_stage("device");
    }
    // Waits until the device stage has been set. When both are due in the same turn, the check
    // above runs first and the order holds.
    if (s.booted_at && *s.booted_at <= now && !s.online_at) {
      s.booted_at.reset();
      s.set_stage("booted");
    }
    if (s.video_due && *s.video_due <= now) s.create_video();
    if (s.pending_rotation && s.pending_rotation->second <= now) {
      s.core->set_orientation(orientation_for(s.pending_rotation->first), "window");
      s.pending_rotation.reset();
    }
    s.console->on_time(now);
    const bool refresh = s.core->dirty() || s.stamp_log || (s.video && s.continuous_video);
    if (refresh && s.next_tick <= now) s.tick(now);
    if (next_idle <= now) {
      // A deleted AVD (a test's temporary home) ends its emulator.
      std::error_code ec;
      if (!fs::exists(s.avd.dir / "config.ini", ec)) break;
      s.core->refresh_processes();
      s.log_ended_apps();
      next_idle = now + std::chrono::seconds(1);
    }

    // The earliest deadline ends the sleep. The idle check is the starting value, so poll waits
    // about a second at most.
    auto due = next_idle;
    for (const auto& at : {s.online_at, s.booted_at, s.video_due, s.console->next_due()})
      if (at && *at < due) due = *at;
    if (s.pending_rotation && s.pending_rotation->second < due) due = s.pending_rotation->second;
    // Asked again instead of reusing refresh, because the tick or the idle check may have changed
    // the answer.
    if ((s.core->dirty() || s.stamp_log || (s.video && s.continuous_video)) && s.next_tick < due)
      due = s.next_tick;
    // Rounded up: with 0.4 ms left, rounding down would give 0 and the loop would spin until the
    // deadline. A deadline already past gives 0, which polls without waiting.
    const int timeout = static_cast<int>(
        std::max<long>(0, std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count()));

    // The positions matter below: the listener is 0, the stop signals are 1, clients start at 2
    // and the console's entries follow from console_from.
    std::vector<pollfd> fds{{s.listener.get(), POLLIN, 0}, {s.signals.get(), POLLIN, 0}};
    for (auto& client : s.clients) fds.push_back({client->socket.get(), POLLIN, 0});
    const std::size_t console_from = fds.size();
    s.console->collect(fds);
    int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0) {
      // Starting the turn over works out the timers and the timeout afresh.
      if (errno == EINTR) continue;
      return error::system_error(errno, "poll the emulator's sockets");
    }
    if (fds[1].revents & POLLIN) break;
    for (std::size_t i = 2; i < console_from; ++i) {
      // Entry i belongs to client i - 2, so the list of clients must not change between building
      // fds and the end of this loop. New ones are accepted and closed ones erased only
      // afterwards.
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) s.read_client(*s.clients[i - 2]);
    }
    s.console->dispatch(fds);
    if (fds[0].revents & POLLIN) {
      // One connection is accepted per turn; others waiting keep the listener readable, so the
      // next poll returns at once.
      fd::UniqueFd accepted(::accept4(s.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (accepted) {
        auto client = std::make_unique<Client>();
        client->socket = std::move(accepted);
        s.clients.push_back(std::move(client));
      }
    }
    std::erase_if(s.clients, [](const auto& c) { return c->closed; });
  }
  s.log({{"type", "boot"}, {"stage", "shutdown"}});
  return {};
}

}  // namespace kelmora::platform::devicehost::android
