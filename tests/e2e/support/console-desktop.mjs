// The desktop's console user for the whole-server tests: a user the test
// makes, the staged user-space server ("tessel-desk --audio-server") running
// as that user, and its logs for a failure report.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { serverLogText, waitFor } from './staged-server.mjs';

/**
 * A user of the test's own with a home in folder, a member of the groups
 * named (which must exist); removed by remove().
 */
export function makeUser(folder, { groups = [] } = {}) {
  const name = `tdxau${process.pid % 100000}`;
  spawnSync('userdel', [name], { stdio: 'ignore' });
  const made = spawnSync('useradd', ['-M', ...(groups.length ? ['-G', groups.join(',')] : []), name], { encoding: 'utf8' });
  if (made.status !== 0) throw new Error(`useradd failed: ${made.stderr}`);
  const ids = spawnSync('id', ['-u', name], { encoding: 'utf8' });
  const gids = spawnSync('id', ['-g', name], { encoding: 'utf8' });
  const user = { name, uid: Number(ids.stdout), gid: Number(gids.stdout), home: path.join(folder, 'home') };
  fs.mkdirSync(user.home, { mode: 0o700 });
  fs.chownSync(user.home, user.uid, user.gid);
  user.remove = () => {
    // The folder the server made for the account's pipes (it has no home).
    fs.rmSync(`/var/run/tessel-desk/${name}`, { recursive: true, force: true });
    spawnSync('userdel', [name], { stdio: 'ignore' });
  };
  return user;
}

/**
 * Makes the world's folders reachable by the user and names it the console
 * user of the stand-in state; call after world.prepareBundle.
 */
export function makeConsoleUser(world, user) {
  fs.chmodSync(world.tmp, 0o755);
  fs.chmodSync(world.standinDir, 0o755);
  fs.writeFileSync(path.join(world.standinDir, 'console-user'),
    `name=${user.name}\nsession=console=1;user=${user.name};uid=${user.uid}\n`, { mode: 0o644 });
}

/**
 * Starts the staged user-space server as the user, logging (debug) into
 * world.userLogDir (made on the first start); `label` names the child.
 */
export function startUserSpaceServer(world, user, pulse, label = 'user-space server') {
  const userLogDir = path.join(world.tmp, 'user-log');
  if (!fs.existsSync(userLogDir)) {
    fs.mkdirSync(userLogDir, { mode: 0o755 });
    fs.chownSync(userLogDir, user.uid, user.gid);
  }
  world.userLogDir = userLogDir;
  // The console user's own copy of the display's cookie.
  const displayAccess = world.grantDisplay(user.uid, user.gid);
  const userOut = fs.openSync(path.join(userLogDir, 'stdout.txt'), 'a');
  fs.fchownSync(userOut, user.uid, user.gid);
  const started = world.start(label, path.join(world.bundle, 'Contents/MacOS/tessel-desk'),
    ['--audio-server', '--loglevel', 'debug'], {
      cwd: user.home,
      uid: user.uid,
      gid: user.gid,
      env: {
        PATH: process.env.PATH,
        HOME: user.home,
        USER: user.name,
        DISPLAY: world.display,
        ...displayAccess,
        PULSE_SERVER: pulse.server,
        TESSEL_LOG_DIR: userLogDir,
        TESSEL_STANDIN_DIR: world.standinDir,
        TESSEL_MACOS_VERSION: '14.6.1',
      },
      stdio: ['ignore', userOut, userOut],
    });
  fs.closeSync(userOut);
  return started;
}

/**
 * The desktop of a console user, for a world whose bundle is prepared: Xvfb,
 * the server, and the user-space server running as the user (without
 * sound); resolves once the server has found the user-space server, so that
 * a page connecting then is offered what needs it (clipboard, files).
 */
export async function startConsoleDesktop(world, user, onlineMs = 60_000) {
  makeConsoleUser(world, user);
  world.step('starting Xvfb');
  await world.startDisplay();
  world.step('starting the server and the user-space server');
  await world.startServer();
  startUserSpaceServer(world, user, { server: '' });
  await waitFor('the user-space server online', () => /User-space server went online/.test(serverLogText(world)),
    onlineMs, 200);
}

/** Prints the tail of the user-space server's logs to standard error. */
export function printUserSpaceLogs(world) {
  for (const file of fs.existsSync(world.userLogDir ?? '') ? fs.readdirSync(world.userLogDir) : []) {
    const text = fs.readFileSync(path.join(world.userLogDir, file), 'utf8');
    console.error(`--- user-space server: ${file}\n${text.split('\n').slice(-150).join('\n')}`);
  }
}
