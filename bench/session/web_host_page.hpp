/*
 * Runs one screen share over a WebSocket. The page sends host-hello when the socket opens,
 * captures and sends an offer only on a start message, then applies the answer and the ICE
 * candidates that arrive. Messages share one peer connection. A candidate that comes before the
 * remote description is held in a list, since addIceCandidate rejects without one, and is added
 * once the answer is set.
 */
#pragma once
// The web host path for the latency comparison: the page captures the screen with
// getDisplayMedia and sends it like the in-webview host (sender tuning and codec order included).

namespace veltrun::bench {

// The codec order must be set before createOffer, because the offer lists codecs in that order.
// Capabilities VP8, H264, VP9, AV1 rank 1, 2, 3, 0 and come out as VP9, H264, VP8, AV1; equal
// ranks keep the browser's order. If setParameters is refused, the share goes on without these
// limits.
inline constexpr const char* kWebHostPage = R"html(<!doctype html>
<meta charset="utf-8"><title>web host</title>
<script>
const ws = new WebSocket(`ws://${location.host}/ws-host`);
const send = (m) => ws.readyState === 1 && ws.send(JSON.stringify(m));
let pc = null;
const pending = [];
ws.onmessage = (e) => handle(JSON.parse(e.data)).catch((err) => send({type: 'host-error', message: String(err)}));
const handle = async (msg) => {
  if (msg.type === 'answer') {
    await pc.setRemoteDescription({type: 'answer', sdp: msg.sdp});
    for (const c of pending) await pc.addIceCandidate(c);
  } else if (msg.type === 'ice_candidate') {
    if (pc && pc.remoteDescription) await pc.addIceCandidate(msg.candidate); else pending.push(msg.candidate);
  } else if (msg.type === 'start') {
    const stream = await navigator.mediaDevices.getDisplayMedia({
      video: {width: {ideal: 1920, max: 3840}, height: {ideal: 1080, max: 2160}, frameRate: {ideal: 60, max: 60}},
      audio: false});
    pc = new RTCPeerConnection({iceServers: []});
    pc.onicecandidate = (ev) => { if (ev.candidate && ev.candidate.candidate) send({type: 'ice_candidate', candidate: ev.candidate.toJSON()}); };
    const track = stream.getVideoTracks()[0];
    track.contentHint = 'text';
    const sender = pc.addTrack(track, stream);
    const params = sender.getParameters();
    if (!params.encodings || !params.encodings.length) params.encodings = [{}];
    Object.assign(params.encodings[0], {maxBitrate: 15000000, maxFramerate: 60, priority: 'high', networkPriority: 'high'});
    params.degradationPreference = 'maintain-resolution';
    await sender.setParameters(params).catch(() => {});
    const tr = pc.getTransceivers()[0];
    const caps = RTCRtpSender.getCapabilities('video').codecs;
    const rank = (c) => c.mimeType.endsWith('/VP9') ? 3 : c.mimeType.endsWith('/H264') ? 2 : c.mimeType.endsWith('/VP8') ? 1 : 0;
    tr.setCodecPreferences([...caps].sort((a, b) => rank(b) - rank(a)));
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    send({type: 'offer', sdp: offer.sdp});
  }
};
ws.onopen = () => send({type: 'host-hello'});
</script>
)html";

}  // namespace veltrun::bench
