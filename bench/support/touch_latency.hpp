#pragma once
// Touch-to-frame latency on a booted simulated device: boots a device in a scratch device set,
// watches its announced frames, sends N touches spaced a little more than one refresh interval
// apart (so the refresh limit adds no wait of its own), and prints median and p99.
#include <functional>
#include <optional>
#include <string>

namespace kelmora::platform::coresim {
class DeviceHostClient;
}

namespace kelmora::bench {

//! Sends touch `index` at normalized (x, y); false when the touch was not sent.
using SendTouch = std::function<bool(int index, double x, double y)>;

//! Given the booted device's UDID and its host connection, the sender to time (none when it
//! cannot be made).
using MakeSender =
    std::function<std::optional<SendTouch>(const std::string& udid, platform::coresim::DeviceHostClient& host)>;

//! Runs the measurement and prints one line starting with `what`; the exit status of the bench.
int run_touch_latency(int argc, char** argv, const std::string& what, const MakeSender& make_sender);

}  // namespace kelmora::bench
