#pragma once
// The reference sender of the latency benchmark: an off-the-shelf GStreamer capture and encode
// (ximagesrc → videoconvert → openh264enc → h264parse, the elements' defaults apart from the
// frame rate and the bit rate) whose access units go to the session's video track, so that it
// reaches the viewer through the same webrtcbin session as the native path. Key frames come
// from openh264enc's own interval and from the track's requests (an upstream force-key-unit).

#include <string>

#include "session/host_media.hpp"

namespace veltrun::bench {

// The capture and encode part of the pipeline, for the benchmark's output.
extern const char* const kGstSenderPipeline;

HostMediaStarter gstreamer_sender_media();

}  // namespace veltrun::bench
