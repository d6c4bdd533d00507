/*
 * Prepares GStreamer for the process and takes care of each pipeline's bus and shutdown.
 * `ensure_runtime` stores one outcome that later callers read, `drain_bus` installs the handler
 * that logs and frees bus messages, and `release_pipeline_async` moves the final stop off the
 * calling thread.
 */
#include "session/gst_runtime.hpp"

#include <mutex>
#include <string>

#include "core/log.hpp"
#include "session/playout_delay_ext.hpp"

namespace veltrun::gst {
namespace {

// Runs on whichever thread posts the message, often a streaming thread, so it only logs and must
// not wait or change the pipeline's state.
GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer) {
  const auto type = GST_MESSAGE_TYPE(message);
  if (type == GST_MESSAGE_ERROR || type == GST_MESSAGE_WARNING) {
    GError* raw = nullptr;
    gchar* debug_raw = nullptr;
    if (type == GST_MESSAGE_ERROR)
      gst_message_parse_error(message, &raw, &debug_raw);
    else
      gst_message_parse_warning(message, &raw, &debug_raw);
    // The parse calls hand over ownership of both the error and the debug text, so each gets a
    // handle even though the debug text is not logged.
    ErrorPtr e(raw);
    CharPtr debug(debug_raw);
    const std::string source = GST_MESSAGE_SRC(message) ? GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) : "?";
    if (type == GST_MESSAGE_ERROR)
      log::error(log::kWebrtc, "[webrtc] pipeline error from {}: {}", source, e ? e->message : "?");
    else
      log::debug(log::kWebrtc, "[webrtc] pipeline warning from {}: {}", source, e ? e->message : "?");
  }
  // A sync handler that drops a message owns it; each message holds its source, so a kept one
  // keeps the whole webrtcbin (and its ICE threads) alive after the session.
  gst_message_unref(message);
  return GST_BUS_DROP;
}

}  // namespace

Result<void> ensure_runtime() {
  static std::once_flag once;
  static std::string error;  // written once, under call_once
  std::call_once(once, [] {
    GError* raw = nullptr;
    if (!gst_init_check(nullptr, nullptr, &raw)) {
      ErrorPtr e(raw);
      error = std::string("GStreamer initialisation failed: ") + (e ? e->message : "unknown error");
      return;
    }
    for (const char* name :
         {"webrtcbin", "appsrc", "rtph264pay", "capsfilter", "fakesink", "nicesrc", "dtlssrtpenc", "sctpenc"}) {
      ObjectPtr<GstElementFactory> factory(gst_element_factory_find(name));
      if (!factory) {
        error = std::string("GStreamer element ") + name + " is not installed";
        return;
      }
    }
    // Reached only when every element was found, so `error` holds the first failure and no later
    // one replaces it.
    if (auto ok = register_playout_delay_extension(); !ok) error = ok.error();
  });
  if (!error.empty()) return fail(error);
  return {};
}

void drain_bus(GstElement* pipeline) {
  BusPtr bus(gst_element_get_bus(pipeline));
  gst_bus_set_sync_handler(bus.get(), &on_bus_message, nullptr, nullptr);
}

void release_pipeline_async(PipelinePtr pipeline) {
  if (!pipeline) return;
  GstElement* element = pipeline.release();
  // `release` gave up the handle without running its deleter; that reference now belongs to this
  // call, whose last callback drops it after the state change.
  gst_element_call_async(
      element, [](GstElement* e, gpointer) { gst_element_set_state(e, GST_STATE_NULL); }, element,
      [](gpointer e) { gst_object_unref(e); });
}

}  // namespace veltrun::gst
