// The streaming-session functions of the C interface. Every function holds its own pool and runs
// in the boundary guard; a NULL handle does nothing and gives false, 0 or "{}" with "Unknown
// native error.".
#include <exception>
#include <optional>

#include "native/capi/boundary.hpp"
#include "native/capi/conversions.hpp"
#include "native/capi/interface_errors.hpp"
#include "native/runtime/autorelease_pool.hpp"
#include "native/session/native_session.hpp"
#include "zrp_native.h"

namespace {

using kelmora::native::AutoreleasePool;
using kelmora::native::NativeError;
using kelmora::native::NativeException;
using kelmora::native::display::BridgeResult;
using kelmora::native::session::ZRPNativeSession;
namespace capi = kelmora::native::capi;

// The C handle is the object's own address under an opaque type. This undoes the cast in
// zrp_native_session_create, so only a handle from there that has not been destroyed may be
// passed.
ZRPNativeSession* from_handle(zrp_native_session* handle) { return reinterpret_cast<ZRPNativeSession*>(handle); }

// Success leaves the error slot untouched here, so a C caller must decide by the returned bool and
// not by whether the slot changed.
bool report(const BridgeResult<void>& result, char** error) {
  if (result.ok()) return true;
  capi::ZRPSetErrorMessage(error, result.error());
  return false;
}

// One input or start call: false with the unknown-error text for a NULL handle.
template <class Call>
bool with_session(zrp_native_session* session, char** error, Call call) {
  // Declared first and so destroyed last: objects autoreleased during the call live until report()
  // has written the error text.
  AutoreleasePool pool;
  if (session == nullptr) {
    capi::ZRPSetErrorMessage(error, std::nullopt);
    return false;
  }
  return report(call(*from_handle(session)), error);
}

// For calls without an error slot. A NULL handle is skipped silently, and the C caller cannot tell
// that from a call that ran.
template <class Call>
void on_session(zrp_native_session* session, Call call) {
  AutoreleasePool pool;
  if (session != nullptr) call(*from_handle(session));
}

}  // namespace

extern "C" zrp_native_session* zrp_native_session_create(const char* udid, char** error) {
  return capi::ZRPGuardedCall(error, nullptr, [&]() -> zrp_native_session* {
    AutoreleasePool pool;
    // This inner catch sees a NativeException before the outer guard does, which gives a failed
    // creation its own domain, code 91 and text. Other exception types pass through to the guard.
    try {
      auto created = ZRPNativeSession::initWithUDID(capi::text_argument(udid));
      // The reference moves to the C caller here, and the release() in zrp_native_session_destroy
      // is its counterpart. Each handle therefore needs exactly one destroy call, after which it
      // must not be used.
      if (created.ok()) return reinterpret_cast<zrp_native_session*>(created->release_ownership());
      capi::ZRPSetErrorMessage(error, created.error());
    } catch (const NativeException& exception) {
      capi::ZRPSetErrorMessage(error, capi::session_creation_threw_error(exception));
    }
    return nullptr;
  });
}

extern "C" void zrp_native_session_destroy(zrp_native_session* session) {
  capi::ZRPGuardedCall([&] {
    if (session == nullptr) return;
    AutoreleasePool pool;
    ZRPNativeSession* object = from_handle(session);
    // The order matters: release() may drop the last reference, so disconnect() has to run while
    // the object is certain to be alive.
    object->disconnect();
    object->release();
  });
}

extern "C" bool zrp_native_session_start(zrp_native_session* session, char** error) {
  return capi::ZRPGuardedCall(error, false, [&]() -> bool {
    // The lambda only forwards; with_session handles the NULL handle and report() turns the
    // session's result into the bool and the error text.
    return with_session(session, error, [](ZRPNativeSession& s) { return s.start(); });
  });
}

extern "C" void zrp_native_session_request_refresh(zrp_native_session* session) {
  capi::ZRPGuardedCall([&] {
    on_session(session, [](ZRPNativeSession& s) { s.requestRefresh(); });
  });
}

