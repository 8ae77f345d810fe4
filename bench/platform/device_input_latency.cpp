// Time from handing a touch to a booted device host until the host has applied it and a frame
// showing it is announced.
//
// usage: kelmora-bench-device-input [TOUCHES]   (run from the build: it uses <build>/share overlay)
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/support/touch_latency.hpp"
#include "platform/coresim/device_host_client.hpp"
#include "platform/coresim/indigo_builders.hpp"
#include "platform/coresim/indigo_message.hpp"

namespace coresim = kelmora::platform::coresim;

int main(int argc, char** argv) {
  return kelmora::bench::run_touch_latency(
      argc, argv, "device host input latency", [](const std::string&, coresim::DeviceHostClient& host) {
        return std::optional<kelmora::bench::SendTouch>([&host](int i, double x, double y) {
          coresim::indigo::Point p{x, y};
          auto* message =
              static_cast<std::uint8_t*>(coresim::indigo::mouse_event(&p, nullptr, 0x32, i % 2 ? 2 : 1, 0, 1, 1));
          std::vector<std::uint8_t> bytes(message, message + 160);
          std::free(message);
          host.deliver_hid(std::move(bytes), [](std::optional<std::string>) {});
          return true;
        });
      });
}
