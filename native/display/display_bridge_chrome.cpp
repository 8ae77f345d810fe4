// Home, the App Switcher and the device chrome's controls of the display bridge.
#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "native/display/bridge_log.hpp"
#include "native/display/display_bridge.hpp"
#include "native/display/hid_delivery.hpp"
#include "native/display/hid_strategies.hpp"
#include "native/display/objc_calls.hpp"
#include "platform/objc/class_registry.hpp"
#include "text/ascii.hpp"

namespace kelmora::native::display {

namespace objc = platform::objc;
using namespace std::chrono_literals;

namespace {

// Presses Home and the App Switcher, and lists the controls that a simulator's chrome offers. The
// free helpers read SimulatorKit objects by selector or instance variable name and turn them into
// identifiers, summaries and clicks; the bridge methods find those objects under display_view_.
// Home tries chrome inputs first, then labelled button-like views, then the HID strategies, and
// stops at the first success, while the App Switcher uses the HID strategies alone. Each public
// operation runs whole on the callback queue, so the pauses inside a press hold up other work
// queued there.
std::string address_text(const void* p) { return fmt::format("{}", p); }

std::optional<std::string> description_of(const objc::ObjectRef& object) {
  if (!object) return std::nullopt;
  return trimmed(object->description());
}

// Both accessors read instance variables by exact name, so they depend on how SimulatorKit lays
// out its chrome input class.
objc::ObjectRef chrome_input_button(const objc::ObjectRef& input) { return ivar_object(input, "_button"); }
objc::ObjectRef chrome_input_descriptor(const objc::ObjectRef& input) { return ivar_object(input, "input"); }

// The identifier may come back as a string or as another object; a string is used directly, an
// object through its description.
std::optional<std::string> button_identifier_text(const objc::ObjectRef& button) {
  auto identifier = send_if_answered(button, "identifier");
  if (!identifier) return std::nullopt;
  if (const auto* text = identifier->get<std::string>()) return trimmed(*text);
  if (auto object = identifier->object(); object && object->responds_to("description")) return description_of(object);
  return std::nullopt;
}

// Picks the first source that yields text, from most to least specific. The uuid and the button's
// own identifier are returned bare; the weaker sources get a prefix so that equal text from
// different sources stays distinct: a title Home gives "title:Home", a tooltip Home gives
// "tooltip:Home". The last resort is the object's address, which identifies it only while that
// object lives.
std::string VQChromeInputIdentifier(const objc::ObjectRef& input) {
  if (auto uuid = trimmed(text_property(input, "uuid"))) return *uuid;
  auto button = chrome_input_button(input);
  if (auto identifier = button_identifier_text(button)) return *identifier;
  if (auto title = trimmed(text_property(button, "title"))) return "title:" + *title;
  if (auto tip = trimmed(text_property(button, "toolTip"))) return "tooltip:" + *tip;
  if (auto ax = trimmed(text_property(button, "accessibilityLabel"))) return "ax:" + *ax;
  if (auto descriptor = description_of(chrome_input_descriptor(input))) return "input:" + *descriptor;
  return "ptr:" + address_text(input.get());
}

// The result is more than log text: pressHomeButton searches it for "home", so adding or removing
// a part here changes which inputs count as Home. A button titled Home contributes "title=Home",
// which matches once lowercased.
std::string VQChromeInputSummary(const objc::ObjectRef& input) {
  if (!input) return "<nil>";
  std::vector<std::string> parts;
  if (auto uuid = text_property(input, "uuid"); uuid && !uuid->empty()) parts.push_back("uuid=" + *uuid);
  auto button = chrome_input_button(input);
  if (auto t = trimmed(text_property(button, "title"))) parts.push_back("title=" + *t);
  if (auto t = trimmed(text_property(button, "toolTip"))) parts.push_back("toolTip=" + *t);
  if (auto t = trimmed(text_property(button, "accessibilityLabel"))) parts.push_back("ax=" + *t);
  if (auto t = button_identifier_text(button)) parts.push_back("identifier=" + *t);
  if (auto descriptor = chrome_input_descriptor(input)) {
    parts.push_back("inputClass=" + descriptor->class_name());
    // A description that merely repeats the class name is left out, since inputClass already
    // carries it.
    if (auto d = description_of(descriptor); d && *d != descriptor->class_name()) parts.push_back("input=" + *d);
  }
  // With no part collected, the class name stands in, so the summary still tells something about
  // the input.
  if (parts.empty()) return input->class_name();
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

std::string VQButtonLikeControlSummary(const objc::ObjectRef& control) {
  if (!control) return "<nil>";
  std::string out = "class=" + control->class_name();
  if (auto t = trimmed(text_property(control, "title"))) out += ", title=" + *t;
  if (auto t = trimmed(text_property(control, "toolTip"))) out += ", toolTip=" + *t;
  if (auto t = trimmed(text_property(control, "accessibilityLabel"))) out += ", ax=" + *t;
  if (auto t = button_identifier_text(control)) out += ", identifier=" + *t;
  return out;
}

// The click goes to the input, with its button passed as the sender. Success means that the call
// itself went through; the reply's value is not examined.
BridgeResult<void> VQTriggerChromeInput(const objc::ObjectRef& input) {
  if (!answers(input, "buttonClicked:"))
    return VQMakeError(5, "SimulatorKit chrome input did not expose buttonClicked:.");
  auto reply = input->invoke("buttonClicked:", {chrome_input_button(input)});
  if (!reply.ok()) return VQPlatformError(reply.error());
  return {};
}

// Tries performClick:, then the accessibility press, then the control's own action and target. A
// control that answers performClick: is settled by that call: an error there is returned at once
// and the other two ways are not tried.
BridgeResult<void> VQTriggerButtonLikeControl(const objc::ObjectRef& control) {
  if (answers(control, "performClick:")) {
    auto reply = control->invoke("performClick:", {objc::Value()});
    if (!reply.ok()) return VQPlatformError(reply.error());
    return {};
  }
  // Only a nonzero answer counts as pressed; zero or no answer falls through to action dispatch.
  if (auto pressed = send_if_answered(control, "accessibilityPerformPress"); pressed && pressed->integer().value_or(0))
    return {};
  if (answers(control, "action") && answers(control, "target")) {
    auto action = send_if_answered(control, "action");
    auto target = send_if_answered(control, "target");
    // Both values must be present. AppKit would take a nil target as a request to search the
    // responder chain, and this check keeps the action from going to some other object.
    if (action && target && !action->is_none() && !target->is_none()) {
      if (auto app_class = objc::class_registry().lookup("NSApplication")) {
        auto app = app_class->responds_to("sharedApplication") ? app_class->invoke("sharedApplication") : objc::Value();
        if (app.ok()) {
          // sendAction:to:from: reports whether the action was delivered, so a zero reply ends in
          // the error below instead of passing as a press.
          if (auto sent = send_if_answered(app->object(), "sendAction:to:from:", {*action, *target, control});
              sent && sent->integer().value_or(0))
            return {};
        }
      }
    }
  }
  return VQMakeError(5, "SimulatorKit exposed a control view, but it did not respond to performClick:, "
                        "accessibilityPerformPress, or action dispatch.");
}

// Gives "(a, b)" for two parts and "()" for none.
std::string joined(const std::vector<std::string>& parts) {
  std::string out = "(";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out + ")";
}

std::string lowered(const std::string& s) { return text::ascii_lower(s); }

}  // namespace

// Keeps the order of _inputs, which decides which matching input pressHomeButton tries first. A
// missing chromeView or _inputs, or a value that is not an array, gives an empty list rather than
// an error, so callers simply move on to their next source. Reads display_view_, so it must run on
// the callback queue.
std::vector<objc::ObjectRef> VQPrivateSimulatorDisplayBridge::chrome_inputs() {
  std::vector<objc::ObjectRef> out;
  auto chrome = ivar_object(display_view_, "chromeView");
  if (!chrome) return out;
  auto inputs = chrome->ivar("_inputs");
  if (!inputs) return out;
  if (const auto* array = inputs->get<objc::Array>()) {
    for (const auto& input : *array)
      if (input) out.push_back(input);
  }
  return out;
}

std::vector<objc::ObjectRef> VQPrivateSimulatorDisplayBridge::button_like_controls() {
  std::vector<objc::ObjectRef> out;
  if (!display_view_) return out;
  objc::ObjectRef root = ivar_object(display_view_, "chromeView");
  // Without a chrome view the search covers the whole display view.
  if (!root) root = display_view_;
  std::vector<objc::ObjectRef> stack{root};
  // Skips a view that was already reached, so a repeated or cyclic subview link cannot make the
  // walk loop.
  std::set<const objc::Object*> visited;
  std::vector<objc::ObjectRef> order;
  while (!stack.empty()) {
    auto view = stack.back();
    stack.pop_back();
    if (!visited.insert(view.get()).second) continue;
    order.push_back(view);
    if (auto subviews = send_if_answered(view, "subviews")) {
      if (const auto* array = subviews->get<objc::Array>()) {
        // Pushed in reverse because the stack pops the last entry first: for subviews A and B, B
        // is pushed before A, so A and everything below it are visited before B.
        for (auto it = array->rbegin(); it != array->rend(); ++it)
          if (*it) stack.push_back(*it);
      }
    }
  }
  for (const auto& view : order) {
    // Any one sign is enough: "button" in the class name, performClick:, or an action and target
    // pair.
    const bool button_like = lowered(view->class_name()).find("button") != std::string::npos ||
                             view->responds_to("performClick:") ||
                             (view->responds_to("action") && view->responds_to("target"));
    // A label is required as well, which leaves out controls that a user could not tell apart.
    const bool labelled = trimmed(text_property(view, "title")) || trimmed(text_property(view, "toolTip")) ||
                          trimmed(text_property(view, "accessibilityLabel"));
    if (button_like && labelled) out.push_back(view);
  }
  return out;
}

std::vector<VQPrivateSimulatorChromeButton> VQPrivateSimulatorDisplayBridge::availableChromeButtons() {
  return on_callback_queue([&] {
    std::vector<VQPrivateSimulatorChromeButton> out;
    std::set<std::string> used;
    for (const auto& input : chrome_inputs()) {
      auto identifier = VQChromeInputIdentifier(input);
      // The first input with a given identifier wins. Two inputs known only by the title Volume
      // both become "title:Volume", and the second is dropped.
      if (identifier.empty() || !used.insert(identifier).second) continue;
      auto button = chrome_input_button(input);
      out.push_back({identifier, trimmed(text_property(button, "title")).value_or(""),
                     trimmed(text_property(button, "toolTip")).value_or(""),
                     trimmed(text_property(button, "accessibilityLabel")).value_or(""), VQChromeInputSummary(input)});
    }
    for (const auto& control : button_like_controls()) {
      // Views are identified by address, so this identifier holds only as long as the view exists
      // and should not be stored across attachments.
      auto identifier = "button:" + address_text(control.get());
      if (!used.insert(identifier).second) continue;
      out.push_back({identifier, trimmed(text_property(control, "title")).value_or(""),
                     trimmed(text_property(control, "toolTip")).value_or(""),
                     trimmed(text_property(control, "accessibilityLabel")).value_or(""),
                     VQButtonLikeControlSummary(control)});
    }
    return out;
  });
}

// One strategy press: down, then up (twice for the App Switcher, with its pauses). On a failed
// edge the strategy's button is let up again best effort, so no strategy leaves it held.
BridgeResult<void> VQPrivateSimulatorDisplayBridge::run_strategy_press(std::size_t index, bool double_press,
                                                                      bool& down_failed) {
  // The index is not checked here, nor is hid_client_; both callers loop within kHomeStrategies
  // and test the client first.
  const auto& s = kHomeStrategies[index];
  auto message = [&](std::uint32_t operation) {
    return s.button_message ? VQCreateButtonMessage(s.button_code, operation, s.target)
                            : VQCreateArbitraryHIDMessage(s.target, s.usage_page, s.usage, operation);
  };
  // Builds a fresh message for each edge, with operation 1 for down and 2 for up. A message that
  // cannot be built counts as a failed edge, just like one that cannot be sent.
  auto edge = [&](std::uint32_t operation) -> BridgeResult<void> {
    auto built = message(operation);
    if (!built.ok()) return built.error();
    return VQSendHIDMessage(hid_client_, *built, true);
  };
  const int presses = double_press ? 2 : 1;
  for (int press = 0; press < presses; ++press) {
    // A double press runs down, 60 ms, up, 120 ms, down, 60 ms, up, about 240 ms of pauses in all;
    // a single press holds for 80 ms.
    if (press == 1) std::this_thread::sleep_for(120ms);
    if (auto down = edge(1); !down.ok()) {
      // Tells the caller which edge failed; it is used only for the wording of the log line.
      down_failed = true;
      return down.error();
    }
    std::this_thread::sleep_for(double_press ? 60ms : 80ms);
    if (auto up = edge(2); !up.ok()) {
      // The up edge is sent once more and its result ignored, so the caller gets the error of the
      // first attempt.
      down_failed = false;
      (void)edge(2);
      return up.error();
    }
  }
  return {};
}

BridgeResult<void> VQPrivateSimulatorDisplayBridge::pressHomeButton() {
  return on_callback_queue([&]() -> BridgeResult<void> {
    // Taken once and kept, because the same list is written to the log if every route fails.
    const auto inputs = chrome_inputs();
    for (const auto& input : inputs) {
      const auto summary = VQChromeInputSummary(input);
      // The match covers the whole summary, class names included. A matching input whose click
      // fails is logged, and the search goes on to the next one.
      if (lowered(summary).find("home") == std::string::npos) continue;
      if (auto clicked = VQTriggerChromeInput(input); clicked.ok()) {
        VQLog("Triggered private SimulatorKit Home chrome input: {}", summary);
        return {};
      } else {
        VQLog("Failed to trigger Home chrome input {}: {}", summary, clicked.error().localized_description());
      }
    }
    const auto controls = button_like_controls();
    for (const auto& control : controls) {
      const auto summary = VQButtonLikeControlSummary(control);
      if (lowered(summary).find("home") == std::string::npos) continue;
      if (auto clicked = VQTriggerButtonLikeControl(control); clicked.ok()) {
        VQLog("Triggered private SimulatorKit Home button-like control: {}", summary);
        return {};
      } else {
        VQLog("Failed to trigger Home button-like control {}: {}", summary, clicked.error().localized_description());
      }
    }
    // Every path that reaches the final return fills this in, which makes the dereference there
    // valid. Click errors from the chrome routes are only logged; the caller receives the HID
    // error.
    std::optional<NativeError> failure;
    if (!hid_client_) {
      failure = VQMakeError(5, "SimulatorKit did not provide a headless HID client for Home.");
    } else {
      for (std::size_t i = 0; i < kHomeStrategies.size(); ++i) {
        bool down_failed = false;
        auto pressed = run_strategy_press(i, false, down_failed);
        if (pressed.ok()) {
          VQLog("Home dispatched via {}", kHomeStrategies[i].name);
          return {};
        }
        VQLog("Home strategy rejected ({}): {} — {}", down_failed ? "down" : "up", kHomeStrategies[i].name,
              pressed.error().description.empty() ? std::string("no error") : pressed.error().description);
        // Each rejection overwrites the one before, so the last strategy's error is the one
        // reported.
        failure = pressed.error();
      }
      // Also covers an empty strategy table, where the loop would leave no error at all.
      if (!failure || failure->description.empty())
        failure = VQMakeError(5, "SimulatorKit rejected every Home HID strategy.");
    }
    VQLog("HID Home path failed after chrome fallback: {}", failure->localized_description());
    // Lists what was found, so the log shows whether a Home control was absent or present but not
    // clickable.
    if (!inputs.empty()) {
      std::vector<std::string> summaries;
      for (const auto& input : inputs) summaries.push_back(VQChromeInputSummary(input));
      VQLog("Available SimulatorKit chrome inputs: {}", joined(summaries));
    }
    if (!controls.empty()) {
      std::vector<std::string> summaries;
      for (const auto& control : controls) summaries.push_back(VQButtonLikeControlSummary(control));
      VQLog("Available SimulatorKit button-like controls: {}", joined(summaries));
    }
    return *failure;
  });
}

BridgeResult<void> VQPrivateSimulatorDisplayBridge::openAppSwitcher() {
  return on_callback_queue([&]() -> BridgeResult<void> {
    // Checked before the loop because run_strategy_press uses the client without testing it.
    if (!hid_client_) return VQMakeError(5, "SimulatorKit did not provide a headless HID client for App Switcher.");
    std::optional<NativeError> failure;
    for (std::size_t i = 0; i < kHomeStrategies.size(); ++i) {
      bool down_failed = false;
      // Asks for the double press; a strategy that fails partway is abandoned and the next one
      // starts again from its first press.
      auto pressed = run_strategy_press(i, true, down_failed);
      if (pressed.ok()) {
        VQLog("App Switcher dispatched via {}", kHomeStrategies[i].name);
        return {};
      }
      VQLog("App Switcher strategy rejected ({}): {} — {}", down_failed ? "down" : "up", kHomeStrategies[i].name,
            pressed.error().description.empty() ? std::string("no error") : pressed.error().description);
      failure = pressed.error();
    }
    // Ensures an error with a description before the dereferences below, even if the last strategy
    // failed without one.
    if (!failure || failure->description.empty())
      failure = VQMakeError(5, "SimulatorKit rejected every App Switcher HID strategy.");
    VQLog("HID App Switcher path failed: {}", failure->localized_description());
    return *failure;
  });
}

}  // namespace kelmora::native::display