extern "C" void zrp_native_session_request_keyframe(zrp_native_session* session) {
  capi::ZRPGuardedCall([&] {
    on_session(session, [](ZRPNativeSession& s) { s.requestKeyFrame(); });
  });
}

extern "C" void zrp_native_session_reconfigure_video_encoder(zrp_native_session* session) {
  capi::ZRPGuardedCall([&] {
    on_session(session, [](ZRPNativeSession& s) { s.reconfigureVideoEncoder(); });
  });
}

extern "C" void zrp_native_session_set_client_foreground(zrp_native_session* session, bool foreground) {
  capi::ZRPGuardedCall([&] {
    on_session(session, [foreground](ZRPNativeSession& s) { s.setClientForeground(foreground); });
  });
}

extern "C" char* zrp_native_session_video_encoder_stats(zrp_native_session* session) {
  // There is no error slot to fill, so the failure handler is empty and a caught exception shows
  // only as a NULL return. Callers need to handle NULL as well as "{}".
  return kelmora::native::guard_c_entry(nullptr, [&]() -> char* {
    AutoreleasePool pool;
    nlohmann::ordered_json stats;
    // With a NULL handle, stats keeps the JSON null that ordered_json starts with. The next check
    // turns that, like any other value that is not an object, into an empty object.
    if (session != nullptr) stats = from_handle(session)->videoEncoderStats();
    if (!stats.is_object()) stats = nlohmann::ordered_json::object();
    char* text = capi::ZRPJSONStringFromObject(stats, nullptr);
    // The fallback is a copy and not the literal itself, because returned strings are released
    // with zrp_native_free_string, which ends in std::free.
    return text != nullptr ? text : capi::ZRPCopyCString("{}");
  }, [](auto) {});
}

extern "C" uint32_t zrp_native_session_rotation_quarter_turns(zrp_native_session* session) {
  return kelmora::native::guard_c_entry(0u, [&]() -> uint32_t {
    AutoreleasePool pool;
    if (session == nullptr) return 0;
    // The mask keeps the two lowest bits, so the result stays within 0 to 3. A count of 5 gives 1,
    // and a count of -1 would cast to 0xFFFFFFFF and give 3, the same orientation.
    return static_cast<uint32_t>(from_handle(session)->rotationQuarterTurns()) & 3u;
  }, [](auto) {});
}

extern "C" bool zrp_native_session_send_touch(zrp_native_session* session, const char* phase, double x, double y,
                                              char** error) {
  return capi::ZRPGuardedCall(error, false, [&]() -> bool {
    // The lambda borrows this local string by reference. That is sound because with_session runs
    // the lambda before it returns; a session method that kept the reference for later would need
    // its own copy.
    const std::string word = capi::text_argument(phase);
    return with_session(session, error, [&](ZRPNativeSession& s) { return s.sendTouchAtX(x, y, word); });
  });
}

extern "C" bool zrp_native_session_send_edge_touch(zrp_native_session* session, const char* phase, uint32_t edge,
                                                   double x, double y, char** error) {
  return capi::ZRPGuardedCall(error, false, [&]() -> bool {
    const std::string word = capi::text_argument(phase);
    // The argument order changes here: the C function takes the edge before the coordinates, the
    // session method takes it last. Both are numbers, so a mix-up could compile through implicit
    // conversion.
    return with_session(session, error, [&](ZRPNativeSession& s) { return s.sendEdgeTouchAtX(x, y, word, edge); });
  });
}

extern "C" bool zrp_native_session_send_multitouch(zrp_native_session* session, const char* phase, double x1,
                                                   double y1, double x2, double y2, char** error) {
  return capi::ZRPGuardedCall(error, false, [&]() -> bool {
    const std::string word = capi::text_argument(phase);
    // One phase word covers both points, so the two contacts cannot be given different phases in
    // one call.
    return with_session(session, error,
                        [&](ZRPNativeSession& s) { return s.sendMultiTouchAtX1(x1, y1, x2, y2, word); });
  });
}

