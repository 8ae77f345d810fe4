#pragma once
// The device host's socket protocol (Unix stream socket, `<runtime>/Devices/<UDID>/host.sock`, named in
// host.json; paths/runtime_sockets.hpp).
// Every message is framed: u32 little-endian length of what follows, u8 type, payload.
// Requests and their replies (reply type = request type | 0x80), answered in order:
//   1 HID          payload: one Indigo message         reply: empty, or the error text
//   2 ORIENTATION  payload: the 108-byte GSEvent       reply: empty, or the error text
//   3 NOTIFY       payload: the notification name      reply: empty
//   4 SUBSCRIBE    payload: none                       reply: empty; then FRAME events
//   5 SHUTDOWN     payload: none                       reply: empty; the host exits
//   6 HELLO        payload: none                       reply: JSON {"udid","surface","width","height"}
//   7 SCENE        payload: none                       reply: JSON of the scene
//   8 RELOAD       payload: none                       reply: empty; apps, pasteboard, appearance
//                                                      and foreground re-read from the data directory
//   9 ACCESSIBILITY payload: a JSON request             reply: a JSON object, {"error"} when the
//                                                      request cannot be served
//  10 ANDROID      payload: a JSON request             reply: a JSON object ({"ok": true}, the
//                                                      answer, or {"error"}); Android hosts only
// Android requests (points are display pixels of the natural orientation):
//   {"op":"touch","x","y","down"}  {"op":"tap","x","y"}  {"op":"swipe","x1","y1","x2","y2","durationMs"}
//   {"op":"keyevent","codes":[…],"longpress"}  {"op":"keycombination","codes":[…]}  {"op":"text","text"}
//   {"op":"rotation","rotation":R}  {"op":"display"} -> {"width","height","rotation","density",
//   "refreshRate","cornerRadius","report"}  {"op":"log","event":{…}} (one events.ndjson line)
// Accessibility requests (points are screen points, device pixels / the device type's scale, in
// the upright frame of the current orientation, origin top-left; only display 0 shows anything):
//   {"request":"frontmost","display":N}         -> {"pid"}: whose UI is in front (an app's process,
//                                                  or the host's own pid for the system shell)
//   {"request":"hitTest","display":N,"x","y"}   -> {"pid","element"}: the deepest element holding
//                                                  the point, later siblings first; {"pid"} for the
//                                                  root alone; {"pid":0} off screen
//   {"request":"tree","pid":P}                  -> {"pid","root"}: the UI P shows now; no "root"
//                                                  when P shows nothing
//   {"request":"apps"}                          -> {"springboardPid","apps":[{"pid","bundleId",
//                                                  "name","bundlePath","executable","foreground",
//                                                  "display"}]}: running app processes
// A node: {"id","role",["label","value","identifier","title","help","roleDescription","subrole",
// "placeholder"],"frame":{"x","y","width","height"},"enabled","hidden","focused","selected",
// "children":[…]}; the root is the AXApplication element labelled with the app's name
// ("SpringBoard" for the home screen and app switcher) and framed by the whole screen.
// Events (no request): 0x90 FRAME, payload u64 sequence of the newly published frame, sent
// to subscribed connections.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "fd/unique_fd.hpp"
#include "platform/devicehost/scene.hpp"

namespace kelmora::platform::devicehost::protocol {

enum class Type : std::uint8_t {
  Hid = 1,
  Orientation = 2,
  Notify = 3,
  Subscribe = 4,
  Shutdown = 5,
  Hello = 6,
  Scene = 7,
  Reload = 8,
  Accessibility = 9,
  Android = 10,
  Frame = 0x90,
};
inline constexpr std::uint8_t kReplyBit = 0x80;
//! Longest payload either side accepts.
inline constexpr std::size_t kMaxPayload = 1 << 20;

struct Packet {
  std::uint8_t type = 0;
  std::vector<std::uint8_t> payload;
};

//! The framed bytes of one packet.
std::vector<std::uint8_t> encode(std::uint8_t type, std::span<const std::uint8_t> payload = {});
std::vector<std::uint8_t> encode(std::uint8_t type, const std::string& payload);

//! Accumulates bytes from a stream and yields whole packets.
class Reader {
 public:
  void feed(std::span<const std::uint8_t> bytes);
  //! The next whole packet; none while incomplete; an error for a frame over the limit.
  error::Result<std::optional<Packet>> next();

 private:
  std::vector<std::uint8_t> buffer_;
};

//! A listening Unix stream socket at `path` (a stale socket file there is replaced).
error::Result<fd::UniqueFd> listen_unix(const std::string& path);

//! A host's stop signals: blocks SIGTERM, SIGINT and SIGHUP, returns a non-blocking signalfd
//! that reads them, and ignores SIGPIPE.
fd::UniqueFd stop_signals();

//! Writes all of `bytes` to `fd` (blocking), retrying on EINTR.
error::Status write_all(int fd, std::span<const std::uint8_t> bytes);

//! The scene as the SCENE reply carries it.
std::string scene_json(const Scene& scene);

}  // namespace kelmora::platform::devicehost::protocol
