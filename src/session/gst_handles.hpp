#pragma once
// Owning handles for the GLib/GStreamer objects the session module uses: every C handle lives in
// a unique_ptr whose deleter releases it. Include this instead of the GStreamer headers.

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API  // the WebRTC library headers require it
#endif
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <memory>
#include <string>

namespace veltrun::gst {

struct ObjectUnref {
  void operator()(gpointer p) const { gst_object_unref(p); }
};
struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct CapsUnref {
  void operator()(GstCaps* p) const { gst_caps_unref(p); }
};
struct PromiseUnref {
  void operator()(GstPromise* p) const { gst_promise_unref(p); }
};
struct StructureFree {
  void operator()(GstStructure* p) const { gst_structure_free(p); }
};
struct SessionDescriptionFree {
  void operator()(GstWebRTCSessionDescription* p) const { gst_webrtc_session_description_free(p); }
};
struct SdpMessageFree {
  void operator()(GstSDPMessage* p) const { gst_sdp_message_free(p); }
};
struct ErrorFree {
  void operator()(GError* p) const { g_error_free(p); }
};
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
// A pipeline is stopped before its last reference goes, so no streaming thread outlives it.
// Never let the last reference drop on one of the pipeline's own streaming threads.
struct PipelineRelease {
  void operator()(GstElement* p) const {
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
  }
};

template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
using ElementPtr = ObjectPtr<GstElement>;
using PadPtr = ObjectPtr<GstPad>;
using BusPtr = ObjectPtr<GstBus>;
using PipelinePtr = std::unique_ptr<GstElement, PipelineRelease>;
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;
using PromisePtr = std::unique_ptr<GstPromise, PromiseUnref>;
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;
using SessionDescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, SessionDescriptionFree>;
using SdpMessagePtr = std::unique_ptr<GstSDPMessage, SdpMessageFree>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using CharPtr = std::unique_ptr<gchar, GFree>;

// Takes a new strong reference to a borrowed GstObject.
template <class T>
ObjectPtr<T> ref(T* object) {
  return ObjectPtr<T>(object ? static_cast<T*>(gst_object_ref(object)) : nullptr);
}

// Copies and frees a g_malloc'd string; empty for null.
inline std::string take_string(gchar* text) {
  CharPtr owned(text);
  return owned ? std::string(owned.get()) : std::string();
}

}  // namespace veltrun::gst
