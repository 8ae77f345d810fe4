// The Android SDK stand-in: one program that is adb, emulator, avdmanager, sdkmanager and the
// device shell's commands, chosen by the name it was started under (tool_support.hpp logs each
// call and applies the fault rules; README.md describes the tools).
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "env/settings.hpp"
#include "platform/tools/android/tool_support.hpp"

namespace android = kelmora::platform::tools::android;

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_DFL);
  android::Call call;
  call.tool = std::filesystem::path(argc > 0 ? argv[0] : "adb").filename().string();
  call.args.assign(argv + std::min(argc, 1), argv + argc);
  const bool sdk_tool = call.tool == "adb" || call.tool == "emulator" || call.tool == "avdmanager" ||
                        call.tool == "sdkmanager";
  if (sdk_tool) {
    call.stdin_text = android::read_piped_stdin();
  } else {
    call.serial = kelmora::env::get("KELMORA_ANDROID_SERIAL").value_or("");
  }
  android::log_call(call);
  if (auto status = android::apply_rules(call)) return *status;
  if (call.tool == "adb") return android::adb(call);
  if (call.tool == "emulator") return android::emulator(call);
  if (call.tool == "avdmanager") return android::avdmanager(call);
  if (call.tool == "sdkmanager") return android::sdkmanager(call);
  if (auto status = android::device_command(call)) return *status;
  android::write_err(call.tool + ": not a tool of the simulated Android SDK\n");
  return 127;
}
