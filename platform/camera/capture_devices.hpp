#pragma once
// The platform's video capture devices. On these machines no camera is attached, so the
// provider is chosen by a test setting (platform/test_settings.hpp): two synthetic test cameras
// that draw a moving test picture, or none. Capture is always authorized here (there is no
// permission service).
//
// The synthetic cameras' fault switch (the same file) refuses to open the device with a
// platform text, opens a session that does not run, or runs a session that delivers no frame.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "error/result.hpp"

namespace kelmora::platform::camera {

enum class Position { unspecified, front, back };

struct CaptureDevice {
  std::string unique_id;
  std::string localized_name;
  Position position = Position::unspecified;
};

//! One BGRA picture handed to a capture callback; valid only during the call.
struct CaptureFrame {
  const std::uint8_t* pixels = nullptr;
  std::uint32_t width = 0, height = 0;
  std::size_t bytes_per_row = 0;
  std::uint32_t pixel_format = 0;  //!< four-character code, 'BGRA' for these frames
};

//! An opened capture device. Nothing is delivered until `start`; then frames arrive on a thread
//! of the session until it is stopped or destroyed.
class CaptureSession {
 public:
  virtual ~CaptureSession() = default;
  //! Starts capturing 1280x720 frames at about 30 per second, handed to `on_frame`; a late frame
  //! is dropped rather than queued. At most once per session.
  virtual void start(std::function<void(const CaptureFrame&)> on_frame) = 0;
  virtual bool running() const = 0;
  //! Stops delivering; returns once no callback runs any more.
  virtual void stop() = 0;
};

class WebcamProvider {
 public:
  virtual ~WebcamProvider() = default;
  virtual std::vector<CaptureDevice> devices() const = 0;
  //! Opens `device` for capture (its input and output attached) without starting it, so that
  //! whatever else runs is untouched when this fails. The error carries the platform's text.
  virtual error::Result<std::unique_ptr<CaptureSession>> open(const CaptureDevice& device) const = 0;
};

//! The provider the setting selects (see above), read on every call.
std::unique_ptr<WebcamProvider> webcam_provider();

//! The synthetic provider: frame n of the test picture has a blue background whose shade moves
//! with n and a white square that crosses the picture.
std::unique_ptr<WebcamProvider> synthetic_webcam_provider();

}  // namespace kelmora::platform::camera
