#pragma once
// GStreamer and GLib support for the WebRTC code: owning handles, promise replies awaited with a
// limit, and signal connections that hold a value of their own. Included by the stack's sources
// only; nothing outside src/transport/webrtc sees a GStreamer type.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include "error/result.hpp"

namespace kelmora::transport::webrtc::gst {

struct ObjectUnref {
  void operator()(gpointer object) const {
    if (object) gst_object_unref(object);
  }
};
//! An owned GstObject reference.
template <class T>
using GstPtr = std::unique_ptr<T, ObjectUnref>;

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
//! An owned GObject reference (of an object that is not a GstObject).
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct TypeClassUnref {
  void operator()(gpointer klass) const {
    if (klass) g_type_class_unref(klass);
  }
};
//! A held type class (`g_type_class_ref`).
template <class T>
using TypeClassPtr = std::unique_ptr<T, TypeClassUnref>;

struct CapsUnref {
  void operator()(GstCaps* caps) const {
    if (caps) gst_caps_unref(caps);
  }
};
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;

struct BufferUnref {
  void operator()(GstBuffer* buffer) const {
    if (buffer) gst_buffer_unref(buffer);
  }
};
using BufferPtr = std::unique_ptr<GstBuffer, BufferUnref>;

struct SdpFree {
  void operator()(GstSDPMessage* message) const {
    if (message) gst_sdp_message_free(message);
  }
};
using SdpPtr = std::unique_ptr<GstSDPMessage, SdpFree>;

struct DescriptionFree {
  void operator()(GstWebRTCSessionDescription* description) const {
    if (description) gst_webrtc_session_description_free(description);
  }
};
using DescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, DescriptionFree>;

struct PromiseUnref {
  void operator()(GstPromise* promise) const {
    if (promise) gst_promise_unref(promise);
  }
};
using PromisePtr = std::unique_ptr<GstPromise, PromiseUnref>;

struct CharFree {
  void operator()(gchar* text) const { g_free(text); }
};
using GText = std::unique_ptr<gchar, CharFree>;

//! The message of `error` (freed here), else `fallback`.
std::string gerror_text(GError* error, std::string_view fallback);

//! A promise whose reply is awaited with a limit on a blocking thread.
class PromiseWait {
 public:
  static constexpr std::chrono::seconds kLimit{10};

  PromiseWait();
  GstPromise* get() const { return promise_.get(); }
  //! The reply (owned by the promise), or an error text naming `what`.
  error::Result<const GstStructure*> wait(std::string_view what);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  PromisePtr promise_;
};

//! Connects `callback` to `signal` of `instance`; the callback's user data is a `Ptr*` holding
//! `held`, freed when the connection goes.
template <class Ptr>
gulong connect_signal(gpointer instance, const char* signal, GCallback callback, Ptr held) {
  return g_signal_connect_data(
      instance, signal, callback, new Ptr(std::move(held)),
      [](gpointer data, GClosure*) { delete static_cast<Ptr*>(data); }, GConnectFlags(0));
}

}  // namespace kelmora::transport::webrtc::gst
