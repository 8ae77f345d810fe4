#pragma once
// What the registry's users ask of one simulator's live session. The session itself (its
// native streaming session, frame fan-out and key-frame requests) implements it.
namespace kelmora::simulators::session {

class SimulatorSession {
 public:
  virtual ~SimulatorSession() = default;

  //! Drops the cached key frame, resets the key-frame-request and refresh times and has the
  //! native session rebuild its encoder from the stream settings now in force.
  virtual void reconfigure_video_encoder() = 0;

  //! Tells the native session whether a viewing client is in the foreground; when one is,
  //! also asks for a key frame. Never fails.
  virtual void set_client_foreground(bool foreground) = 0;

 protected:
  SimulatorSession() = default;
  SimulatorSession(const SimulatorSession&) = delete;
  SimulatorSession& operator=(const SimulatorSession&) = delete;
};

}  // namespace kelmora::simulators::session
