#pragma once
// The RTP header extension that asks the receiver for a playout delay of zero (minimum and
// maximum 0): a browser viewer then hands each frame to its decoder as soon as it is complete
// instead of holding it in the jitter buffer to smooth playback, which a remote desktop does not
// want. Registered once as a GStreamer element so that the payloader creates it from the
// negotiated "extmap-N" caps field.

#include "core/result.hpp"

namespace veltrun {

inline constexpr const char* kPlayoutDelayUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
// The extension id offered in the SDP ("a=extmap:<id> <uri>").
inline constexpr int kPlayoutDelayExtensionId = 3;

// Registers the element (once per process; after gst_init). Fails only when GStreamer refuses it.
Result<void> register_playout_delay_extension();

}  // namespace veltrun
