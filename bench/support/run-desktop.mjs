// scripts/run's desktop for the video benchmarks: started as a user starts
// it, with a configuration folder of the bench's own.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { freePort, stagedBundle, tlsAnswers, waitFor } from '../../tests/e2e/support/staged-server.mjs';
import { descendants, sleep } from './server-cpu.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

/**
 * scripts/run's desktop: its own private display, console user and
 * user-space server. The configuration folder is the bench's (made here with
 * the settings scripts/run writes on a first run, so that the bench knows
 * the password). Resolves with { display, port, password, cpuRoot, stop() }
 * added to desk; XAUTHORITY is set to the display's cookie.
 */
export async function startRunDesktop(desk, { username, password, stepMs }) {
  desk.password = password;
  const state = fs.mkdtempSync(path.join(os.tmpdir(), 'tessel-bench-run-'));
  fs.chmodSync(state, 0o700);
  const port = Number(process.env.TESSEL_PORT) || await freePort();
  const run = (program, programArgs, input) => {
    const result = spawnSync(program, programArgs, { input, encoding: 'utf8' });
    if (result.status !== 0) throw new Error(`${program} failed: ${result.stderr}`);
    return result.stdout;
  };
  run('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=tessel-bench',
    '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1', '-keyout', path.join(state, 'key.pem'),
    '-out', path.join(state, 'cert.pem')]);
  const hash = run('mkpasswd', ['-m', 'sha-512', '--stdin'], desk.password).trim();
  const logLevel = process.env.TESSEL_BENCH_LOG ? `\n    <LogLevel>${process.env.TESSEL_BENCH_LOG}</LogLevel>` : '';
  fs.writeFileSync(path.join(state, 'tessel-desk.xml'), `<config>
  <Server>
    <Port>${port}</Port>
    <Secure>true</Secure>
    <LocalHostAccessLimited>false</LocalHostAccessLimited>
    <RedirectHTTPPort>false</RedirectHTTPPort>${logLevel}
    <Auth>
      <Username>${username}</Username>
      <ShadowPassword>${hash}</ShadowPassword>
    </Auth>
  </Server>
  <openSSL>
    <server>
      <certificateFile>${path.join(state, 'cert.pem')}</certificateFile>
      <privateKeyFile>${path.join(state, 'key.pem')}</privateKeyFile>
    </server>
  </openSSL>
</config>
`, { mode: 0o600 });
  const env = { ...process.env, TESSEL_RUN_NO_BUILD: '1', TESSEL_RUN_BUNDLE: stagedBundle(), TESSEL_RUN_STATE: state,
    TESSEL_PORT: String(port) };
  delete env.DISPLAY;
  delete env.XAUTHORITY;
  const out = fs.openSync(path.join(state, 'run.out'), 'w');
  const script = spawn(path.join(here, '../../scripts/run'), [], { env, stdio: ['ignore', out, out], detached: true });
  fs.closeSync(out);
  const stop = async () => {
    try {
      process.kill(script.pid, 'SIGTERM');
    } catch { /* gone */ }
    const ended = await Promise.race([new Promise((resolve) => script.once('exit', () => resolve(true))),
      sleep(45_000).then(() => false)]);
    if (!ended) {
      try {
        process.kill(-script.pid, 'SIGKILL');
      } catch { /* gone */ }
    }
    if (process.env.TESSEL_BENCH_LOG) console.log(`  run desktop: configuration and logs kept in ${state}`);
    else fs.rmSync(state, { recursive: true, force: true });
  };
  desk.stop = stop;
  try {
    const output = () => fs.readFileSync(path.join(state, 'run.out'), 'utf8');
    const said = await waitFor('scripts/run to start its server', () => (script.exitCode !== null ? 'ended'
      : (/Open https:/.test(output()) ? output() : null)), stepMs, 200);
    if (said === 'ended') throw new Error(`scripts/run ended: ${output().slice(-800)}`);
    desk.display = /Private display (:\d+)/.exec(said)?.[1];
    if (!desk.display) throw new Error(`scripts/run made no private display (DISPLAY set?): ${said.slice(-400)}`);
    // The display's cookie belongs to the desktop account; root reads it.
    const account = process.env.TESSEL_DESKTOP_USER || 'tessel-desktop';
    const home = spawnSync('getent', ['passwd', account], { encoding: 'utf8' }).stdout.split(':')[5];
    const cookie = process.getuid() === 0 ? path.join(home, '.tessel-desk/Xauthority') : path.join(state, 'Xauthority');
    process.env.XAUTHORITY = cookie;
    await waitFor('the server to answer TLS', () => tlsAnswers(port), stepMs, 200);
    desk.port = port;
    const server = descendants(script.pid).find((p) => p.command.includes('tessel-desk') && p.command.includes('--foreground'));
    if (!server) throw new Error('the server process of scripts/run was not found');
    desk.cpuRoot = server.pid;
    console.log(`  run desktop: display ${desk.display}, port ${port}, server pid ${server.pid}`);
    return desk;
  } catch (e) {
    await stop();
    throw e;
  }
}

