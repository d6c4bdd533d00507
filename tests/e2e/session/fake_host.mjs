// A bare host for the viewer's low-latency path: a page that registers with the signaling server
// itself, accepts one viewer, opens the "input" and "lowlat-video" channels and replays H.264
// chunks it recorded beforehand with the page's own encoder. Runs inside the page (page.evaluate).
export async function fakeLowLatencyHost({ wsUrl, id }) {
  const log = (window.__fakeHost = { needKeyframe: 0, sent: 0, state: 'starting' });
  const record = async (width, height, count) => {
    const canvas = new OffscreenCanvas(width, height);
    const g = canvas.getContext('2d');
    const chunks = [];
    const enc = new VideoEncoder({
      output: (c) => {
        const data = new Uint8Array(c.byteLength);
        c.copyTo(data);
        chunks.push({ key: c.type === 'key', timestamp: c.timestamp, data });
      },
      error: (e) => (log.error = String(e)),
    });
    const codec = width * height > 921600 ? 'avc1.42E028' : 'avc1.42E01F';
    enc.configure({ codec, width, height, bitrate: 2_000_000, framerate: 30, avc: { format: 'annexb' } });
    for (let i = 0; i < count; i++) {
      g.fillStyle = `hsl(${i * 30}, 80%, 50%)`;
      g.fillRect(0, 0, width, height);
      const f = new VideoFrame(canvas, { timestamp: i * 33_333 });
      enc.encode(f, { keyFrame: i === 0 });
      f.close();
    }
    await enc.flush();
    enc.close();
    return chunks;
  };
  const small = await record(1280, 720, 8);
  const large = await record(1920, 1080, 4);
  const frame = (kindByte, c) => {
    const buf = new ArrayBuffer(9 + c.data.byteLength);
    const v = new DataView(buf);
    v.setUint8(0, kindByte);
    v.setBigUint64(1, BigInt(c.timestamp), true);
    new Uint8Array(buf, 9).set(c.data);
    return buf;
  };
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  // Its own signing key, registered and used as the protocol says (docs/protocol.md).
  const b64 = (buf) => btoa(String.fromCharCode(...new Uint8Array(buf)));
  const keys = await crypto.subtle.generateKey({ name: 'Ed25519' }, false, ['sign', 'verify']);
  const publicKey = b64(await crypto.subtle.exportKey('raw', keys.publicKey));
  const sign = async (text) => b64(await crypto.subtle.sign({ name: 'Ed25519' }, keys.privateKey, new TextEncoder().encode(text)));
  const signOffer = (sdp) => {
    const fingerprints = [...new Set(sdp.split(/\r?\n/).map((l) => /^a=fingerprint:(\S+)\s+([0-9A-Fa-f:]+)\s*$/.exec(l)).filter(Boolean)
      .map((f) => `${f[1].toLowerCase()} ${f[2].toUpperCase()}`))].sort();
    return sign(['veltrun-dtls-v1', 'role=host', `host=${id}`, `viewer=${viewer}`, `session=${session.id}`, `hostKey=${publicKey}`,
      `viewerKey=${session.viewerKey}`, ...fingerprints.map((f) => `fingerprint=${f}`)].join('\n'));
  };
  const session = { id: '', viewerKey: '' };

  const ws = new WebSocket(wsUrl);
  const send = (m) => ws.send(JSON.stringify(m));
  let pc = null;
  let viewer = null;
  const held = [];
  const register = (extra) => send({ type: 'register', id, password: '', hostname: 'Fake Host', platform: 'Linux', publicKey, ...extra });
  ws.onopen = () => register({});
  ws.onmessage = async (e) => {
    const m = JSON.parse(e.data);
    if (m.type === 'register_challenge') register({ signature: await sign(`veltrun-register-v1\n${m.challenge}\n${id}`) });
    else if (m.type === 'register_ok') log.state = 'registered';
    else if (m.type === 'incoming_connection') send({ type: 'connect_response', sessionId: m.sessionId, accepted: true });
    else if (m.type === 'connect_established' || (m.type === 'screen_request' && viewer)) {
      // A viewer whose connection did not come up asks for a fresh offer, as it would of a real host.
      viewer ??= m.peerId;
      if (m.type === 'connect_established') Object.assign(session, { id: m.sessionId, viewerKey: m.peerInfo?.publicKey ?? '' });
      pc?.close();
      held.length = 0;
      pc = new RTCPeerConnection();
      pc.onicecandidate = (ev) => ev.candidate && send({ type: 'ice_candidate', targetId: viewer, candidate: ev.candidate.toJSON() });
      const input = pc.createDataChannel('input', { ordered: false, maxRetransmits: 0 });
      input.onmessage = (ev) => {
        if (ev.data === '{"type":"needKeyframe"}') log.needKeyframe++;
      };
      const video = pc.createDataChannel('lowlat-video', { ordered: true, maxRetransmits: 1 });
      video.binaryType = 'arraybuffer';
      video.onopen = async () => {
        log.state = 'open';
        // Delta chunks before any key frame: the viewer draws nothing and asks for a key frame.
        // Like a live host it keeps sending until the viewer speaks up (its screen may still be loading).
        for (let i = 0; log.needKeyframe === 0; i++) {
          video.send(frame(0, small[1 + (i % (small.length - 1))]));
          await sleep(100);
        }
        // The 720p recording; one delta marked with kind byte 2, which reads as delta.
        small.forEach((c, i) => video.send(frame(c.key ? 1 : i === 3 ? 2 : 0, c)));
        log.sent = small.length;
        log.state = 'small-sent';
        await new Promise((r) => (log.sendLarge = r));
        large.forEach((c) => video.send(frame(c.key ? 1 : 0, c)));
        log.state = 'large-sent';
      };
      await pc.setLocalDescription(await pc.createOffer());
      send({ type: 'offer', targetId: viewer, sdp: pc.localDescription.sdp, signature: await signOffer(pc.localDescription.sdp) });
    } else if (m.type === 'answer' && pc) {
      await pc.setRemoteDescription({ type: 'answer', sdp: m.sdp });
      for (const c of held.splice(0)) await pc.addIceCandidate(c);
    } else if (m.type === 'ice_candidate' && m.candidate) {
      if (pc?.remoteDescription) await pc.addIceCandidate(m.candidate).catch(() => {});
      else held.push(m.candidate);
    }
  };
  await new Promise((r) => {
    const t = setInterval(() => log.state === 'registered' && (clearInterval(t), r()), 20);
  });
}
