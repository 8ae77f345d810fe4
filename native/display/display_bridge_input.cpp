// Touches, keys, hardware buttons and the Digital Crown of the display bridge.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <thread>
#include <utility>

#include "native/display/bridge_log.hpp"
#include "native/display/display_bridge.hpp"
#include "native/display/hid_delivery.hpp"
#include "native/display/touch_packet.hpp"
#include "platform/dispatch/main_queue.hpp"
#include "platform/dispatch/main_thread.hpp"
#include "platform/dispatch/once.hpp"
#include "text/ascii.hpp"

namespace kelmora::native::display {

using namespace std::chrono_literals;

namespace {

// NaN has to be caught first: std::clamp compares with <, every comparison with NaN is false, and
// NaN would come back unchanged. Infinities need no special case, and -0.2 gives 0 while 1.7 gives
// 1.
double clamp01(double v) {
  if (std::isnan(v)) return 0;
  return std::clamp(v, 0.0, 1.0);
}

// Serves the log lines only. Phase 1 has no case of its own and shares "moved" with every number
// above 3.
const char* phase_word(std::uint32_t phase) {
  switch (phase) {
    case 0: return "began";
    case 2: return "ended";
    case 3: return "cancelled";
    default: return "moved";
  }
}

using KeyboardBuilder = void* (*)(std::uint32_t key_code, std::uint32_t direction);
using ButtonBuilder = void* (*)(std::uint32_t code, std::uint32_t operation, std::uint32_t target);
using ArbitraryBuilder = void* (*)(std::uint32_t target, std::uint32_t usage_page, std::uint32_t usage,
                                   std::uint32_t operation);
using CrownBuilder = void* (*)(double delta);
using ScrollBuilder = void* (*)(std::int64_t first, std::int64_t second, double x, double y, double z);

// Two ways to address a button: a single code for VQCreateButtonMessage, or a usage page and usage
// for VQCreateArbitraryHIDMessage. A name may stand in both maps; sendHardwareButtonNamed then
// takes the usage pair, so "power" goes out as page 0x0C usage 0x30, while "lock" goes out as code
// 3.
struct ButtonTables {
  std::map<std::string, std::uint32_t, std::less<>> codes;
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>, std::less<>> usages;
};

// sendHardwareButtonNamed reads the tables on its caller's thread, before it enters the callback
// queue, so the first fill goes through Once. Nothing changes the maps after that, which is why a
// const reference can be handed out without a lock.
const ButtonTables& button_tables() {
  static platform::dispatch::Once once;
  static ButtonTables tables;
  once.call([] {
    // Keys must be lower case, because the lookup lowers the caller's name and does nothing else
    // to it. Hyphen and underscore spellings therefore need an entry each.
    tables.codes = {{"apple-pay", 1}, {"keyboard", 1008}, {"software-keyboard", 1008}, {"software_keyboard", 1008},
                    {"lock", 3},      {"side", 4},        {"siri", 5},                {"power", 3},
                    {"side-button", 4}};
    tables.usages = {{"power", {0x0C, 0x30}},         {"side-button", {0x0C, 0x95}},    {"action", {0x0B, 0x2D}},
                     {"digital-crown", {0x0C, 0x40}}, {"left-side-button", {0xFF01, 0x200}}, {"mute", {0x0B, 0x2E}},
                     {"volume-up", {0x0C, 0xE9}},     {"volume-down", {0x0C, 0xEA}}};
  });
  return tables;
}

// Modifier bits in press order with the keys they press.
constexpr std::pair<std::uint32_t, std::uint16_t> kModifiers[] = {
    {0x10, 57}, {0x02, 224}, {0x01, 225}, {0x04, 226}, {0x08, 227}};

}  // namespace

// The two failures have separate texts: the symbol could not be found, or it was found and
// returned null for this code. A message that is returned belongs to the caller, who passes it on
// to VQSendHIDMessage with free_when_done set.
BridgeResult<void*> VQCreateButtonMessage(std::uint32_t code, std::uint32_t operation, std::uint32_t target) {
  auto builder = VQLookupBuilder<ButtonBuilder>("IndigoHIDMessageForButton");
  if (!builder) return VQMakeError(5, "SimulatorKit did not expose IndigoHIDMessageForButton.");
  if (void* message = builder(code, operation, target)) return message;
  return VQMakeError(5, "SimulatorKit could not construct hardware button HID for code " + std::to_string(code) + ".");
}

// The target comes first here but last in VQCreateButtonMessage. All the parameters are plain
// 32-bit integers, so the compiler does not notice when two of them are swapped.
BridgeResult<void*> VQCreateArbitraryHIDMessage(std::uint32_t target, std::uint32_t usage_page, std::uint32_t usage,
                                                std::uint32_t operation) {
  auto builder = VQLookupBuilder<ArbitraryBuilder>("IndigoHIDMessageForHIDArbitrary");
  if (!builder) return VQMakeError(5, "SimulatorKit did not expose IndigoHIDMessageForHIDArbitrary.");
  if (void* message = builder(target, usage_page, usage, operation)) return message;
  return VQMakeError(5, fmt::format("SimulatorKit could not construct arbitrary HID for page 0x{:x} usage 0x{:x}.",
                                    usage_page, usage));
}

// --- Touch --------------------------------------------------------------------------------------

void VQPrivateSimulatorDisplayBridge::updateInputDisplaySize(DisplaySize size) {
  // A size that is not finite or not positive is dropped without an error, and the size set
  // earlier stays in force.
  if (!std::isfinite(size.width) || !std::isfinite(size.height) || !(size.width > 0) || !(size.height > 0)) return;
  on_callback_queue([&] {
    display_pixel_size_ = size;
    // Sides less than one pixel apart count as a square, which is neither portrait nor landscape
    // and so gives nothing to check the tracked rotation against.
    if (std::fabs(size.width - size.height) >= 1) correct_orientation_parity(size);
    VQLog("Configured private HID display size {:.0f}x{:.0f}", size.width, size.height);
  });
}

// The plain road: the edge is fixed at 0, and caller_is_main is not read because only the edge
// road looks at it.
BridgeResult<void> VQPrivateSimulatorDisplayBridge::sendTouchAtNormalizedX(double x, double y, std::uint32_t phase) {
  return on_callback_queue([&] { return send_touch_common(x, y, phase, 0, false, false); });
}

BridgeResult<void> VQPrivateSimulatorDisplayBridge::sendEdgeTouchAtNormalizedX(double x, double y, std::uint32_t phase,
                                                                              std::int64_t edge) {
  // A caller on the main thread waits for the callback queue meanwhile: the fallback builder
  // then runs inline instead of waiting for that thread.
  const bool caller_is_main = platform::dispatch::main_queue().is_main_thread();
  // The thread check is made before entering the queue; inside the block it could answer for the
  // queue's thread instead of the caller's.
  return on_callback_queue([&] { return send_touch_common(x, y, phase, edge, true, caller_is_main); });
}

// Shared body of both single-touch entry points, which run it on the callback queue. It tries the
// hand-made packet first and SimulatorKit's builder second, sends whichever came out, and updates
// the last touch point only after the send succeeded. edge_road selects the fallback's thread, the
// error texts and the log line.
BridgeResult<void> VQPrivateSimulatorDisplayBridge::send_touch_common(double x, double y, std::uint32_t phase,
                                                                      std::int64_t edge_argument, bool edge_road,
                                                                      bool caller_is_main) {
  if (input_family_ == 2)
    return VQMakeError(5, "tvOS simulators do not support direct screen touch. Use remote key input (Enter and arrow "
                          "keys) instead.");
  if (!hid_client_) return VQMakeError(5, "SimulatorKit did not provide a headless HID client for this simulator.");
  const double cx = clamp01(x), cy = clamp01(y);
  double width = display_pixel_size_.width, height = display_pixel_size_.height;
  // Until a usable size has been set, a 1x1 display stands in. Pixel positions then equal the
  // ratios: 0.25 stays 0.25 both in the fallback's point and in the remembered point.
  if (width < 1 || height < 1) width = height = 1;
  // Only 1 to 4 count as edges. Any other argument becomes 0 and the touch still goes out, though
  // the edge log below prints the argument as it was passed.
  const std::int64_t edge = edge_road && edge_argument >= 1 && edge_argument <= 4 ? edge_argument : 0;

  void* message = nullptr;
  // Phases 0 and 1 keep the finger down, 2 and 3 lift it. This packet takes the position as
  // ratios, unlike the builder below.
  auto packet = VQCreateIndigoTouchMessage(phase < 2, edge, cx, cy, width, height);
  if (packet.ok()) {
    message = *packet;
  } else {
    // The builder's own message, in pixels.
    const std::uint32_t type = phase == 0 ? 1u : phase == 1 ? 6u : (phase == 2 || phase == 3) ? 2u : 1u;
    // At a width of 1000, cx 0.5 gives 500 and cx 1 gives the full 1000.
    const double point[2] = {cx * width, cy * height};
    auto build = [&]() -> void* {
      auto builder = VQLookupBuilder<MouseEventBuilder>("IndigoHIDMessageForMouseNSEvent");
      return builder ? builder(point, nullptr, kTouchTarget, type, edge, width, height) : nullptr;
    };
    // The edge road runs the builder on the main thread and reports its own error. The plain road
    // runs it right here on the callback queue and, if that fails too, returns the first error,
    // the one from the hand-made packet.
    if (edge_road) {
      message = caller_is_main ? build() : platform::dispatch::run_on_main_sync(build);
      if (!message) return VQMakeError(5, "SimulatorKit failed to create an edge-aware Indigo HID touch packet.");
    } else {
      message = build();
      if (!message) return packet.error();
    }
  }
  // free_when_done is true, so the message is handed over with this call and must not be used or
  // freed here afterwards, whatever the result.
  if (auto sent = VQSendHIDMessage(hid_client_, message, true); !sent.ok()) {
    if (sent.error().description.empty())
      return VQMakeError(5, edge_road ? "SimulatorKit rejected the edge-aware Indigo HID touch packet."
                                      : "SimulatorKit rejected the Indigo HID touch packet.");
    return sent.error();
  }
  // The remembered point is a pixel index, so it ends at width - 1: with a width of 1000, cx 1
  // gives 999. The lower bound of 1 keeps a one-pixel side from reducing every position to 0.
  const double px = cx * std::max(width - 1, 1.0), py = cy * std::max(height - 1, 1.0);
  if (VQVerboseTouchLoggingEnabled() && phase != 1) {
    if (edge_road) {
      VQLog("Sending edge Indigo HID touch target=0x{:x} edge={} at pixel ({:.1f}, {:.1f}) ratio ({:.4f}, {:.4f})",
            kTouchTarget, edge_argument, px, py, cx, cy);
    } else {
      VQLog("Sending {} Indigo HID touch target=0x{:x} at pixel ({:.1f}, {:.1f}) ratio ({:.4f}, {:.4f}) within "
            "{:.0f}x{:.0f}",
            phase_word(phase), kTouchTarget, px, py, cx, cy, width, height);
    }
  }
  // Reached only after a delivered touch; a failed send returns earlier and leaves the previous
  // point as it was. A lifted or cancelled finger clears the point, so has_last_touch_point_ is
  // true only while the last delivered touch was still down.
  if (phase == 2 || phase == 3) {
    last_touch_point_ = {};
    has_last_touch_point_ = false;
  } else {
    last_touch_point_ = {px, py};
    has_last_touch_point_ = true;
  }
  return {};
}

// Both fingers share one phase, so they go down, move and lift together. The roads are tried in
// the opposite order to the single touch: SimulatorKit's builder first, the hand-made packet as
// the fallback.
BridgeResult<void> VQPrivateSimulatorDisplayBridge::sendMultiTouchAtNormalizedX1(double x1, double y1, double x2,
                                                                                double y2, std::uint32_t phase) {
  return on_callback_queue([&]() -> BridgeResult<void> {
    if (input_family_ == 2)
      return VQMakeError(5, "tvOS simulators do not support direct screen touch. Use remote key input (Enter and arrow "
                            "keys) instead.");
    if (!hid_client_) return VQMakeError(5, "SimulatorKit did not provide a headless HID client for this simulator.");
    const double ax = clamp01(x1), ay = clamp01(y1), bx = clamp01(x2), by = clamp01(y2);
    double width = display_pixel_size_.width, height = display_pixel_size_.height;
    if (width < 1 || height < 1) width = height = 1;
    // A move keeps type 1 here, whereas the single-touch fallback passes 6 for it. The manual road
    // below also reads this value to tell down from up.
    const std::uint32_t type = (phase == 2 || phase == 3) ? 2u : 1u;

    void* message = nullptr;
    const char* road = "direct";
    if (auto builder = VQLookupBuilder<MouseEventBuilder>("IndigoHIDMessageForMouseNSEvent")) {
      const double first[2] = {ax * width, ay * height}, second[2] = {bx * width, by * height};
      message = builder(first, second, kTouchTarget, type, 0, width, height);
    }
    if (!message) {
      road = "manual";
      // A move gets 12 tries, every other phase 3. The 5 ms pause falls only between tries, so a
      // failing move holds the callback queue for about 55 ms and any other phase for about 10 ms.
      const int attempts = phase == 1 ? 12 : 3;
      NativeError last;
      for (int attempt = 0; attempt < attempts && !message; ++attempt) {
        auto packet = VQCreateIndigoTouchMessage(type == 1, 0, ax, ay, width, height);
        if (packet.ok()) {
          // The packet is built for the first finger alone, and the second is written into it
          // afterwards, as ratios and not as pixels.
          VQSetSecondTouchPoint(*packet, bx, by);
          message = *packet;
        } else {
          last = packet.error();
          if (attempt + 1 < attempts) std::this_thread::sleep_for(5ms);
        }
      }
      // Each failed try overwrites last, so the caller sees the most recent error.
      if (!message) return last;
    }
    if (auto sent = VQSendHIDMessage(hid_client_, message, true); !sent.ok()) {
      if (sent.error().description.empty()) return VQMakeError(5, "SimulatorKit rejected the Indigo HID multi-touch packet.");
      return sent.error();
    }
    // Moves are left out because they come in great numbers. Unlike the single touch, this line
    // does not depend on the verbose setting.
    if (phase != 1) {
      VQLog("Sending {} Indigo HID multi-touch ({}) target=0x{:x} p1=({:.4f}, {:.4f}) p2=({:.4f}, {:.4f}) within "
            "{:.0f}x{:.0f}",
            phase_word(phase), road, kTouchTarget, ax, ay, bx, by, width, height);
    }
    return {};
  });
}

// --- Keys ---------------------------------------------------------------------------------------

BridgeResult<void> VQPrivateSimulatorDisplayBridge::send_single_keyboard_event(std::uint16_t key_code, bool down) {
  // Sends one half of a key stroke, with direction 1 for down and 2 for up. sendKeyCode and
  // sendKeyCodeDown check the client and enter the callback queue before they call it.
  auto builder = VQLookupBuilder<KeyboardBuilder>("IndigoHIDMessageForKeyboardArbitrary");
  if (!builder) return VQMakeError(5, "SimulatorKit did not expose IndigoHIDMessageForKeyboardArbitrary.");
  void* message = builder(key_code, down ? 1u : 2u);
  if (!message)
    return VQMakeError(5, "SimulatorKit failed to encode keyboard HID for keyCode " + std::to_string(key_code) + ".");
  return VQSendHIDMessage(hid_client_, message, true);
}

BridgeResult<void> VQPrivateSimulatorDisplayBridge::sendKeyCode(std::uint16_t key_code, std::uint32_t modifiers) {
  return on_callback_queue([&]() -> BridgeResult<void> {
    if (!hid_client_) return VQMakeError(5, "SimulatorKit did not provide a headless HID client for keyboard input.");
    std::vector<std::uint16_t> pressed_modifiers;
    // The order comes from the table and not from the bit values: modifiers 0x03 presses 224 (bit
    // 0x02) and then 225 (bit 0x01). Bits without an entry are ignored.
    for (auto [bit, usage] : kModifiers)
      if (modifiers & bit) pressed_modifiers.push_back(usage);

    // Every key that went down is let up again, also when a later event fails, so a failed
    // press never leaves a key or modifier held in the simulator.
    std::vector<std::uint16_t> held;
    // Lets go in reverse order of pressing. Results are dropped on purpose, so the caller gets the
    // error that started the clean-up and not a later one.
    auto release_held = [&] {
      for (auto it = held.rbegin(); it != held.rend(); ++it) (void)send_single_keyboard_event(*it, false);
    };
    for (auto usage : pressed_modifiers) {
      if (auto sent = send_single_keyboard_event(usage, true); !sent.ok()) {
        release_held();
        return sent.error();
      }
      // Added only after its press was delivered, so held lists just the modifiers that went down.
      // The main key is never in it and is let up separately.
      held.push_back(usage);
    }
    if (auto sent = send_single_keyboard_event(key_code, true); !sent.ok()) {
      release_held();
      return sent.error();
    }
    // If the release fails it is sent once more, since release_held does not cover the main key.
    // The error returned is still that of the first try.
    if (auto sent = send_single_keyboard_event(key_code, false); !sent.ok()) {
      (void)send_single_keyboard_event(key_code, false);
      release_held();
      return sent.error();
    }
    // Each modifier leaves the list before its release is sent, so after a failure release_held
    // deals only with those still waiting.
    while (!held.empty()) {
      const auto usage = held.back();
      held.pop_back();
      if (auto sent = send_single_keyboard_event(usage, false); !sent.ok()) {
        release_held();
        return sent.error();
      }
    }
    if (VQVerboseTouchLoggingEnabled()) VQLog("Sending keyboard HID keyCode {} with modifiers 0x{:x}", key_code, modifiers);
    return {};
  });
}

// Sends just one edge and keeps no record of it. A caller that sends down must also send up, or
// the key stays held.
BridgeResult<void> VQPrivateSimulatorDisplayBridge::sendKeyCodeDown(std::uint16_t key_code, bool down) {
  return on_callback_queue([&]() -> BridgeResult<void> {
    if (!hid_client_) return VQMakeError(5, "SimulatorKit did not provide a headless HID client for keyboard input.");
    if (auto sent = send_single_keyboard_event(key_code, down); !sent.ok()) return sent.error();
    if (VQVerboseTouchLoggingEnabled()) VQLog("Sending keyboard HID keyCode {} {}", key_code, down ? "down" : "up");
    return {};
  });
}

// --- Hardware buttons ---------------------------------------------------------------------------

BridgeResult<void> VQPrivateSimulatorDisplayBridge::pressHardwareButtonNamed(const std::string& name,
                                                                            std::uint32_t duration_ms) {
  // These two names go to methods of their own. Their duration is a delay before the press, not
  // the time the button is held.
  const std::string lowered = text::ascii_lower(name);
  if (lowered == "home" || lowered == "app-switcher") {
    if (duration_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(duration_ms));
    return lowered == "home" ? pressHomeButton() : openAppSwitcher();
  }
  // The down and up edges enter the callback queue separately and the wait runs on the caller's
  // thread, so other input can be sent while the button is held. A duration of 0 holds for 100 ms.
  // When the down edge fails, no up edge follows.
  if (auto down = sendHardwareButtonNamed(name, true, std::nullopt, std::nullopt); !down.ok()) return down.error();
  std::this_thread::sleep_for(std::chrono::milliseconds(duration_ms > 0 ? duration_ms : 100));
  return sendHardwareButtonNamed(name, false, std::nullopt, std::nullopt);
}

BridgeResult<void> VQPrivateSimulatorDisplayBridge::sendHardwareButtonNamed(const std::string& name, bool pressed,
                                                                           std::optional<std::uint32_t> usage_page,
                                                                           std::optional<std::uint32_t> usage) {
  const std::string lowered = text::ascii_lower(name);
  const std::uint32_t operation = pressed ? 1 : 2;
  const char* edge_word = pressed ? "down" : "up";
  // Home is settled before the tables are consulted, so a usage page or usage passed along with
  // this name is not read.
  if (lowered == "home") {
    return on_callback_queue([&]() -> BridgeResult<void> {
      if (!hid_client_) return VQMakeError(5, "SimulatorKit did not provide a headless HID client for Home.");
      auto message = VQCreateArbitraryHIDMessage(kTouchTarget, 0x0C, 0x40, operation);
      if (!message.ok()) return message.error();
      auto sent = VQSendHIDMessage(hid_client_, *message, true);
      if (!sent.ok() && sent.error().description.empty())
        return VQMakeError(5, std::string("SimulatorKit rejected Home button ") + edge_word + ".");
      return sent;
    });
  }
  const auto& tables = button_tables();
  const auto code = tables.codes.find(lowered);
  const auto pair = tables.usages.find(lowered);
  // Both halves are needed; a page without a usage, or the reverse, counts as neither and the name
  // decides. With a full pair an unknown name is accepted and serves only the messages.
  const bool explicit_usage = usage_page.has_value() && usage.has_value();
  if (!explicit_usage && code == tables.codes.end() && pair == tables.usages.end())
    return VQMakeError(5, "Unsupported hardware button `" + name + "`.");
  return on_callback_queue([&]() -> BridgeResult<void> {
    if (!hid_client_) return VQMakeError(5, "SimulatorKit did not provide a headless HID client for hardware buttons.");
    std::optional<NativeError> last;
    // An explicit pair wins over the table's pair, and either wins over a code. There is no way
    // back: if the usage message fails, the code for the same name is not tried.
    if (explicit_usage || pair != tables.usages.end()) {
      const auto [page, use] = explicit_usage ? std::make_pair(*usage_page, *usage) : pair->second;
      auto message = VQCreateArbitraryHIDMessage(kTouchTarget, page, use, operation);
      if (message.ok()) {
        auto sent = VQSendHIDMessage(hid_client_, *message, true);
        if (sent.ok()) {
          VQLog("Sending arbitrary HID button `{}` page=0x{:x} usage=0x{:x} operation={}", name, page, use, operation);
          return {};
        }
        last = sent.error();
      } else {
        last = message.error();
      }
    } else {
      // code is a valid iterator here: there is no explicit pair and no table pair, and the check
      // before the queue has already turned away names missing from both maps. The second target
      // is tried only when the first could not be built or sent.
      for (std::uint32_t target : {kTouchTarget, 0x2u}) {
        auto message = VQCreateButtonMessage(code->second, operation, target);
        if (!message.ok()) {
          last = message.error();
          continue;
        }
        auto sent = VQSendHIDMessage(hid_client_, *message, true);
        if (sent.ok()) {
          VQLog("Sending hardware button `{}` code={} target=0x{:x} operation={}", name, code->second, target, operation);
          return {};
        }
        last = sent.error();
      }
    }
    // After two failed targets this is the second one's error. An error without text is replaced
    // by a message naming the button and the edge.
    if (last && !last->description.empty()) return *last;
    return VQMakeError(5, "SimulatorKit rejected hardware button `" + name + "` " + edge_word + ".");
  });
}

// --- Digital Crown ------------------------------------------------------------------------------

BridgeResult<void> VQPrivateSimulatorDisplayBridge::rotateDigitalCrownByDelta(double delta) {
  // Turns away NaN and both infinities before entering the queue. Zero and negative deltas pass.
  if (!std::isfinite(delta)) return VQMakeError(5, "Digital Crown delta must be finite.");
  return on_callback_queue([&]() -> BridgeResult<void> {
    if (!hid_client_)
      return VQMakeError(5, "SimulatorKit did not provide a headless HID client for Digital Crown rotation.");
    void* message = nullptr;
    // The crown builder may be missing or return null; either way the scroll builder takes over,
    // with delta as its y value. When both are missing, the error names the scroll builder.
    if (auto crown = VQLookupBuilder<CrownBuilder>("IndigoHIDMessageForDigitalCrownEvent")) message = crown(delta);
    if (!message) {
      auto scroll = VQLookupBuilder<ScrollBuilder>("IndigoHIDMessageForScrollEvent");
      if (!scroll) return VQMakeError(5, "SimulatorKit did not expose IndigoHIDMessageForScrollEvent.");
      message = scroll(0, 0x34, 0, delta, 0);
      if (!message)
        return VQMakeError(5, fmt::format("SimulatorKit could not construct scroll HID for delta {:.3f}.", delta));
    }
    auto sent = VQSendHIDMessage(hid_client_, message, true);
    if (!sent.ok()) {
      if (sent.error().description.empty()) return VQMakeError(5, "SimulatorKit rejected Digital Crown rotation.");
      return sent.error();
    }
    VQLog("Sending Digital Crown rotation delta={:.3f}", delta);
    return {};
  });
}

}  // namespace kelmora::native::display
