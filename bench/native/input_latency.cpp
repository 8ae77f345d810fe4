// Time from zrp_native_input_send_touch to the device host having applied the touch and
// announced a frame showing it, through one persistent input handle.
//
// usage: kelmora-bench-native-input [TOUCHES]   (run from the build: it uses <build>/share overlay)
#include <cstdio>
#include <memory>

#include "bench/support/touch_latency.hpp"
#include "zrp_native.h"

int main(int argc, char** argv) {
  return kelmora::bench::run_touch_latency(
      argc, argv, "native input latency (zrp_native_input_send_touch to frame)",
      [](const std::string& udid, auto&) -> std::optional<kelmora::bench::SendTouch> {
        char* error = nullptr;
        std::shared_ptr<zrp_native_input> input(zrp_native_input_create(udid.c_str(), &error),
                                                zrp_native_input_destroy);
        if (!input) {
          std::fprintf(stderr, "zrp_native_input_create: %s\n", error ? error : "?");
          zrp_native_free_string(error);
          return std::nullopt;
        }
        return [input](int i, double x, double y) {
          return zrp_native_input_send_touch(input.get(), i % 2 ? "ended" : "began", x, y, nullptr);
        };
      });
}
