#pragma once
// The GStreamer runtime of the session module: its one-time start-up (with the check that every
// element a peer connection needs is installed) and the bus of each pipeline.

#include "core/result.hpp"
#include "session/gst_handles.hpp"

namespace veltrun::gst {

// Initialises GStreamer once per process; every later call answers the first outcome.
Result<void> ensure_runtime();

// Nobody pops a peer connection's bus: its messages are logged (errors and warnings) and dropped
// at once, so none pile up and none keeps the pipeline's elements alive after the session.
void drain_bus(GstElement* pipeline);

// Stops and releases `pipeline` on GStreamer's own worker thread: for a release that may happen
// on one of the pipeline's streaming threads, where stopping it in place would deadlock.
void release_pipeline_async(PipelinePtr pipeline);

}  // namespace veltrun::gst
