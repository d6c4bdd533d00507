#include "session/ice_gst.hpp"

#include <agent.h>
#include <interfaces.h>

#include <optional>
#include <string>

#include "core/log.hpp"

namespace veltrun::gst {
namespace {

// libnice leaves loopback out of gathering; where it is the only interface, ICE would have no
// candidate at all, so loopback is offered explicitly then.
void prepare_agent(GstElement* webrtc) {
  ObjectPtr<GstWebRTCICE> ice;
  {
    GstWebRTCICE* raw = nullptr;
    g_object_get(webrtc, "ice-agent", &raw, nullptr);
    ice.reset(raw);
  }
  if (!ice || !g_object_class_find_property(G_OBJECT_GET_CLASS(ice.get()), "agent")) return;
  GObjectPtr<NiceAgent> agent;
  {
    NiceAgent* raw = nullptr;
    g_object_get(ice.get(), "agent", &raw, nullptr);
    agent.reset(raw);
  }
  if (!agent) return;
  // Keepalives that expect an answer: a peer that has gone silent makes the connection fail
  // instead of leaving it "connected" for ever (the session then closes itself).
  if (GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(agent.get()), "keepalive-conncheck");
      spec && (spec->flags & G_PARAM_WRITABLE) && !(spec->flags & G_PARAM_CONSTRUCT_ONLY))
    g_object_set(agent.get(), "keepalive-conncheck", TRUE, nullptr);
  GList* ips = nice_interfaces_get_local_ips(FALSE);
  const bool has_other = ips != nullptr;
  g_list_free_full(ips, g_free);
  if (has_other) return;
  NiceAddress address;
  nice_address_init(&address);
  if (nice_address_set_from_string(&address, "127.0.0.1") && nice_agent_add_local_address(agent.get(), &address))
    log::debug(log::kWebrtc, "[ice] no network interface but loopback: gathering on 127.0.0.1");
}

}  // namespace

Result<void> configure_ice(GstElement* webrtc, const std::vector<IceServer>& servers) {
  auto stack_servers = to_stack_ice_servers(servers);
  if (!stack_servers) return fail(stack_servers.error());
  if (stack_servers->stun) g_object_set(webrtc, "stun-server", stack_servers->stun->c_str(), nullptr);
  for (const std::string& turn : stack_servers->turn) {
    gboolean added = FALSE;
    g_signal_emit_by_name(webrtc, "add-turn-server", turn.c_str(), &added);
    if (!added) return fail("the WebRTC stack refused a TURN server");  // the URL holds secrets: not shown
  }
  prepare_agent(webrtc);
  return {};
}

Result<guint> candidate_mline(GstElement* webrtc, const IceCandidateInit& candidate) {
  GstWebRTCSessionDescription* raw = nullptr;
  g_object_get(webrtc, "remote-description", &raw, nullptr);
  SessionDescriptionPtr remote(raw);
  if (!remote) return fail("cannot add an ICE candidate before the remote description is set");
  const guint medias = gst_sdp_message_medias_len(remote->sdp);
  std::optional<guint> mline;
  if (candidate.sdp_mid && !candidate.sdp_mid->empty()) {
    for (guint i = 0; i < medias; ++i) {
      const char* mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(remote->sdp, i), "mid");
      if (mid && *candidate.sdp_mid == mid) mline = i;
    }
    if (!mline) return fail("ICE candidate for unknown sdpMid " + *candidate.sdp_mid);
  } else if (candidate.sdp_mline_index) {
    mline = *candidate.sdp_mline_index;
  } else {
    return fail("ICE candidate without sdpMid or sdpMLineIndex");
  }
  if (*mline >= medias) return fail("ICE candidate for m-line " + std::to_string(*mline) + " which does not exist");
  return *mline;
}

}  // namespace veltrun::gst
