#pragma once
// The WebKit remote-inspector daemon of one booted simulated device: a Unix stream socket
// (socket_path.hpp) speaking framed property lists (rpc_frames.hpp) to any number of clients,
// reporting the device's inspectable applications and pages (inspectable.hpp) and relaying
// inspector sessions to each page's backend (page_backend.hpp).
//
// What it answers (argument keys in writing order):
//   _rpc_reportIdentifier:            _rpc_reportSetup: {WIRSimulatorNameKey}; the connection
//                                     then also gets the unprompted messages below
//   _rpc_getConnectedApplications:    _rpc_reportConnectedApplicationList: {WIRApplicationDictionaryKey}
//   _rpc_forwardGetListing:           _rpc_applicationSentListing: {WIRApplicationIdentifierKey,
//                                     WIRListingKey} (empty for an application it does not know)
//   _rpc_forwardSocketSetup:          claims the page for WIRConnectionIdentifierKey and WIRSenderKey
//                                     unless another connection holds it (then nothing), and
//                                     sends the page's first message as _rpc_applicationSentData:
//                                     {WIRApplicationIdentifierKey, WIRDestinationKey = sender,
//                                     WIRMessageDataKey}
//   _rpc_forwardSocketData:           WIRSocketDataKey from the page's owner (its sender) goes to
//                                     the page's backend; each answer comes back as
//                                     _rpc_applicationSentData:
//   _rpc_forwardDidClose:             frees the page when WIRConnectionIdentifierKey or
//                                     WIRSenderKey names its owner
//   _rpc_forwardIndicateWebView:      nothing
// Unprompted, to every identified connection: _rpc_applicationConnected:,
// _rpc_applicationUpdated: (name or activity changed) and _rpc_applicationDisconnected: with the
// application dictionary {WIRApplicationIdentifierKey "PID:<pid>", WIRApplicationNameKey,
// WIRApplicationBundleIdentifierKey, WIRIsApplicationActiveKey (integer 1 or 0),
// WIRIsApplicationProxyKey (false)}, and _rpc_applicationSentListing: whenever an application's
// pages or their owners change. A page dictionary holds WIRPageIdentifierKey, WIRTitleKey,
// WIRURLKey, WIRTypeKey "WIRTypeWebPage" and, while claimed, WIRConnectionIdentifierKey (the
// owner). A page keeps its number while its application runs; a claim ends with forwardDidClose,
// with the owner's connection, or with the page.
//
// Every message received is logged to `<device dir>/webinspector.ndjson`:
//   {"seq", "connection" (1, 2, … in accept order), "selector", "keys": [argument keys in order],
//    "method" (forwardSocketData carrying an inspector message with one)}
// and a frame that does not decode as {"seq", "connection", "error"}. Fault switches:
// connection_faults.hpp.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "error/result.hpp"
#include "fd/unique_fd.hpp"
#include "platform/webinspector/inspectable.hpp"

namespace kelmora::platform::webinspector {

class InspectorDaemon {
 public:
  struct Options {
    std::filesystem::path socket_path;
    std::filesystem::path device_dir;  //!< faults.json and the message log
    std::string device_name;
  };

  //! Makes the socket's directories and binds it (replacing a socket nobody listens on any more);
  //! fails when a live daemon listens there already.
  static error::Result<std::unique_ptr<InspectorDaemon>> create(Options options);
  //! Stops, joins and removes the socket.
  ~InspectorDaemon();
  InspectorDaemon(const InspectorDaemon&) = delete;
  InspectorDaemon& operator=(const InspectorDaemon&) = delete;

  //! Starts serving on a thread of its own.
  void start();
  void request_stop();

  const std::filesystem::path& socket_path() const { return options_.socket_path; }

  //! The device's inspectable applications now; connections hear of what changed.
  void update(std::vector<InspectableApplication> applications);

 private:
  struct State;
  InspectorDaemon(Options options, fd::UniqueFd listener, fd::UniqueFd wake, fd::UniqueFd log, std::uint64_t inode);
  void run();

  Options options_;
  fd::UniqueFd listener_;
  fd::UniqueFd wake_;  //!< eventfd: a new model or the stop request
  fd::UniqueFd log_;
  std::uint64_t inode_ = 0;  //!< the bound socket's, so only ours is removed
  std::unique_ptr<State> state_;  //!< the serving thread's alone
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::optional<std::vector<InspectableApplication>> last_;     //!< guarded by mutex_
  std::optional<std::vector<InspectableApplication>> pending_;  //!< guarded by mutex_
};

}  // namespace kelmora::platform::webinspector
