#pragma once
// The settings only tests give, all in one place: each stands for something these machines lack
// (attached cameras) or shortens a wait that real tools need. Read from the settings store at
// every use, so a test can switch them while a process runs; unset, each is what a real machine
// gives.
//
//   KELMORA_SCREEN_RECORDING_TIME_SCALE  multiplies every wait of a screen recording
//   KELMORA_CAMERA_WEBCAMS               "synthetic" attaches two test cameras
//   KELMORA_CAMERA_WEBCAM_FAULT          the synthetic cameras' fault switch
namespace kelmora::platform {

//! KELMORA_SCREEN_RECORDING_TIME_SCALE when it is a finite number above 0, else 1.
double screen_recording_time_scale();

//! Whether KELMORA_CAMERA_WEBCAMS is "synthetic".
bool synthetic_webcams();

//! KELMORA_CAMERA_WEBCAM_FAULT: "open" refuses to open a synthetic camera, "start" opens a
//! session that does not run, "silent" runs a session that delivers no frame; anything else is
//! none.
enum class WebcamFault { none, open, start, silent };
WebcamFault webcam_fault();

}  // namespace kelmora::platform
