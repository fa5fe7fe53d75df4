// Floods of the stress run: many connections from many addresses at once,
// each sending its request body slowly. Two kinds run side by side for the
// length of a burst:
// - gathered: requests without a session whose body (just under the size the
//   front gathers whole) comes at a little more than the lowest rate, so the
//   front holds every one of them until it is complete;
// - paced: signed-in uploads whose body comes at a little more than the
//   lowest rate, each holding a handler thread while it is read.
// Every connection, when it ends, is made again until the burst is over. The
// figures say how many requests were made, answered (by status) and cut off.
import tls from 'node:tls';

import { loopbackAddress } from '../e2e/support/desk-http.mjs';

// The front gathers bodies whole up to 64 KiB, and wants at least 8 KiB/s.
const gatheredBytes = 60 * 1024;
const bytesPerSecond = 12 * 1024;
const tickMs = 250;

/**
 * One connection that sends `head`, then `bodyBytes` of body at
 * bytesPerSecond, and reads whatever comes back; resolves, never rejects,
 * with the status of the answer (null when there was none) once the
 * connection closed or `until` came.
 */
function slowBody(port, localAddress, head, bodyBytes, until) {
  return new Promise((resolve) => {
    const socket = tls.connect({ host: '127.0.0.1', port, localAddress, rejectUnauthorized: false });
    let answer = '';
    let sent = 0;
    let timer = null;
    const end = () => {
      clearInterval(timer);
      socket.destroy();
      const status = /^HTTP\/1\.1 (\d{3})/.exec(answer)?.[1];
      resolve(status ? Number(status) : null);
    };
    socket.on('error', () => {});
    socket.on('close', end);
    socket.on('data', (chunk) => {
      if (answer.length < 64) answer += chunk.toString('latin1');
      // One answer is all a flood connection waits for.
      if (/\r\n\r\n/.test(answer)) end();
    });
    socket.once('secureConnect', () => {
      socket.write(head);
      const piece = Buffer.alloc(Math.ceil((bytesPerSecond * tickMs) / 1000), 0x61);
      timer = setInterval(() => {
        if (Date.now() >= until) {
          end();
          return;
        }
        if (sent >= bodyBytes) return;
        const part = piece.subarray(0, Math.min(piece.length, bodyBytes - sent));
        sent += part.length;
        socket.write(part);
      }, tickMs);
    });
  });
}

/**
 * Floods the server at `port` until the time `until` with `gathered`
 * connections of the first kind and `paced` of the second, spread over
 * `addresses` addresses of 127.<block>.0.0/16; `session` ({ cookie, csrf })
 * signs the paced uploads. Resolves with the figures.
 */
export async function flood(port, { until, gathered, paced, addresses, block, session, uploadBytes }) {
  const figures = { requests: 0, cutOff: 0, statuses: {} };
  const boundary = 'stressflood';
  const heads = {
    gathered: `POST /api/filetransfer/upload HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nOrigin: https://127.0.0.1:${port}\r\n` +
      `Content-Type: multipart/form-data; boundary=${boundary}\r\nContent-Length: ${gatheredBytes}\r\n\r\n`,
    paced: (bytes) => `POST /api/filetransfer/upload HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nOrigin: https://127.0.0.1:${port}\r\n` +
      `Cookie: ${session.cookie}\r\nX-CSRF-Token: ${session.csrf}\r\n` +
      `Content-Type: multipart/form-data; boundary=${boundary}\r\nContent-Length: ${bytes}\r\n\r\n`,
  };
  const uploadHead = `--${boundary}\r\nContent-Disposition: form-data; name="CSRFToken"\r\n\r\n${session.csrf}\r\n` +
    `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="flood.bin"\r\n` +
    'Content-Type: application/octet-stream\r\n\r\n';
  const slot = async (index, kind) => {
    const from = loopbackAddress(block, index % addresses);
    while (Date.now() < until) {
      figures.requests += 1;
      const status = kind === 'gathered'
        ? await slowBody(port, from, heads.gathered, gatheredBytes, until)
        : await slowBody(port, from, heads.paced(uploadHead.length + uploadBytes) + uploadHead, uploadBytes, until);
      if (status === null) figures.cutOff += 1;
      else figures.statuses[status] = (figures.statuses[status] ?? 0) + 1;
      // A refused connection comes back after a moment, not at once.
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  };
  await Promise.all([
    ...Array.from({ length: gathered }, (_, i) => slot(i, 'gathered')),
    ...Array.from({ length: paced }, (_, i) => slot(i, 'paced')),
  ]);
  return figures;
}
