// The real signaling server for end-to-end suites: started on 127.0.0.1, on a port of its own
// choosing unless the arguments name one (later flags win), its metrics listener on another
// free port (suites run side by side), and stopped again.
import { spawn } from 'node:child_process';

const serverBin = process.env.VELTRUN_SERVER_BIN;
if (!serverBin) throw new Error('set VELTRUN_SERVER_BIN');

// Resolves with { proc, url, port } once the server prints the address it listens on.
export function startServer(args = [], { env = {}, wait = 20_000 } = {}) {
  return new Promise((resolve, reject) => {
    const proc = spawn(serverBin, ['--host', '127.0.0.1', '--port', '0', '--metrics-listen', '127.0.0.1:0', '--log-level', 'warn', ...args], {
      stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env },
    });
    let out = '';
    let err = '';
    const timer = setTimeout(() => reject(new Error(`server did not start: ${err}`)), wait);
    proc.stderr.on('data', (d) => (err += d));
    proc.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/listening on (http:\/\/127\.0\.0\.1:(\d+))/);
      if (m) {
        clearTimeout(timer);
        resolve({ proc, url: m[1], port: Number(m[2]) });
      }
    });
    proc.on('exit', (code) => reject(new Error(`server exited (${code}): ${err}`)));
  });
}

export function stopProcess(proc) {
  return new Promise((resolve) => {
    if (proc.exitCode !== null || proc.signalCode !== null) return resolve();
    proc.once('exit', () => resolve());
    proc.kill('SIGTERM');
  });
}
