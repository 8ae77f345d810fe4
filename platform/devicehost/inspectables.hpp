#pragma once
// What a device host reports to its inspector daemon: every app with a running process, with
// the web views of the screen it shows as its pages, and the built-in browser ("Safari",
// com.apple.mobilesafari, the host's own process) while it is in front, with its open URL as
// its page.
#include <vector>

#include "platform/devicehost/device_core.hpp"
#include "platform/webinspector/inspectable.hpp"

namespace kelmora::platform::devicehost {

std::vector<webinspector::InspectableApplication> inspectable_applications(const DeviceCore& core, long host_pid);

}  // namespace kelmora::platform::devicehost
