// A signaling server that lies: it stands between one device and the real server, forwards HTTP
// as it is and every WebSocket message through `rewrite(direction, text)`, which may change it
// (direction 'up': device to server, 'down': server to device). Listens on 127.0.0.1 only.
import { createServer, request } from 'node:http';
import { createRequire } from 'node:module';
import { join } from 'node:path';

const { WebSocket, WebSocketServer } = createRequire(join(process.env.VELTRUN_UI_DIR, 'package.json'))('ws');

export function startLyingProxy(serverPort, rewrite) {
  const target = `127.0.0.1:${serverPort}`;
  const http = createServer((req, res) => {
    const up = request({ host: '127.0.0.1', port: serverPort, method: req.method, path: req.url, headers: { ...req.headers, host: target } }, (r) => {
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
    });
    up.on('error', () => res.destroy());
    req.pipe(up);
  });
  const wss = new WebSocketServer({ noServer: true });
  const sockets = new Set();
  http.on('upgrade', (req, socket, head) => {
    wss.handleUpgrade(req, socket, head, (device) => {
      // A page the proxy served has the proxy's origin: the server sees its own, as it would
      // without the proxy; any other origin is passed on as it is.
      const own = `http://${req.headers.host}`;
      const origin = req.headers.origin === own ? `http://${target}` : (req.headers.origin ?? '');
      const server = new WebSocket(`ws://${target}${req.url}`, { headers: { origin } });
      sockets.add(device).add(server);
      const held = [];
      server.on('open', () => held.splice(0).forEach((t) => server.send(t)));
      device.on('message', (data) => {
        const text = rewrite('up', data.toString());
        if (text === null) return;
        if (server.readyState === WebSocket.OPEN) server.send(text);
        else held.push(text);
      });
      server.on('message', (data) => {
        const text = rewrite('down', data.toString());
        if (text !== null && device.readyState === WebSocket.OPEN) device.send(text);
      });
      const end = () => {
        device.close();
        server.close();
      };
      device.on('close', end);
      server.on('close', end);
      device.on('error', end);
      server.on('error', end);
    });
  });
  return new Promise((resolve) => {
    http.listen(0, '127.0.0.1', () => {
      const { port } = http.address();
      resolve({
        port,
        url: `ws://127.0.0.1:${port}/ws`,
        stop: () => new Promise((done) => {
          for (const s of sockets) s.terminate();
          wss.close();
          http.close(() => done());
          http.closeAllConnections?.();
        }),
      });
    });
  });
}
