// The browser client's protocol spoken from node: a small WebSocket client
// over TLS and a loopback desk client in a signed-in browser's web session.
// Used by the video and load benchmarks and the server-restart test.
import crypto from 'node:crypto';
import tls from 'node:tls';
import { performance } from 'node:perf_hooks';

import { waitFor } from './staged-server.mjs';

/**
 * Reads of a socket held to bytesPerSecond: a token bucket of a quarter
 * second's bytes; when a read overdraws it the socket is paused until the
 * debt is paid, so the sender meets TCP's back-pressure as behind a slow
 * link. heldBackMs() is the time spent paused.
 */
function readThrottle(socket, bytesPerSecond) {
  const burst = bytesPerSecond / 4;
  let tokens = burst;
  let at = performance.now();
  let heldBack = 0;
  let pausedAt = null;
  return {
    took(bytes) {
      const now = performance.now();
      tokens = Math.min(burst, tokens + ((now - at) * bytesPerSecond) / 1000) - bytes;
      at = now;
      if (tokens >= 0 || pausedAt !== null) return;
      socket.pause();
      pausedAt = now;
      setTimeout(() => {
        heldBack += performance.now() - pausedAt;
        pausedAt = null;
        socket.resume();
      }, (-tokens * 1000) / bytesPerSecond);
    },
    heldBackMs: () => heldBack + (pausedAt === null ? 0 : performance.now() - pausedAt),
  };
}

/**
 * A small WebSocket client over TLS: text and binary messages, masked as a
 * client must; with bytesPerSecond its reads are held to that rate.
 */
