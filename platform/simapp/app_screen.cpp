/*
 * Produces the application node for what the app shows. current_screen asks the device host over
 * its Unix socket and, when that gives no usable tree, builds the starting screen from the scene
 * instead. ask_host turns each failure, from a refused connection to a malformed reply, into an
 * empty result, so its caller needs just one fallback.
 */
#include "platform/simapp/app_screen.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "fd/unique_fd.hpp"
#include "platform/coresim/device_set.hpp"
#include "platform/devicehost/host_protocol.hpp"
#include "platform/devicehost/scene_model.hpp"
#include "text/json.hpp"

namespace kelmora::platform::simapp {
namespace {

namespace protocol = devicehost::protocol;
using Json = nlohmann::json;

//! One accessibility request to the host at `socket_path`: its reply, none when the host does
//! not answer within two seconds.
std::optional<Json> ask_host(const std::string& socket_path, const Json& request) {
  fd::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::nullopt;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating zero. A longer path is refused, because a shortened
  // one would name a different socket.
  if (socket_path.size() >= sizeof address.sun_path) return std::nullopt;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  // The limit applies to each blocking socket call; a read that runs out of time returns -1 and
  // ends in an empty result below.
  timeval limit{2, 0};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
  const auto type = static_cast<std::uint8_t>(protocol::Type::Accessibility);
  if (!protocol::write_all(socket.get(), protocol::encode(type, kelmora::json::dump(request))).ok()) return std::nullopt;
  protocol::Reader reader;
  std::uint8_t buffer[16384];
  for (;;) {
    // A stream can deliver a packet in pieces, so the reader is asked first and the socket is read
    // only while the packet is incomplete.
    auto packet = reader.next();
    if (!packet.ok()) return std::nullopt;
    if (*packet) {
      if ((*packet)->type != (type | protocol::kReplyBit)) return std::nullopt;
      auto reply = kelmora::json::parse_nlohmann((*packet)->payload, false);
      if (!reply.is_object()) return std::nullopt;
      return reply;
    }
    const ssize_t n = ::read(socket.get(), buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    reader.feed({buffer, static_cast<std::size_t>(n)});
  }
}

}  // namespace

Json initial_screen(const std::string& name, const Json& scene) {
  const auto screens = devicehost::parse_screens(scene);
  // Points into `screens`, which must outlive it. An `initialScreen` that matches no id leaves the
  // first screen chosen.
  const devicehost::UiScreen* start = screens.empty() ? nullptr : &screens.front();
  if (auto initial = scene.find("initialScreen"); initial != scene.end() && initial->is_string()) {
    for (const auto& screen : screens)
      if (screen.id == initial->get<std::string>()) start = &screen;
  }
  std::vector<devicehost::Element> elements;
  if (start) elements = start->elements;
  // Without the host, the screen is as large as what it holds.
  devicehost::Rect bounds;
  // The far edges decide the size: elements at x 20 with width 100 and at x 0 with width 110 give
  // a width of 120.
  for (const auto& element : elements) {
    bounds.width = std::max(bounds.width, element.frame.x + element.frame.width);
    bounds.height = std::max(bounds.height, element.frame.y + element.frame.height);
  }
  return devicehost::application_node("app", name, bounds, elements);
}

Json current_screen(const AppIdentity& app) {
  const coresim::DeviceSet set(app.device_dir.parent_path());
  if (auto host = set.host(app.udid)) {
    if (auto reply = ask_host(host->socket, {{"request", "tree"}, {"pid", app.pid}})) {
      // A reply without an object under `root` also falls through to the starting screen.
      if (auto root = reply->find("root"); root != reply->end() && root->is_object()) return *root;
    }
  }
  return initial_screen(app.name, app.scene);
}

}  // namespace kelmora::platform::simapp
