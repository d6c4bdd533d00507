#pragma once
// The H.264 send track on webrtcbin: appsrc → rtph264pay → capsfilter → webrtcbin, a send-only
// transceiver that offers packetization-mode 1 and the playout-delay extension, and the viewer's
// key-frame requests (upstream force-key-unit events) passed on to the track.

#include <memory>

#include "core/result.hpp"
#include "session/gst_handles.hpp"
#include "session/video_track.hpp"

namespace veltrun::gst {

// Adds the track's elements to `pipeline` and links them to `webrtc`; the caller holds the
// graph's lock.
Result<std::shared_ptr<VideoTrack>> add_h264_send_track(GstElement* pipeline, GstElement* webrtc);

}  // namespace veltrun::gst
