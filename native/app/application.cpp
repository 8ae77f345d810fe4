// The application object and main run loop, over the simulated platform's main queue. Both
// functions run in the boundary guard: a task of the run loop that throws ends the slice.
#include <chrono>

#include "native/runtime/c_boundary.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "zrp_native.h"

namespace {
bool application_created = false;
}

extern "C" void zrp_native_initialize_app(void) {
  kelmora::native::guard_c_entry([&] {
    if (application_created) return;
    application_created = true;
    kelmora::platform::dispatch::main_queue().adopt_current_thread();
  });
}

extern "C" void zrp_native_run_main_loop_slice(double seconds) {
  kelmora::native::guard_c_entry([&] {
    if (!(seconds > 0)) seconds = 0.01;
    auto span = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    kelmora::platform::dispatch::main_queue().run_until(std::chrono::steady_clock::now() + span);
  });
}
