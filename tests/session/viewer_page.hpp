#pragma once
// The viewer page served by ViewerServer.

namespace veltrun::test {

inline constexpr const char* kViewerPage = R"html(<!doctype html>
<meta charset="utf-8"><title>viewer</title>
<script>
const ws = new WebSocket(`ws://${location.host}/ws`);
const send = (m) => ws.readyState === 1 && ws.send(JSON.stringify(m));
const report = (m) => send(Object.assign({type: 'report'}, m));
let pc = null;
let pending = [];
let frames = 0;
let latencyBlock = 0;  // > 0: read the time stamp barcode (stampBlocks blocks of this size, top left)
const stampBlocks = 32;  // 24 bits of stamp, then 8 check bits (tests/support/stamp_barcode.hpp)
let latencies = [], readbacks = [], torn = 0;
let lastStamp = -1, lastCode = -1, lastReport = 0;
// The barcode's check bits: CRC-8 (polynomial 0x07) of the stamp's three bytes.
function stampCrc(stamp) {
  let crc = 0;
  for (const shift of [16, 8, 0]) {
    crc ^= (stamp >> shift) & 0xff;
    for (let i = 0; i < 8; i++) crc = crc & 0x80 ? ((crc << 1) ^ 0x07) & 0xff : (crc << 1) & 0xff;
  }
  return crc;
}

function f32(view, offset, value) { view.setFloat32(offset, value, true); }
function compactMove(nx, ny) {
  const b = new ArrayBuffer(9); const v = new DataView(b);
  v.setUint8(0, 1); f32(v, 1, nx); f32(v, 5, ny); return b;
}
function compactDown(nx, ny, button) {
  const b = new ArrayBuffer(10); const v = new DataView(b);
  v.setUint8(0, 2); f32(v, 1, nx); f32(v, 5, ny); v.setUint8(9, button); return b;
}

async function readFrames(track) {
  const reader = new MediaStreamTrackProcessor({track}).readable.getReader();
  const canvas = new OffscreenCanvas(16, 16);
  const ctx = canvas.getContext('2d', {willReadFrequently: true});
  // Only small regions are read back: copying whole frames would slow the viewer down.
  const sample = (frame, x, y) => {
    ctx.drawImage(frame, x - 8, y - 8, 16, 16, 0, 0, 16, 16);
    const p = ctx.getImageData(8, 8, 1, 1).data;
    return [p[0], p[1], p[2]];
  };
  const bar = new OffscreenCanvas(stampBlocks * Math.max(latencyBlock, 1), Math.max(latencyBlock, 1));
  const barCtx = bar.getContext('2d', {willReadFrequently: true});
  // The brightness (0-255) of the barcode's pixels, row by row: copied out of a decoded frame in
  // its own planar format (only the strip; drawing the frame converts the whole picture first).
  const barcodeLuma = async (frame, b) => {
    const rect = {x: 0, y: 0, width: stampBlocks * b, height: b};
    if (/^(I420|I420A|I422|I444|NV12)$/.test(frame.format || '')) {
      const buf = new Uint8Array(frame.allocationSize({rect}));
      const [y] = await frame.copyTo(buf, {rect});
      return (x, row) => buf[y.offset + row * y.stride + x];
    }
    barCtx.drawImage(frame, 0, 0, stampBlocks * b, b, 0, 0, stampBlocks * b, b);
    const px = barCtx.getImageData(0, 0, stampBlocks * b, b).data;
    return (x, row) => { const o = (row * stampBlocks * b + x) * 4; return (px[o] + px[o + 1] + px[o + 2]) / 3; };
  };
  for (;;) {
    const {value: frame, done} = await reader.read();
    if (done) return;
    // The frame is the page's from here: a viewer would present it now. Reading its stamp back
    // is the measurement's own work, not part of the delay.
    const arrived = Date.now();
    frames++;
    if (latencyBlock > 0) {
      const b = latencyBlock;
      const luma = await barcodeLuma(frame, b);
      let code = 0;
      for (let i = 0; i < stampBlocks; i++) code = code * 2 + (luma(i * b + (b >> 1), b >> 1) > 128 ? 1 : 0);
      const v = Math.floor(code / 256);
      // A picture without the barcode reads all zeros; one whose check bits do not match shows
      // parts of two stamps (torn) or a misread block: counted, never timed.
      if (code !== 0) {
        if (stampCrc(v) !== code % 256) {
          if (code !== lastCode) torn++;
        } else if (v !== lastStamp) {
          // Only the first frame that shows a new stamp counts: a repeated picture is no new change.
          latencies.push(((arrived % 16777216) - v + 16777216) % 16777216);
          readbacks.push(Date.now() - arrived);
          lastStamp = v;
        }
      }
      lastCode = code;
      if (latencies.length >= 30 || (latencies.length && Date.now() - lastReport > 500)) {
        report({what: 'lat', values: latencies, readbacks, torn});
        latencies = [];
        readbacks = [];
        torn = 0;
        lastReport = Date.now();
      }
    }
    // A measuring viewer samples only its first frames: each sample draws the whole picture.
    if (frames <= 3 || (frames % 15 === 1 && latencyBlock === 0)) {
      const w = frame.displayWidth, h = frame.displayHeight;
      report({what: 'frame', frames, width: w, height: h, rgb: sample(frame, w / 2, h / 2),
              left: sample(frame, w / 4, h / 2), right: sample(frame, 3 * w / 4, h / 2)});
    }
    frame.close();
  }
}

async function reportStats() {
  if (!pc) return;
  const stats = await pc.getStats();
  let codec = null, pair = null, local = null, inbound = null;
  stats.forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') inbound = s; });
  stats.forEach((s) => {
    if (inbound && s.id === inbound.codecId) codec = s;
    if (s.type === 'transport' && s.selectedCandidatePairId) pair = stats.get(s.selectedCandidatePairId);
  });
  if (pair) local = stats.get(pair.localCandidateId);
  report({what: 'stats', mimeType: codec && codec.mimeType, fmtp: codec && codec.sdpFmtpLine,
          localCandidateType: local && local.candidateType, pliCount: inbound && inbound.pliCount,
          firCount: inbound && inbound.firCount, framesDecoded: inbound && inbound.framesDecoded,
          totalDecodeTime: inbound && inbound.totalDecodeTime, jitterBufferDelay: inbound && inbound.jitterBufferDelay,
          jitterBufferEmittedCount: inbound && inbound.jitterBufferEmittedCount,
          totalProcessingDelay: inbound && inbound.totalProcessingDelay});
}

async function onOffer(msg, config) {
  latencyBlock = config.latencyBlock || 0;
  pc = new RTCPeerConnection({iceServers: config.iceServers || [],
                              iceTransportPolicy: config.relayOnly ? 'relay' : 'all'});
  pc.onicecandidate = (e) => { if (e.candidate && e.candidate.candidate) send({type: 'ice_candidate', candidate: e.candidate.toJSON()}); };
  pc.onconnectionstatechange = () => report({what: 'state', state: pc.connectionState});
  pc.ontrack = (e) => { e.receiver.jitterBufferTarget = 0; readFrames(e.track); };
  // Runs `fn` once the channel is open: at its open event, or at once when the channel was
  // announced open already (then no open event need follow).
  const whenOpen = (ch, fn) => {
    let done = false;
    const run = () => { if (!done) { done = true; fn(); } };
    ch.onopen = run;
    if (ch.readyState === 'open') queueMicrotask(run);
  };
  pc.ondatachannel = (e) => {
    const ch = e.channel;
    ch.binaryType = 'arraybuffer';
    // For a failure's message: when each channel appeared, in which state, and how it ended.
    report({what: 'datachannel', label: ch.label, state: ch.readyState});
    ch.onerror = (err) => report({what: 'channel-error', label: ch.label, error: String(err.error && err.error.message)});
    ch.onclose = () => report({what: 'channel-closed', label: ch.label});
    if (ch.label === 'clipboard-files') {
      ch.onmessage = (m) => report({what: 'transfer-message', message: JSON.parse(m.data)});
      whenOpen(ch, () => {
        report({what: 'transfer-channel', label: ch.label, ordered: ch.ordered, maxRetransmits: ch.maxRetransmits});
        ch.send(JSON.stringify({type: 'ping'}));
        ch.send(JSON.stringify({type: 'clipboard-text', text: '뷰어 텍스트'}));
        ch.send(new TextEncoder().encode(JSON.stringify({type: 'clipboard-text', text: 'binary'})).buffer);
        ch.send(JSON.stringify({type: 'file-start', transferId: 't1', fileName: 'a.bin', size: 1, totalChunks: 1}));
        report({what: 'sent', label: ch.label, bufferedAmount: ch.bufferedAmount, state: ch.readyState});
      });
      return;
    }
    if (ch.label !== 'input') return;  // this viewer speaks on the input channel only
    // A measuring viewer (config.quiet) only watches: its probes would move the host's monitor.
    if (config.quiet) return;
    ch.onmessage = (m) => { if (typeof m.data === 'string') report({what: 'channel-message', message: JSON.parse(m.data)}); };
    whenOpen(ch, () => {
      report({what: 'channel', label: ch.label, ordered: ch.ordered, maxRetransmits: ch.maxRetransmits});
      ch.send(JSON.stringify({type: 'switch-monitor', monitorIndex: 7}));  // no such monitor
      ch.send(JSON.stringify({type: 'switch-monitor', monitorIndex: 1}));
      ch.send(JSON.stringify({type: 'get-monitors'}));
      ch.send(JSON.stringify({type: 'ping'}));
      ch.send(JSON.stringify({type: 'clipboard-text', text: 'x'}));
      ch.send('not json');
      ch.send(new Uint8Array([1, 0, 0]).buffer);  // too short for a compact event
      ch.send(JSON.stringify({eventType: 'keydown', key: 'a', code: 'KeyA'}));
      ch.send(compactMove(0.25, 0.75));
      ch.send(compactDown(0.5, 0.5, 2));
      ch.send(new TextEncoder().encode(JSON.stringify({eventType: 'wheel', deltaX: 0, deltaY: 120})).buffer);
      report({what: 'sent', label: ch.label, bufferedAmount: ch.bufferedAmount, state: ch.readyState});
    });
  };
  await pc.setRemoteDescription({type: 'offer', sdp: msg.sdp});
  for (const c of pending) await pc.addIceCandidate(c).catch((err) => report({what: 'error', error: String(err)}));
  pending = [];
  const answer = await pc.createAnswer();
  await pc.setLocalDescription(answer);
  send({type: 'answer', sdp: answer.sdp});
  setInterval(reportStats, 1000);
}

ws.onopen = async () => {
  const config = await (await fetch('/config')).json();
  ws.onmessage = async (e) => {
    const msg = JSON.parse(e.data);
    try {
      if (msg.type === 'offer') await onOffer(msg, config);
      else if (msg.type === 'ice_candidate') {
        if (pc && pc.remoteDescription) await pc.addIceCandidate(msg.candidate);
        else pending.push(msg.candidate);
      }
    } catch (err) { report({what: 'error', error: String(err)}); }
  };
  send({type: 'hello'});
};
</script>
)html";

}  // namespace veltrun::test
