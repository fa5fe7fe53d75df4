// The browser client's protocol spoken from node: a small WebSocket client
// over TLS and a loopback desk client in a signed-in browser's web session.
// Used by the video and load benchmarks and the server-restart test.
import crypto from 'node:crypto';
import tls from 'node:tls';

import { waitFor } from './staged-server.mjs';

/** A small WebSocket client over TLS: text and binary messages, masked as a client must. */
export function openWebSocket(port, path, headers) {
  return new Promise((resolve, reject) => {
    const socket = tls.connect({ host: '127.0.0.1', port, rejectUnauthorized: false });
    const key = crypto.randomBytes(16).toString('base64');
    const handlers = { text: () => {}, binary: () => {} };
    let buffer = Buffer.alloc(0);
    let upgraded = false;
    let parts = [];
    const send = (opcode, payload) => {
      const data = Buffer.isBuffer(payload) ? payload : Buffer.from(payload);
      const mask = crypto.randomBytes(4);
      let head;
      if (data.length < 126) {
        head = Buffer.from([0x80 | opcode, 0x80 | data.length]);
      } else if (data.length < 65536) {
        head = Buffer.from([0x80 | opcode, 0x80 | 126, data.length >> 8, data.length & 0xff]);
      } else {
        head = Buffer.alloc(10);
        head[0] = 0x80 | opcode;
        head[1] = 0x80 | 127;
        head.writeBigUInt64BE(BigInt(data.length), 2);
      }
      const masked = Buffer.from(data);
      for (let i = 0; i < masked.length; ++i) masked[i] ^= mask[i % 4];
      socket.write(Buffer.concat([head, mask, masked]));
    };
    const client = {
      sendText: (text) => send(0x1, text),
      onText: (f) => { handlers.text = f; },
      onBinary: (f) => { handlers.binary = f; },
      close: () => socket.destroy(),
      // Stops (and goes on) reading: the server's sends then back up in the kernel's buffers.
      pause: () => socket.pause(),
      resume: () => socket.resume(),
    };
    socket.once('secureConnect', () => {
      socket.write(`GET ${path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
        `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n` +
        Object.entries(headers).map(([k, v]) => `${k}: ${v}\r\n`).join('') + '\r\n');
    });
    socket.on('error', reject);
    socket.on('data', (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      if (!upgraded) {
        const end = buffer.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = buffer.subarray(0, end).toString();
        if (!/^HTTP\/1\.1 101/.test(head)) {
          reject(new Error(`no upgrade for ${path}: ${head.split('\r\n')[0]}`));
          socket.destroy();
          return;
        }
        upgraded = true;
        buffer = buffer.subarray(end + 4);
        resolve(client);
      }
      for (;;) {
        if (buffer.length < 2) return;
        const fin = (buffer[0] & 0x80) !== 0;
        const opcode = buffer[0] & 0x0f;
        let length = buffer[1] & 0x7f;
        let offset = 2;
        if (length === 126) {
          if (buffer.length < 4) return;
          length = buffer.readUInt16BE(2);
          offset = 4;
        } else if (length === 127) {
          if (buffer.length < 10) return;
          length = Number(buffer.readBigUInt64BE(2));
          offset = 10;
        }
        if (buffer.length < offset + length) return;
        const payload = buffer.subarray(offset, offset + length);
        buffer = buffer.subarray(offset + length);
        if (opcode === 0x9) {
          send(0xa, payload);
        } else if (opcode === 0x8) {
          socket.destroy();
          return;
        } else if (opcode === 0x1 || opcode === 0x2 || opcode === 0x0) {
          if (opcode !== 0x0) parts = [{ opcode, data: payload }];
          else parts.push({ opcode: parts[0]?.opcode, data: payload });
          if (fin) {
            const whole = Buffer.concat(parts.map((p) => p.data));
            if (parts[0].opcode === 0x1) handlers.text(whole.toString());
            else handlers.binary(whole);
            parts = [];
          }
        }
      }
    });
  });
}

/**
 * The loopback client: the browser client's protocol over this process's own
 * WebSockets, in the signed-in browser's web session; onUnit(access unit)
 * for each video frame. Resolves once frames flow, with frames() and stop().
 */
export async function nativeClient(world, page, context, onUnit, options) {
  const cookies = (await context.cookies()).filter((c) => c.name === 'SID');
  const ticket = (path) => page.evaluate(async (path) => {
    const reply = await fetch('/resource-ticket', {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ uri: path, CSRFToken: document.body.dataset.csrfToken }).toString(),
    });
    return (await reply.json()).token;
  }, path);
  return deskClient(world, { cookie: cookies.map((c) => `${c.name}=${c.value}`).join('; '), ticket }, onUnit, options);
}

/**
 * The same client in any web session { cookie, ticket(path) } (a browser's or
 * one signed in from node); besides frames() and stop() it offers
 * pauseVideo() and resumeVideo(), which stop and restart reading the video socket.
 */
export async function deskClient(world, session, onUnit, { size, frameRate = 60, timeoutMs = 60_000 }) {
  const headers = { Origin: `https://127.0.0.1:${world.port}`, Cookie: session.cookie };
  const open = async (path) => {
    const token = await session.ticket(path);
    const ws = await openWebSocket(world.port, path, headers);
    ws.sendText(JSON.stringify({ token, uri: path }));
    return ws;
  };
  const control = await open('/ws/desktop/ctrl');
  let frames = 0;
  let configNo = 0;
  let video = null;
  let started = false;
  control.onText(async (text) => {
    const message = JSON.parse(text);
    if (message.type === 70) control.sendText(text);
    if (message.type === 100) {
      control.sendText(JSON.stringify({ type: 11, CIBrowser: 'unknown', CIBrowserStr: 'latency bench', VConf: '3,0,8',
        NetProtVer: '4.3', ClntVer: '-2,-2', CIWdh: size.width, CIHgt: size.height }));
      video = open(`/ws/desktop/screen/${message.ClntID}/0`);
      (await video).onBinary((unit) => {
        frames += 1;
        onUnit(unit);
      });
    }
    if (message.type === 101) control.sendText(JSON.stringify({ type: 12, session: 0, VConf: '3,0,8' }));
    if (message.type === 102) {
      configNo = message.SrvVSCnfNo;
      control.sendText(JSON.stringify({ type: 14, session: 0 }));
      if (!started && frameRate) control.sendText(JSON.stringify({ type: 88, session: 0, ChFr: frameRate }));
      started = true;
    }
    if (message.type === 122) {
      control.sendText(JSON.stringify(message.StatOnlyAck === 1 ? { type: 22, session: 0 } :
        { type: 16, session: 0, SrvVSCnfNo: configNo, CSFno: frames + 1, CSSvrFno: message.StatSvrFrNo, CSFpInt: frames }));
    }
  });
  await waitFor('frames at the loopback client', () => frames > 10, timeoutMs);
  return {
    frames: () => frames,
    pauseVideo: () => video?.then((v) => v.pause()),
    resumeVideo: () => video?.then((v) => v.resume()),
    stop() {
      control.close();
      video?.then((v) => v.close());
    },
  };
}