extern "C" bool zrp_native_session_send_key(zrp_native_session* session, uint16_t usage, uint32_t modifiers,
                                            char** error) {
  return capi::ZRPGuardedCall(error, false, [&]() -> bool {
    return with_session(session, error, [&](ZRPNativeSession& s) { return s.sendKeyCode(usage, modifiers); });
  });
}

extern "C" bool zrp_native_session_press_home(zrp_native_session* session, char** error) {
  return capi::ZRPGuardedCall(error, false, [&]() -> bool {
    return with_session(session, error, [](ZRPNativeSession& s) { return s.pressHome(); });
  });
}

extern "C" bool zrp_native_session_press_button(zrp_native_session* session, const char* button,
                                                uint32_t duration_ms, char** error) {
  return capi::ZRPGuardedCall(error, false, [&]() -> bool {
    const std::string name = capi::text_argument(button);
    // The caller gives a duration in milliseconds and no pressed state, unlike
    // zrp_native_session_send_button, where the caller states pressed or not itself.
    return with_session(session, error,
                        [&](ZRPNativeSession& s) { return s.pressHardwareButtonNamed(name, duration_ms); });
  });
}

extern "C" bool zrp_native_session_send_button(zrp_native_session* session, const char* button, bool pressed,
                                               bool has_usage, uint32_t usage_page, uint32_t usage, char** error) {
  return capi::ZRPGuardedCall(error, false, [&]() -> bool {
    const std::string name = capi::text_argument(button);
    // C has no optional, so has_usage decides for page and usage together. If it is false, both
    // become nullopt whatever the numbers are; if it is true, even 0 is passed on as a real value.
    const auto page = has_usage ? std::optional<std::uint32_t>(usage_page) : std::nullopt;
    const auto code = has_usage ? std::optional<std::uint32_t>(usage) : std::nullopt;
    return with_session(session, error,
                        [&](ZRPNativeSession& s) { return s.sendHardwareButtonNamed(name, pressed, page, code); });
  });
}

extern "C" bool zrp_native_session_rotate_crown(zrp_native_session* session, double delta, char** error) {
  return capi::ZRPGuardedCall(error, false, [&]() -> bool {
    return with_session(session, error, [&](ZRPNativeSession& s) { return s.rotateDigitalCrownByDelta(delta); });
  });
}

extern "C" bool zrp_native_session_open_app_switcher(zrp_native_session* session, char** error) {
  return capi::ZRPGuardedCall(error, false, [&]() -> bool {
    return with_session(session, error, [](ZRPNativeSession& s) { return s.openAppSwitcher(); });
  });
}

extern "C" bool zrp_native_session_rotate_right(zrp_native_session* session, char** error) {
  return capi::ZRPGuardedCall(error, false, [&]() -> bool {
    return with_session(session, error, [](ZRPNativeSession& s) { return s.rotateRight(); });
  });
}

extern "C" bool zrp_native_session_rotate_left(zrp_native_session* session, char** error) {
  return capi::ZRPGuardedCall(error, false, [&]() -> bool {
    return with_session(session, error, [](ZRPNativeSession& s) { return s.rotateLeft(); });
  });
}

extern "C" void zrp_native_session_set_frame_callback(zrp_native_session* session, zrp_native_frame_callback callback,
                                                      void* user_data) {
  capi::ZRPGuardedCall([&] {
    // This layer neither reads nor frees user_data; it hands over the plain pointer. What it
    // points to must stay valid for as long as the session may call the callback.
    on_session(session, [&](ZRPNativeSession& s) { s.setFrameCallback(callback, user_data); });
  });
}

extern "C" void zrp_native_session_set_end_callback(zrp_native_session* session,
                                                    zrp_native_session_end_callback callback, void* user_data) {
  capi::ZRPGuardedCall([&] {
    // With a NULL handle the callback is not registered anywhere, and this function has no way to
    // report that.
    on_session(session, [&](ZRPNativeSession& s) { s.setEndCallback(callback, user_data); });
  });
}
