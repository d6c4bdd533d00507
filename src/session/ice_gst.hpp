#pragma once
// The ICE side of webrtcbin: its STUN and TURN servers, its agent's settings, and the m-line a
// remote candidate belongs to.

#include <vector>

#include "core/result.hpp"
#include "session/gst_handles.hpp"
#include "session/ice_servers.hpp"
#include "session/signaling_message.hpp"

namespace veltrun::gst {

// Sets the servers (a rejected entry fails; TURN URLs hold secrets and are never shown) and
// prepares the ICE agent: answered keepalives, and loopback where it is the only interface.
Result<void> configure_ice(GstElement* webrtc, const std::vector<IceServer>& servers);

// The m-line of the current remote description that `candidate` names by sdpMid or
// sdpMLineIndex; fails without a remote description or for an m-line it does not have.
Result<guint> candidate_mline(GstElement* webrtc, const IceCandidateInit& candidate);

}  // namespace veltrun::gst
