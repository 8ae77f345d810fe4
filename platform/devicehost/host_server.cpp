/*
 * Runs one device's host on a single-threaded poll loop. create claims the device and binds its
 * socket, publish announces it, and run then alternates between drawing due frames and serving
 * clients until something stops it. Requests change the device core, which becomes dirty; the loop
 * turns that into a paced render and a FRAME event for each subscriber. Clients that fail are only
 * marked closed and are dropped at the end of a turn, so the poll slots and the client list stay
 * aligned.
 */
#include "platform/devicehost/host_server.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "paths/runtime_sockets.hpp"
#include "platform/coresim/indigo_message.hpp"
#include "platform/devicehost/inspectables.hpp"
#include "platform/webinspector/socket_path.hpp"
#include "text/json.hpp"

namespace kelmora::platform::devicehost {

// Held by unique_ptr, so a Client reference stays valid when the list grows. The reader is kept
// per connection because a packet may arrive over several turns.
struct HostServer::Client {
  fd::UniqueFd socket;
  protocol::Reader reader;
  bool subscribed = false;
  bool closed = false;
};


// The Booted check has to come first: the steps after it remove and recreate the surface and
// socket under this device's names, which would pull them from under a running host.
error::Result<std::unique_ptr<HostServer>> HostServer::create(const HostOptions& options) {
  coresim::DeviceSet set(options.device_set);
  auto catalog = coresim::load_device_catalog();
  if (!catalog.ok()) return std::move(catalog).error();
  auto record = set.find(options.udid, *catalog);
  if (!record.ok()) return std::move(record).error();
  if (record->state == coresim::DeviceState::Booted) {
    return error::Error("Unable to boot device in current state: Booted");
  }
  if (record->width == 0 || record->height == 0) {
    return error::Error("The device type " + record->device_type_identifier + " of " + options.udid + " is unknown.");
  }
  DeviceProfile profile{record->udid, record->name, record->device_type_name, record->family,
                        record->width, record->height, record->scale};
  std::string surface = "/kelmora-device-" + record->udid;
  // The device is not booted, so a surface under its name is what a crashed host left.
  ::shm_unlink(surface.c_str());
  auto core = DeviceCore::create(std::move(profile), set.device_dir(options.udid), surface);
  if (!core.ok()) return std::move(core).error();

  // Blocked before the inspector daemon is created, so that threads started from here on inherit
  // the mask and leave the stop signals to the signalfd.
  fd::UniqueFd signals = protocol::stop_signals();

  // The socket lives in the short runtime folder (however deep the device set is), under
  // Devices/<UDID>/ as a simulator's sockets do (the service's lsof road looks for that);
  // host.json records where.
  const auto socket_file = paths::runtime_socket_path(std::filesystem::path("Devices") / record->udid / "host.sock");
  KELMORA_TRY(paths::prepare_runtime_socket(socket_file));
  std::string socket_path = socket_file.string();
  auto listener = protocol::listen_unix(socket_path);
  if (!listener.ok()) return std::move(listener).error();
  auto inspector = webinspector::InspectorDaemon::create(
      {webinspector::inspector_socket_path(record->udid), set.device_dir(options.udid), record->name});
  if (!inspector.ok()) return std::move(inspector).error().context("start the device's web inspector");
  auto server = std::unique_ptr<HostServer>(new HostServer(options, std::move(set), std::move(*core),
                                                           std::move(*listener), std::move(signals),
                                                           std::move(socket_path), std::move(*inspector)));
  if (!options.frame_stamps.empty()) {
    // If the log does not open, the server built above is destroyed on return, and its destructor
    // removes the socket file again.
    auto stamps = FrameStampLog::open(options.frame_stamps);
    if (!stamps.ok()) return std::move(stamps).error();
    server->stamp_log_ = std::move(*stamps);
  }
  return server;
}

HostServer::HostServer(HostOptions options, coresim::DeviceSet set, std::unique_ptr<DeviceCore> core,
                       fd::UniqueFd listener, fd::UniqueFd signals, std::string socket_path,
                       std::unique_ptr<webinspector::InspectorDaemon> inspector)
    : options_(std::move(options)),
      set_(std::move(set)),
      core_(std::move(core)),
      listener_(std::move(listener)),
      signals_(std::move(signals)),
      socket_path_(std::move(socket_path)),
      inspector_(std::move(inspector)) {}

// The inspector goes first, while the core still exists. The rmdir at the end succeeds only if the
// folder is empty, so other files in it are kept.
HostServer::~HostServer() {
  inspector_.reset();
  clients_.clear();
  listener_.reset();
  signals_.reset();
  ::unlink(socket_path_.c_str());
  ::rmdir(std::filesystem::path(socket_path_).parent_path().c_str());  // the device's own folder
}

// Booted is written last, so whoever sees that state can already find the host record. The socket
// has been listening since create; clients that connect before run wait in its backlog.
error::Status HostServer::publish() {
  publish_inspectables();
  inspector_->start();
  KELMORA_TRY(set_.write_host(options_.udid, {static_cast<long>(getpid()), socket_path_, core_->surface()->name(),
                                              inspector_->socket_path().string()}));
  return set_.set_state(options_.udid, coresim::DeviceState::Booted);
}

void HostServer::publish_inspectables() { inspector_->update(inspectable_applications(*core_, ::getpid())); }

// The time is taken even if nothing gets drawn, so failed attempts are paced like successful ones.
// Sequence 0 means no new frame was published, and subscribers hear nothing.
void HostServer::render_now() {
  last_render_ = std::chrono::steady_clock::now();
  std::uint64_t sequence = core_->render_if_dirty();
  if (sequence == 0) return;
  if (stamp_log_) stamp_log_->published();
  std::uint8_t payload[8];
  coresim::indigo::put_u64(payload, sequence);
  auto frame = protocol::encode(static_cast<std::uint8_t>(protocol::Type::Frame), payload);
  for (auto& client : clients_) {
    if (client->subscribed && !client->closed && !protocol::write_all(client->socket.get(), frame).ok()) client->closed = true;
  }
}

// Sends one reply per packet, in order of arrival. For HID and ORIENTATION an empty reply means
// success and any text is the error.
void HostServer::handle(Client& client, const protocol::Packet& packet, bool& stop) {
  using protocol::Type;
  std::string reply;
  switch (static_cast<Type>(packet.type)) {
    case Type::Hid: {
      auto applied = core_->apply_hid(packet.payload);
      if (!applied.ok()) reply = applied.error().message();
      break;
    }
    case Type::Orientation: {
      auto applied = core_->apply_orientation_message(packet.payload);
      if (!applied.ok()) reply = applied.error().message();
      break;
    }
    case Type::Notify:
      core_->apply_notification(std::string(packet.payload.begin(), packet.payload.end()));
      break;
    // The first FRAME follows this request's reply, since events are sent from the same thread
    // after handle returns.
    case Type::Subscribe: client.subscribed = true; break;
    // Only a flag: the reply still goes out and the current turn is finished before run leaves its
    // loop.
    case Type::Shutdown: stop = true; break;
    case Type::Hello:
      reply = kelmora::json::dump(nlohmann::json{{"udid", options_.udid},
                                                 {"surface", core_->surface()->name()},
                                                 {"width", core_->surface()->width()},
                                                 {"height", core_->surface()->height()}});
      break;
    case Type::Scene: reply = protocol::scene_json(core_->scene()); break;
    case Type::Reload: core_->reload_device_state(); break;
    case Type::Accessibility:
      reply = core_->accessibility(std::string_view(reinterpret_cast<const char*>(packet.payload.data()), packet.payload.size()));
      break;
    // ANDROID has no case here, so it gets "unknown request 10".
    default: reply = "unknown request " + std::to_string(packet.type); break;
  }
  // Before the reply: whoever waited for it finds the inspector daemon up to date.
  publish_inspectables();
  // The reply type is the request type with the top bit set: SCENE, 7, is answered as 0x87.
  if (!protocol::write_all(client.socket.get(), protocol::encode(packet.type | protocol::kReplyBit, reply)).ok()) {
    client.closed = true;
  }
}

error::Status HostServer::run() {
  // At 60 frames per second this is about 16.7 ms. A zero or negative rate falls back to 60, which
  // also avoids dividing by zero.
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1.0 / (options_.refresh_rate > 0 ? options_.refresh_rate : 60)));
  bool stop = false;
  const auto plist = set_.device_dir(options_.udid) / "device.plist";
  while (!stop) {
    // A device whose directory was deleted (a test's temporary set) ends its host.
    std::error_code ec;
    if (!std::filesystem::exists(plist, ec)) break;
    // The longest wait in normal mode, so the device directory is checked about once a second even
    // when nothing happens. The cases below replace or shorten it.
    int timeout = 1000;
    // An app in front that shows its camera: its picture is looked at every 50 ms.
    if (core_->poll_camera_view()) timeout = 50;
    if (stamp_log_) {
      // A new stamped frame every period, on a fixed grid.
      auto now = std::chrono::steady_clock::now();
      // next_stamp_ starts at the clock's epoch, so the first turn draws at once and starts the
      // grid there.
      if (now >= next_stamp_) {
        stamp_log_->next(*core_);
        render_now();
        next_stamp_ += period;
        // Missed slots are skipped, not drawn in a burst. With a 16 ms period and a slot due at
        // 100, a turn at 103 keeps the grid at 116, but one at 120 restarts it at 136.
        if (next_stamp_ <= now) next_stamp_ = now + period;
      }
      timeout = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(next_stamp_ - std::chrono::steady_clock::now()).count());
      // Drawing may have run past the next slot, and poll takes a negative timeout as waiting
      // forever.
      timeout = std::max(timeout, 0);
    } else if (core_->dirty()) {
      auto due = last_render_ + period;
      auto now = std::chrono::steady_clock::now();
      if (due <= now) {
        render_now();
        // Every buffer pinned by readers: try again a frame later.
        if (core_->dirty()) timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(period).count());
      } else {
        // Rounded up so that poll does not wake just before the frame is due and spin. Last drawn
        // at 100 with a 16.7 ms period, a change at 105 waits 12 ms.
        timeout = std::min(timeout, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count()));
      }
    }
    if (auto redraw = core_->next_redraw(); redraw && !stamp_log_ && !core_->dirty()) {
      // A touch ring's time runs out: the frame without it is due then.
      timeout = static_cast<int>(std::clamp<long>(
          std::chrono::ceil<std::chrono::milliseconds>(*redraw - std::chrono::steady_clock::now()).count(), 0, timeout));
    }
    // Rebuilt each turn because clients come and go. Slot 0 is the listener, slot 1 the signals,
    // and client k sits in slot k + 2.
    std::vector<pollfd> fds{{listener_.get(), POLLIN, 0}, {signals_.get(), POLLIN, 0}};
    for (auto& client : clients_) fds.push_back({client->socket.get(), POLLIN, 0});
    int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return error::system_error(errno, "poll device host sockets");
    }
    if (fds[1].revents & POLLIN) break;
    // Idle: reap the apps this device started and notice the ones that ended.
    if (ready == 0) {
      core_->refresh_processes();
      publish_inspectables();
    }
    if (fds[0].revents & POLLIN) {
      // Accepted sockets do not inherit the listener's non-blocking mode on Linux; write_all
      // relies on them being blocking. The new client has no slot in fds yet and is first polled
      // next turn.
      fd::UniqueFd accepted(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (accepted) {
        auto client = std::make_unique<Client>();
        client->socket = std::move(accepted);
        clients_.push_back(std::move(client));
      }
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      Client& client = *clients_[i - 2];
      // poll reports POLLHUP and POLLERR unasked; the recv below then returns the end of stream or
      // the error that closes the client.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      std::uint8_t buffer[65536];
      ssize_t n = ::recv(client.socket.get(), buffer, sizeof buffer, 0);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        client.closed = true;
        continue;
      }
      client.reader.feed({buffer, static_cast<std::size_t>(n)});
      // Drain every complete packet now: poll does not report bytes that already sit in the
      // reader, so a leftover request would wait until the client sent more.
      for (;;) {
        auto packet = client.reader.next();
        if (!packet.ok()) {
          // After a bad length the start of the next packet is unknown, so the connection cannot
          // go on.
          client.closed = true;
          break;
        }
        if (!*packet) break;
        handle(client, **packet, stop);
      }
    }
    // Erased only after the slots have been walked, since removing a client earlier would shift
    // the i - 2 mapping. Destroying the Client closes its socket.
    std::erase_if(clients_, [](const auto& c) { return c->closed; });
  }
  // Undoes publish in reverse: first the host record, then the state. If the device itself was
  // deleted there is no state left to write, and that counts as a normal end.
  set_.remove_host(options_.udid);
  std::error_code ec;
  if (!std::filesystem::exists(plist, ec)) return {};
  return set_.set_state(options_.udid, coresim::DeviceState::Shutdown);
}

}  // namespace kelmora::platform::devicehost
