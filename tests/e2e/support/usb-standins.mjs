// USB forwarding in a test's bundle copy: the stand-ins of the outside USB
// module (its library and the fake client program the library starts) put
// where the server looks for them, and the client's end of the tunnel
// played by a page script in the signed-in browser.
import fs from 'node:fs';
import path from 'node:path';

import { stagedBundle } from './staged-server.mjs';

/** Where the build left the stand-ins: set by CTest, else beside the staged bundle's build. */
export function usbStandins() {
  const build = path.dirname(path.dirname(stagedBundle()));
  const folder = path.join(build, 'tests/support/usbmodule');
  return {
    module: path.resolve(process.env.TESSEL_E2E_USBMODULE || path.join(folder, 'libusbmodule.so')),
    client: path.resolve(process.env.TESSEL_E2E_FAKE_VHCLIENT || path.join(folder, 'fake-vhclient')),
  };
}

/** What of the stand-ins is missing, or null. */
export function missingUsbStandins() {
  const { module, client } = usbStandins();
  const missing = [module, client].filter((file) => !fs.existsSync(file));
  return missing.length ? `USB module stand-ins not built: ${missing.join(', ')} (build tests/support/usbmodule)` : null;
}

/**
 * Installs the stand-ins into the world's bundle copy: the module library
 * beside the server library, the client program where the server finds an
 * installed one (beside the bundle). Resolves with the paths the server
 * uses: { library, program, config } (config: the program's configuration
 * file, whose side files script and record the fake program).
 */
export function installUsbStandins(world) {
  const { module, client } = usbStandins();
  const library = path.join(world.bundle, 'Contents/MacOS/libusbmodule.so');
  fs.copyFileSync(module, library);
  const program = path.join(path.dirname(world.bundle), 'VirtualHereUniversal.app/Contents/MacOS/VirtualHereUniversal');
  fs.mkdirSync(path.dirname(program), { recursive: true });
  fs.copyFileSync(client, program);
  fs.chmodSync(program, 0o755);
  return { library, program, config: path.join(world.bundle, 'Contents/Resources/vhclient.cnf') };
}

/** Ids of the running processes whose program file is `program`. */
export function processesOf(program) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readlinkSync(`/proc/${entry}/exe`) === program) found.push(Number(entry));
    } catch {
      // gone, or not ours to read
    }
  }
  return found;
}

/**
 * Opens the tunnel WebSocket from the page, as the client's tunnel end with
 * the browser client's own socket helper, and echoes every data frame back
 * under its connection id. Frames are a 32-bit little-endian command (0 data,
 * 1 open, 2 close), a 32-bit little-endian connection id, then the payload.
 * Resolves once the socket is open; tunnelRecord(page) then tells what the
 * page saw.
 */
export function openEchoTunnel(page, tunnelPath) {
  return page.evaluate(async (tunnelPath) => {
    const record = { opens: [], closes: [], dataFrames: 0, bytes: {}, echoed: 0, odd: [], closed: null, errors: 0 };
    window.e2eTunnel = record;
    const socket = await kivSockets.open(document.body.dataset.csrfToken, tunnelPath);
    window.e2eTunnelSocket = socket;
    socket.addEventListener('message', (event) => {
      if (!(event.data instanceof ArrayBuffer) || event.data.byteLength < 8) {
        record.odd.push(typeof event.data === 'string' ? event.data : `${event.data.byteLength} bytes`);
        return;
      }
      const view = new DataView(event.data);
      const command = view.getUint32(0, true);
      const id = view.getUint32(4, true);
      if (command === 1 && event.data.byteLength === 8) {
        record.opens.push(id);
      } else if (command === 2 && event.data.byteLength === 8) {
        record.closes.push(id);
      } else if (command === 0) {
        record.dataFrames += 1;
        const payload = new Uint8Array(event.data, 8);
        let text = record.bytes[id] ?? '';
        for (let at = 0; at < payload.length; at += 8192) text += String.fromCharCode(...payload.subarray(at, at + 8192));
        record.bytes[id] = text;
        socket.send(event.data);
        record.echoed += payload.length;
      } else {
        record.odd.push(`command ${command}, ${event.data.byteLength} bytes`);
      }
    });
    socket.addEventListener('error', () => { record.errors += 1; });
    socket.addEventListener('close', (event) => { record.closed = event.code; });
    await new Promise((resolve, reject) => {
      socket.addEventListener('open', resolve, { once: true });
      socket.addEventListener('close', () => reject(new Error(`tunnel WebSocket closed before it opened`)), { once: true });
    });
  }, tunnelPath);
}

/** What the page's tunnel end has seen so far. */
export function tunnelRecord(page) {
  return page.evaluate(() => window.e2eTunnel);
}
