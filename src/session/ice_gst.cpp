#include "session/ice_gst.hpp"

#include <agent.h>
#include <gio/gio.h>
#include <interfaces.h>
#include <sys/socket.h>

#include <optional>
#include <string>

#include "core/log.hpp"

namespace veltrun::gst {
namespace {

// The receive buffer asked for on the socket that carries the session. A data channel's peer may
// send its whole SCTP window (1 MiB) in one burst; the system's default buffer (about 200 KiB)
// holds less than a fifth of it, so a receiving thread that is not scheduled at once lost
// datagrams, and every loss halved the sender's rate: file transfers stalled at a few MB/s. The
// system caps the request at its own maximum (net.core.rmem_max) and doubles it for bookkeeping.
constexpr gint kSessionReceiveBuffer = 4 * 1024 * 1024;

void widen_receive_buffer(NiceAgent* agent, guint stream_id, guint component_id, gchar*, gchar*, gpointer) {
  GObjectPtr<GSocket> socket(nice_agent_get_selected_socket(agent, stream_id, component_id));
  if (!socket) return;  // a TCP or relayed pair: not a datagram socket of ours
  GError* error = nullptr;
  if (!g_socket_set_option(socket.get(), SOL_SOCKET, SO_RCVBUF, kSessionReceiveBuffer, &error)) {
    log::warn(log::kWebrtc, "[ice] could not enlarge the session socket's receive buffer: {}",
              error ? error->message : "unknown error");
    g_clear_error(&error);
    return;
  }
  gint granted = 0;
  if (g_socket_get_option(socket.get(), SOL_SOCKET, SO_RCVBUF, &granted, nullptr))
    log::debug(log::kWebrtc, "[ice] session socket receive buffer: {} KiB", granted / 1024);
}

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
  g_signal_connect(agent.get(), "new-selected-pair", G_CALLBACK(&widen_receive_buffer), nullptr);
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
