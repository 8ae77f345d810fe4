#pragma once
// The one road every input takes into the simulator: an Indigo HID message handed to
// SimulatorKit's legacy HID client, waited for up to 3 s.
#include <cstdint>

#include "native/display/private_frameworks.hpp"
#include "platform/objc/object.hpp"

namespace kelmora::native::display {

//! Delivers `message` (malloc'ed by a builder; with `free_when_done` the client frees it).
//! Errors: "Private SimulatorKit HID transport was unavailable." (no client or message),
//! "Timed out waiting for SimulatorKit HID delivery.", or the completion's error.
BridgeResult<void> VQSendHIDMessage(const platform::objc::ObjectRef& client, void* message, bool free_when_done);

//! IndigoHIDMessageForButton(code, operation 1 down / 2 up, target).
BridgeResult<void*> VQCreateButtonMessage(std::uint32_t code, std::uint32_t operation, std::uint32_t target);
//! IndigoHIDMessageForHIDArbitrary(target, usage page, usage, operation).
BridgeResult<void*> VQCreateArbitraryHIDMessage(std::uint32_t target, std::uint32_t usage_page, std::uint32_t usage,
                                                std::uint32_t operation);

}  // namespace kelmora::native::display
