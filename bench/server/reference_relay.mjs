// A minimal signaling relay on the ws package: the yardstick the benchmark measures
// veltrun-server against. It speaks the same messages (register, connect_request/response,
// relays by targetId with fromId added, disconnect) without any of the server's checks.
// Usage: node reference_relay.mjs [port]   (0 = any free port; prints "listening on <port>")
import { WebSocketServer } from 'ws';

const devices = new Map(); // id -> socket
const pending = new Map(); // sessionId -> { viewer, host }
let nextSession = 1;
const relayed = new Set(['offer', 'answer', 'ice_candidate', 'chat_message', 'input_event', 'screen_request']);

const send = (ws, msg) => {
  if (ws && ws.readyState === 1) ws.send(JSON.stringify(msg));
};

const wss = new WebSocketServer({ host: '127.0.0.1', port: Number(process.argv[2] ?? 0), path: '/ws', maxPayload: 1 << 20 });
wss.on('listening', () => console.log(`listening on ${wss.address().port}`));
wss.on('connection', (ws) => {
  ws.on('message', (data) => {
    let msg;
    try {
      msg = JSON.parse(data.toString());
    } catch {
      send(ws, { type: 'error', message: 'malformed' });
      return;
    }
    if (msg.type === 'register') {
      ws.deviceId = msg.id;
      devices.set(msg.id, ws);
      send(ws, { type: 'register_ok', id: msg.id });
    } else if (msg.type === 'connect_request') {
      const host = devices.get(msg.toId);
      send(ws, { type: 'connect_pending' });
      if (!host) return send(ws, { type: 'connect_error', error: '' });
      const sessionId = String(nextSession++);
      pending.set(sessionId, { viewer: ws.deviceId, host: msg.toId });
      send(host, { type: 'incoming_connection', sessionId, fromId: ws.deviceId, fromInfo: {} });
    } else if (msg.type === 'connect_response') {
      const p = pending.get(msg.sessionId);
      if (!p) return;
      pending.delete(msg.sessionId);
      if (!msg.accepted) return send(devices.get(p.viewer), { type: 'connect_rejected' });
      send(devices.get(p.viewer), { type: 'connect_accepted', sessionId: msg.sessionId, peerId: p.host, peerInfo: {} });
      send(devices.get(p.host), { type: 'connect_established', sessionId: msg.sessionId, peerId: p.viewer, peerInfo: {}, unattended: false });
    } else if (relayed.has(msg.type)) {
      msg.fromId = ws.deviceId;
      send(devices.get(msg.targetId), msg);
    }
  });
  ws.on('close', () => {
    if (ws.deviceId && devices.get(ws.deviceId) === ws) devices.delete(ws.deviceId);
  });
});