export function openWebSocket(port, path, headers, { bytesPerSecond = 0 } = {}) {
  return new Promise((resolve, reject) => {
    const socket = tls.connect({ host: '127.0.0.1', port, rejectUnauthorized: false });
    const throttle = bytesPerSecond > 0 ? readThrottle(socket, bytesPerSecond) : null;
    let bytesRead = 0;
    const key = crypto.randomBytes(16).toString('base64');
    const handlers = { text: () => {}, binary: () => {}, pong: () => {}, close: () => {} };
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
      sendBinary: (data) => send(0x2, data),
      onText: (f) => { handlers.text = f; },
      onBinary: (f) => { handlers.binary = f; },
      close: () => socket.destroy(),
      // Stops (and goes on) reading: the server's sends then back up in the kernel's buffers.
      pause: () => socket.pause(),
      resume: () => socket.resume(),
      bytesRead: () => bytesRead,
      // A WebSocket ping; onPong(f) sees the answers.
      ping: (payload = '') => send(0x9, payload),
      onPong: (f) => { handlers.pong = f; },
      onClose: (f) => socket.once('close', f),
      // The server's close frame: f(status), null when it carries none.
      onCloseFrame: (f) => { handlers.close = f; },
      // Ends the connection with a TCP reset, as a dropped network would.
      reset: () => socket.resetAndDestroy(),
      heldBackMs: () => (throttle ? throttle.heldBackMs() : 0),
    };
    socket.once('secureConnect', () => {
      socket.write(`GET ${path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
        `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n` +
        Object.entries(headers).map(([k, v]) => `${k}: ${v}\r\n`).join('') + '\r\n');
    });
    socket.on('error', reject);
    // A server may close cleanly before it answers the upgrade (no error
    // then): the open has failed, and a caller waiting for it must hear so.
    socket.once('close', () => {
      if (!upgraded) reject(new Error(`no upgrade for ${path}: the connection closed before an answer`));
    });
    socket.on('data', (chunk) => {
      bytesRead += chunk.length;
      throttle?.took(chunk.length);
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
        } else if (opcode === 0xa) {
          handlers.pong(payload);
        } else if (opcode === 0x8) {
          handlers.close(payload.length >= 2 ? payload.readUInt16BE(0) : null);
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

/** Count, mean, largest and standard deviation of the values added since the last reset. */
function runningFigures() {
  let n = 0;
  let sum = 0;
  let squares = 0;
  let max = 0;
  return {
    add(v) {
      n += 1;
      sum += v;
      squares += v * v;
      max = Math.max(max, v);
    },
    average: () => (n ? sum / n : 0),
    max: () => max,
    deviation: () => (n ? Math.sqrt(Math.max(0, squares / n - (sum / n) ** 2)) : 0),
    reset() {
      n = sum = squares = max = 0;
    },
  };
}

/**
 * The loopback client: the browser client's protocol over this process's own
 * WebSockets, in the signed-in browser's web session; onUnit(access unit)
 * for each video frame. It answers statistics requests as the browser client
 * does; as it decodes nothing, its "decode" time is the time onUnit takes.
 * With bytesPerSecond its video socket is read no faster than that.
 * onParameters(message) sees each video parameters message (102), onControl(message)
 * every message of the control socket.
 * Resolves once frames flow, with frames(), bytes(), heldBackMs() and stop().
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
 * one signed in from node); besides frames(), bytes(), heldBackMs() and stop()
 * it offers pauseVideo() and resumeVideo(), which stop and restart reading the
 * video socket.
 */
export async function deskClient(world, session, onUnit,
  { size, frameRate = 60, timeoutMs = 60_000, bytesPerSecond = 0, onParameters = () => {}, onControl = () => {} }) {
  const headers = { Origin: `https://127.0.0.1:${world.port}`, Cookie: session.cookie };
  const open = async (path, options) => {
    const token = await session.ticket(path);
    const ws = await openWebSocket(world.port, path, headers, options);
    ws.sendText(JSON.stringify({ token, uri: path }));
    return ws;
  };
  const control = await open('/ws/desktop/ctrl');
  let frames = 0;
  let intervalFrames = 0;
  const handlingMs = runningFigures();
  const frameBytes = runningFigures();
  let configNo = 0;
  let video = null;
  let started = false;
  control.onText(async (text) => {
    const message = JSON.parse(text);
    onControl(message);
    if (message.type === 70) control.sendText(text);
    if (message.type === 100) {
      control.sendText(JSON.stringify({ type: 11, CIBrowser: 'unknown', CIBrowserStr: 'node bench', VConf: '3,0,8',
        NetProtVer: '4.3', ClntVer: '-2,-2', CIWdh: size.width, CIHgt: size.height }));
      video = open(`/ws/desktop/screen/${message.ClntID}/0`, { bytesPerSecond });
      (await video).onBinary((unit) => {
        const began = performance.now();
        onUnit(unit);
        // A duration that reads 0 would tell the server the client sends no figures.
        handlingMs.add(Math.max(performance.now() - began, 0.001));
        frameBytes.add(unit.length);
        frames += 1;
        intervalFrames += 1;
      });
    }
    if (message.type === 101) control.sendText(JSON.stringify({ type: 12, session: 0, VConf: '3,0,8' }));
    if (message.type === 102) {
      configNo = message.SrvVSCnfNo;
      onParameters(message);
      control.sendText(JSON.stringify({ type: 14, session: 0 }));
      if (!started && frameRate) control.sendText(JSON.stringify({ type: 88, session: 0, ChFr: frameRate }));
      started = true;
    }
    if (message.type === 122) {
      if (message.StatOnlyAck === 1) {
        control.sendText(JSON.stringify({ type: 22, session: 0 }));
        return;
      }
      control.sendText(JSON.stringify({
        type: 16, session: 0, SrvVSCnfNo: configNo,
        CSDas: handlingMs.average(), CSDms: handlingMs.max(), CSDss: handlingMs.deviation(),
        CSFSa: frameBytes.average(), CSFSm: frameBytes.max(), CSFSs: frameBytes.deviation(),
        CSFno: frames + 1, CSSvrFno: message.StatSvrFrNo, CSFpInt: intervalFrames,
      }));
      handlingMs.reset();
      frameBytes.reset();
      intervalFrames = 0;
    }
  });
  await waitFor('frames at the loopback client', () => frames > 10, timeoutMs);
  const videoSocket = await video;
  return {
    frames: () => frames,
    pauseVideo: () => video?.then((v) => v.pause()),
    resumeVideo: () => video?.then((v) => v.resume()),
    bytes: () => videoSocket.bytesRead(),
    heldBackMs: () => videoSocket.heldBackMs(),
    stop() {
      control.close();
      videoSocket.close();
    },
  };
}
