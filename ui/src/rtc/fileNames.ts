// The name a received file is shown and kept under, by the same rule as the desktop app's
// receiver (src/platform/received_file.cpp; tests/fixtures/files/file_names.json pins both): only
// the last path part, no control or bidirectional characters (which would make "\u202Egpj.exe"
// show as "exe.jpg"), no leading or trailing dots and spaces, no Windows device name, at most 200
// bytes of whole UTF-8 characters; "file" when nothing usable is left.

const MAX_NAME_BYTES = 200;
// eslint-disable-next-line no-control-regex -- control characters are what it removes
const DROPPED = /[\u0000-\u001f\u007f:\u202a-\u202e\u2066-\u2069\u200e\u200f]/g;
const DEVICES = new Set(['CON', 'PRN', 'AUX', 'NUL', 'CONIN$', 'CONOUT$']);
const PORT = /^(COM|LPT)[0-9\u00b9\u00b2\u00b3]$/;

function reservedDeviceName(name: string): boolean {
  const dot = name.indexOf('.');
  // Upper case of ASCII letters only, as the desktop app compares.
  const stem = (dot < 0 ? name : name.slice(0, dot)).replace(/ +$/, '').replace(/[a-z]/g, (c) => c.toUpperCase());
  return DEVICES.has(stem) || PORT.test(stem);
}

function cutUtf8(name: string, limit: number): string {
  let bytes = 0;
  let out = '';
  for (const ch of name) {
    const cp = ch.codePointAt(0)!;
    bytes += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (bytes > limit) break;
    out += ch;
  }
  return out;
}

export function safeFileName(sent: string): string {
  let name = sent.slice(Math.max(sent.lastIndexOf('/'), sent.lastIndexOf('\\')) + 1);
  name = name
    .replace(DROPPED, '')
    .replace(/^[. ]+/, '')
    .replace(/[. ]+$/, '');
  if (reservedDeviceName(name)) name = `_${name}`;
  return cutUtf8(name, MAX_NAME_BYTES) || 'file';
}
