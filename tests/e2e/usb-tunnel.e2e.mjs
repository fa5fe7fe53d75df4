// End to end: USB forwarding's tunnel. A bundle copy with the USB module
// stand-ins (the staged bundle ships none), USB forwarding on, headless
// Chromium signed in with keyboard and mouse. The page opens the tunnel
// WebSocket and plays the client's end of it, echoing every data frame; the
// server starts the fake client program through the module library when the
// tunnel arrives, the program connects to the tunnel's local port (a hub it
// remembers), sends its probe and gets it back intact through the browser.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { jsonFrames, openDesk } from './support/desk-page.mjs';
import {
  freePort, missingPrerequisites, randomText, serverLogText, stagedBundle, stagedTest, waitFor,
} from './support/staged-server.mjs';
import {
  installUsbStandins, missingUsbStandins, openEchoTunnel, processesOf, tunnelRecord,
} from './support/usb-standins.mjs';

const username = 'admin';
const password = randomText();
const commonName = `tessel-e2e-${randomText(6)}`;
const stepMs = 30_000;
// The fake program's probe: 4 KiB of letters in a pattern of its own.
const probe = Array.from({ length: 4096 }, (_, i) => String.fromCharCode(65 + ((i * 7) % 26))).join('');

const prerequisites = await missingPrerequisites();
const { playwright } = prerequisites;
const missing = [prerequisites.reason, missingUsbStandins()].filter(Boolean).join('; ') || null;

function readIfThere(file) {
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
}

function parentOf(pid) {
  // The fields after the command name, which is in parentheses: state, parent id.
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
}

async function echoThroughBrowser(world) {
  world.step('copying the bundle');
  const clientPort = await freePort();
  const serverPort = await freePort();
  world.prepareBundle({ username, password, commonName, serverSettings: `
    <Keyboard><LocalhostAutoAssign>true</LocalhostAutoAssign></Keyboard>
    <VirtualHere><ClientPort>${clientPort}</ClientPort><ServerPort>${serverPort}</ServerPort></VirtualHere>` });
  assert.equal(fs.existsSync(path.join(stagedBundle(), 'Contents/MacOS/libusbmodule.so')), false,
    'the staged bundle ships no USB module');
  const { library, program, config } = installUsbStandins(world);
  // A hub the client program remembers: the tunnel's local port.
  fs.writeFileSync(`${config}.hubs`, `127.0.0.1:${clientPort}\n`);

  world.step('starting Xvfb and the server');
  await world.startDisplay();
  await world.startServer();
  await waitFor('the module library in the server log', () => serverLogText(world).includes(`Loaded library: ${library}`),
    stepMs);

  world.step('signing in');
  const { page, sockets } = await openDesk(world, playwright, { username, password, timeout: stepMs });
  const control = await waitFor('the control WebSocket', () => sockets.find((s) => s.url.endsWith('/ws/desktop/ctrl')), stepMs);
  const clientId = await waitFor('the client id (100)',
    () => jsonFrames(control.received).find((m) => m.message.type === 100)?.message.ClntID, stepMs);
  await waitFor('keyboard and mouse for the browser',
    () => serverLogText(world).includes(`${clientId}: ${username} is accessing your computer`), stepMs);
  // The program runs only once a client's tunnel is there.
  assert.deepEqual(processesOf(program), [], 'the client program runs before any tunnel');

  world.step('opening the tunnel from the page');
  await openEchoTunnel(page, `/ws/tunnel/${clientId}/0/VHTun-1/${serverPort}/${clientPort}`);
  const hub = await waitFor('the client program\'s verdict on its probe', () => readIfThere(`${config}.hub`), stepMs);
  const record = await tunnelRecord(page);
  assert.equal(hub, 'intact', `the probe came back changed; the page saw ${JSON.stringify({ ...record, bytes: undefined })}`);

  // The browser was the peer: it saw the connection open, its 4 KiB and its close.
  assert.equal(record.opens.length, 1, `open frames: ${JSON.stringify(record.opens)}`);
  const [id] = record.opens;
  assert.equal(record.bytes[id], probe, 'the page received the program\'s probe');
  assert.deepEqual(Object.keys(record.bytes), [String(id)]);
  assert.equal(record.echoed, probe.length);
  assert.deepEqual(record.odd, []);
  await waitFor('the close frame of the connection', async () => (await tunnelRecord(page)).closes.includes(id), stepMs);
  assert.equal((await tunnelRecord(page)).closed, null, 'the tunnel WebSocket stays open');

  // Started by the server, through the module library.
  const running = processesOf(program);
  assert.equal(running.length, 1, `client programs running: ${running}`);
  assert.equal(fs.readlinkSync(`/proc/${parentOf(running[0])}/exe`), path.join(world.bundle, 'Contents/MacOS/tessel-desk'),
    'the client program\'s parent is the server');
}

stagedTest('a USB forwarding connection crosses the tunnel to the signed-in browser and back intact', missing, 220_000,
  echoThroughBrowser);
