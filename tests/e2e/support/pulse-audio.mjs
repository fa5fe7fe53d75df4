// Sound on the server's desktop for the browser tests: a private PulseAudio
// server (its own socket and state in the test's folder, anonymous access,
// null sinks), tones played into a sink through FFmpeg's pulse output, and
// the spectrum of raw PCM to tell which tone arrived. Every process is
// started through the test's world, which ends them with itself.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { waitFor } from './staged-server.mjs';

export const pulsePrograms = ['pulseaudio', 'pactl', 'ffmpeg'];

/**
 * Starts pulseaudio in folder (made readable to every user, so that a
 * capture program running as another user reaches the socket) with one null
 * sink per [name, rate], the first the default. Resolves with
 * { server: "unix:<socket>", pactl(args) }. With stockRates the sound
 * server keeps its own rate settings (48 kHz, else 44.1 kHz), as scripts/run
 * starts it: an idle sink then takes the rate a new stream asks for.
 */
export async function startPulseAudio(world, folder, sinks, { stockRates = false } = {}) {
  fs.mkdirSync(path.join(folder, '.config/pulse'), { recursive: true, mode: 0o755 });
  fs.chmodSync(folder, 0o755);
  // Sinks keep the rate they were made with.
  if (!stockRates) {
    fs.writeFileSync(path.join(folder, '.config/pulse/daemon.conf'),
      'default-sample-rate = 44100\nalternate-sample-rate = 44100\navoid-resampling = no\n');
  }
  const socket = path.join(folder, 'pulse.sock');
  const server = `unix:${socket}`;
  const args = ['-n', '--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=no', '--disable-shm=yes',
    '--log-target=stderr', '-L', `module-native-protocol-unix socket=${socket} auth-anonymous=1`];
  for (const [name, rate] of sinks) args.push('-L', `module-null-sink sink_name=${name} rate=${rate}`);
  const log = fs.openSync(path.join(folder, 'pulseaudio.log'), 'w');
  const daemon = world.start('pulseaudio', 'pulseaudio', args, {
    env: {
      PATH: process.env.PATH,
      HOME: folder,
      XDG_RUNTIME_DIR: folder,
      XDG_CONFIG_HOME: path.join(folder, '.config'),
      PULSE_RUNTIME_PATH: path.join(folder, 'runtime'),
      PULSE_STATE_PATH: path.join(folder, 'state'),
    },
    stdio: ['ignore', log, log],
  });
  fs.closeSync(log);
  const pactl = (more) => spawnSync('pactl', [`--server=${server}`, ...more], { encoding: 'utf8' });
  await waitFor('PulseAudio to answer', () => !daemon.running || pactl(['info']).status === 0, 20_000, 100);
  if (!daemon.running) throw new Error(`pulseaudio ended: ${fs.readFileSync(path.join(folder, 'pulseaudio.log'), 'utf8')}`);
  fs.chmodSync(socket, 0o777);
  if (sinks.length) {
    const result = pactl(['set-default-sink', sinks[0][0]]);
    if (result.status !== 0) throw new Error(`pactl set-default-sink failed: ${result.stderr}`);
  }
  return { server, pactl };
}

/** Plays a stereo sine tone of hz into the sink in real time until the world ends it (stop() sooner). */
export function playTone(world, pulse, sink, hz, rate = 44100) {
  return world.start(`tone ${hz} Hz`, 'ffmpeg', ['-nostdin', '-v', 'error', '-re', '-f', 'lavfi', '-i',
    `sine=frequency=${hz}:sample_rate=${rate}`, '-ac', '2', '-f', 'pulse', '-server', pulse.server,
    '-device', sink, 'tone'], { stdio: 'ignore' });
}

/** Interleaved s16le PCM as one Float64Array per channel. */
export function deinterleaveS16(bytes, channels) {
  const count = Math.floor(bytes.length / (2 * channels));
  const out = Array.from({ length: channels }, () => new Float64Array(count));
  for (let i = 0; i < count; ++i) {
    for (let c = 0; c < channels; ++c) out[c][i] = bytes.readInt16LE((i * channels + c) * 2) / 32768;
  }
  return out;
}

/** Root mean square of samples. */
export function rms(samples) {
  let sum = 0;
  for (const s of samples) sum += s * s;
  return samples.length ? Math.sqrt(sum / samples.length) : 0;
}

// In-place radix-2 FFT of re/im (length a power of two).
function fft(re, im) {
  const n = re.length;
  for (let i = 1, j = 0; i < n; ++i) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      [re[i], re[j]] = [re[j], re[i]];
      [im[i], im[j]] = [im[j], im[i]];
    }
  }
  for (let size = 2; size <= n; size <<= 1) {
    const angle = (-2 * Math.PI) / size;
    for (let start = 0; start < n; start += size) {
      for (let k = 0; k < size / 2; ++k) {
        const wr = Math.cos(angle * k);
        const wi = Math.sin(angle * k);
        const a = start + k;
        const b = a + size / 2;
        const tr = re[b] * wr - im[b] * wi;
        const ti = re[b] * wi + im[b] * wr;
        re[b] = re[a] - tr;
        im[b] = im[a] - ti;
        re[a] += tr;
        im[a] += ti;
      }
    }
  }
}

/**
 * The strongest frequency (Hz) of the last power-of-two block of samples
 * (Hann window, peak refined between its neighbours), or null with too few.
 */
export function dominantFrequency(samples, rate, size = 16384) {
  if (samples.length < size) return null;
  const re = new Float64Array(size);
  const im = new Float64Array(size);
  const offset = samples.length - size;
  for (let i = 0; i < size; ++i) re[i] = samples[offset + i] * (0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (size - 1)));
  fft(re, im);
  let best = 1;
  const power = (k) => re[k] * re[k] + im[k] * im[k];
  for (let k = 2; k < size / 2; ++k) if (power(k) > power(best)) best = k;
  const [l, c, r] = [Math.log(power(best - 1) + 1e-30), Math.log(power(best) + 1e-30), Math.log(power(best + 1) + 1e-30)];
  const shift = (l - r) / (2 * (l - 2 * c + r) || 1);
  return ((best + shift) * rate) / size;
}
