// A watched desktop for the video tests: Xvfb with a picture that moves in
// every frame (ffplay showing lavfi's testsrc2), the staged server, and the
// main page signed in, with the display's control messages at hand.
import fs from 'node:fs';
import path from 'node:path';

import { serverPid } from './desk-http.mjs';
import { jsonFrames, openDesk } from './desk-page.mjs';
import { serverLogText, waitFor } from './staged-server.mjs';

/**
 * Makes the display's own account (nobody) the console user. Without a
 * console user the server is at the login window and captures in process,
 * whatever source is configured; the stream source runs its encoder as that
 * user, from the world's bundle copy. Call after world.prepareBundle.
 */
export function consoleUserOfTheDisplay(world) {
  fs.chmodSync(world.tmp, 0o755);
  fs.writeFileSync(path.join(world.standinDir, 'console-user'),
    'error=0\nname=nobody\nsession=console=1;user=nobody;uid=65534\n');
}

/**
 * Starts Xvfb and the server with a console user (so that it captures through
 * its stream source; call after world.prepareBundle), and waits until the
 * server names its process; resolves with { port, pid }.
 */
export async function startStreamDesk(world, timeout) {
  consoleUserOfTheDisplay(world);
  world.step('starting Xvfb');
  await world.startDisplay();
  world.step('starting the server');
  const port = await world.startServer();
  const pid = Number(await waitFor('the server\'s information', () => serverPid(port), timeout, 200));
  return { port, pid };
}

/**
 * The kinds of video source the server made, in order, as its log names them
 * ("New stream VideoSource created"): which source a test really ran.
 */
export function videoSourcesMade(world) {
  return [...serverLogText(world).matchAll(/New (\w+) VideoSource created/g)].map((m) => m[1]);
}

/**
 * Starts Xvfb (size) with the moving picture (rate frames/s) and the server, signs in, and
 * resolves with { context, page, sockets, control, fromServer(type),
 * fromPage(type) }: the last two list display 0's control messages.
 */
export async function watchMovingDesk(world, playwright, { username, password, size = '1280x720', rate = 30, timeout }) {
  world.step('starting Xvfb');
  await world.startDisplay(size);
  world.start('ffplay', 'ffplay', ['-hide_banner', '-loglevel', 'error', '-an', '-noborder', '-left', '40', '-top', '20',
    '-f', 'lavfi', '-i', `testsrc2=size=640x360:rate=${rate}`],
  { env: { ...process.env, DISPLAY: world.display, SDL_VIDEODRIVER: 'x11', SDL_AUDIODRIVER: 'dummy' }, stdio: 'ignore' });
  world.step('starting the server');
  await world.startServer();
  world.step('signing in');
  const { context, page, sockets } = await openDesk(world, playwright,
    { username, password, viewport: { width: 960, height: 640 }, timeout });
  const control = await waitFor('the control WebSocket', () => sockets.find((s) => s.url.endsWith('/ws/desktop/ctrl')),
    timeout);
  const ofDisplay = (frames, type) => jsonFrames(frames).filter((m) => m.message.type === type && m.message.session === 0);
  return {
    context,
    page,
    sockets,
    control,
    fromServer: (type) => ofDisplay(control.received, type),
    fromPage: (type) => ofDisplay(control.sent, type),
  };
}
