/*
 * Both directions of the byte framing, plus the socket and signal setup a host needs at startup.
 * encode builds a whole frame in one buffer for write_all to send, while a Reader gathers whatever
 * chunks the stream delivers and cuts complete packets from the front of its buffer. stop_signals
 * turns stop requests into a descriptor that a poll loop can watch beside its sockets.
 */
#include "platform/devicehost/host_protocol.hpp"

#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/coresim/indigo_message.hpp"
#include "text/json.hpp"

namespace kelmora::platform::devicehost::protocol {

// The length counts the type byte but not itself: a 3-byte payload gives 8 bytes, with 4 in the
// length field and the payload from offset 5.
std::vector<std::uint8_t> encode(std::uint8_t type, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out(5 + payload.size());
  coresim::indigo::put_u32(out.data(), static_cast<std::uint32_t>(payload.size() + 1));
  out[4] = type;
  std::copy(payload.begin(), payload.end(), out.begin() + 5);
  return out;
}

std::vector<std::uint8_t> encode(std::uint8_t type, const std::string& payload) {
  return encode(type, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

// A signalfd reads only blocked signals; left unblocked, their default action would end the
// process before its loop could clean up. Threads created afterwards inherit the mask.
fd::UniqueFd stop_signals() {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGHUP);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  return fd::UniqueFd(signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
}

error::Result<fd::UniqueFd> listen_unix(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL copied below, so Linux's 108-byte array takes
  // paths of up to 107 bytes.
  if (path.size() >= sizeof address.sun_path) return error::Error("device host socket path is too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  fd::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 16) != 0)
    return error::Error("listen on " + path + ": " + std::strerror(errno));
  return listener;
}

void Reader::feed(std::span<const std::uint8_t> bytes) { buffer_.insert(buffer_.end(), bytes.begin(), bytes.end()); }

error::Result<std::optional<Packet>> Reader::next() {
  if (buffer_.size() < 4) return std::optional<Packet>();
  std::uint32_t length = coresim::indigo::get_u32(buffer_.data());
  // Checked before waiting for the body, so a bad prefix is refused at once. Zero would leave no
  // room for the type byte. The bytes stay buffered, so another call fails the same way.
  if (length == 0 || length > kMaxPayload + 1) {
    return error::Error("device host frame of " + std::to_string(length) + " bytes is out of range");
  }
  if (buffer_.size() < 4 + length) return std::optional<Packet>();
  Packet packet;
  packet.type = buffer_[4];
  // With length 4 the payload is bytes 5 to 7; bytes from 8 on belong to the next packet and stay.
  packet.payload.assign(buffer_.begin() + 5, buffer_.begin() + 4 + length);
  buffer_.erase(buffer_.begin(), buffer_.begin() + 4 + length);
  return std::optional<Packet>(std::move(packet));
}

error::Status write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return error::system_error(errno, "write to device host socket");
    }
    // send may take only part of the bytes; the loop continues with the rest.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::string scene_json(const Scene& scene) {
  auto marks = [](const auto& list) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& m : list) out.push_back({{"x", m.x}, {"y", m.y}});
    return out;
  };
  auto names = [](const std::vector<AppIcon>& list) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& app : list) out.push_back(app.name);
    return out;
  };
  nlohmann::json doc{{"orientation", orientation_name(scene.orientation)},
                     {"screen", scene.screen == Screen::Home ? "home" : "appSwitcher"},
                     {"contacts", marks(scene.contacts)},
                     {"recent", marks(scene.recent)},
                     {"homePresses", scene.home_presses},
                     {"crown", scene.crown},
                     {"typed", scene.typed},
                     {"heldModifiers", scene.held_modifiers},
                     {"installedApps", names(scene.installed_apps)},
                     {"runningApps", names(scene.running_apps)},
                     {"appearance", scene.dark ? "dark" : "light"},
                     {"pasteboard", scene.pasteboard}};
  if (scene.foreground) {
    const auto& front = *scene.foreground;
    doc["foreground"] = {{"kind", front.kind}, {"title", front.title}, {"url", front.url}};
    // Readers must treat bundleId and pid as optional: both are left out when the front has no
    // bundle.
    if (!front.bundle_id.empty()) {
      doc["foreground"]["bundleId"] = front.bundle_id;
      doc["foreground"]["pid"] = front.pid;
    }
    if (front.has_screens) doc["foreground"]["screen"] = front.screen;
  } else {
    doc["foreground"] = nullptr;
  }
  return kelmora::json::dump(doc, kelmora::json::InvalidUtf8::replace);
}

}  // namespace kelmora::platform::devicehost::protocol
