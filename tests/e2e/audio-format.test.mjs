// The browser client's PCM decoding, without a browser: desk-audio.js run in
// a bare context, its stream parameters and frame decoder fed a table of
// every sample format the server can send.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import vm from 'node:vm';

const script = fs.readFileSync(new URL('../../resources/wwwroot/desk-audio.js', import.meta.url), 'utf8');
const kivAudio = vm.runInNewContext(`${script}\nkivAudio;`, {});

const params = (format, channels = 2, rate = 44100) => ({
  AudioOutputFormat: format, AudioSampleRate: rate, AudioChannels: channels, AudioBitsPerSample: 0,
  AudioStartDelay: 0.05, AudioBufferTime: 0.02, AudioSampleAdjust: 1.01, AudioThreshold: 0.15,
  AudioSamplesPerFrame: 4096,
});

// Writes one sample of a format (value in -1..1, or the raw integer when raw).
const writers = {
  s8: [1, (b, at, v) => b.writeInt8(v, at)],
  s16le: [2, (b, at, v) => b.writeInt16LE(v, at)],
  s24le: [3, (b, at, v) => b.writeIntLE(v, at, 3)],
  s32le: [4, (b, at, v) => b.writeInt32LE(v, at)],
  f32le: [4, (b, at, v) => b.writeFloatLE(v, at)],
  f64le: [8, (b, at, v) => b.writeDoubleLE(v, at)],
};

test('every sample format decodes to -1..1 per channel, in order', () => {
  const cases = [
    { format: 's8', raw: [-128, 64, 127, -1], want: [-1, 0.5, 127 / 128, -1 / 128] },
    { format: 's16le', raw: [-32768, 16384, 32767, -1], want: [-1, 0.5, 32767 / 32768, -1 / 32768] },
    { format: 's24le', raw: [-8388608, 4194304, 8388607, -1], want: [-1, 0.5, 8388607 / 8388608, -1 / 8388608] },
    { format: 's32le', raw: [-2147483648, 1073741824, 2147483647, -1], want: [-1, 0.5, 2147483647 / 2147483648, -1 / 2147483648] },
    { format: 'f32le', raw: [-1, 0.5, 0.25, -0.125], want: [-1, 0.5, 0.25, -0.125] },
    { format: 'f64le', raw: [-1, 0.5, 0.1, -0.3], want: [-1, 0.5, 0.1, -0.3] },
  ];
  for (const { format, raw, want } of cases) {
    const stream = kivAudio.streamFormat(params(format));
    assert.ok(stream, format);
    const [size, write] = writers[format];
    // Two sample frames of two channels, plus a stray partial sample frame.
    const bytes = Buffer.alloc(raw.length * size + size);
    raw.forEach((v, i) => write(bytes, i * size, v));
    const out = kivAudio.decodeFrame(stream, new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.length));
    assert.equal(out.length, 2, format);
    const left = Array.from(out[0]);
    const right = Array.from(out[1]);
    const close = (a, b) => a.every((x, i) => Math.abs(x - b[i]) < 1e-6);
    assert.ok(close(left, [want[0], want[2]]) && close(right, [want[1], want[3]]),
      `${format}: ${JSON.stringify([left, right])}`);
  }
});

test('a mono stream is one channel; unknown formats and impossible layouts are refused', () => {
  const mono = kivAudio.streamFormat(params('s16le', 1, 48000));
  const bytes = Buffer.alloc(6);
  [1000, -2000, 3000].forEach((v, i) => bytes.writeInt16LE(v, i * 2));
  const out = kivAudio.decodeFrame(mono, new Uint8Array(bytes));
  assert.deepEqual(Array.from(out[0]).map((x) => Math.round(x * 32768)), [1000, -2000, 3000]);
  for (const bad of [params('u8'), params('S16LE'), params('s16le', 0), params('s16le', 33), params('s16le', 2, 100)]) {
    assert.equal(kivAudio.streamFormat(bad), null, JSON.stringify(bad));
  }
  // The playback knobs come from the message, kept within sense.
  const knobs = kivAudio.streamFormat({ ...params('s16le'), AudioSampleAdjust: 5, AudioThreshold: 0 });
  assert.equal(knobs.catchUpRate, 2);
  assert.equal(knobs.threshold, 0.01);
});

test('the sound\'s state names a host\'s pause, after the listener\'s own mute', () => {
  const states = [];
  const player = new kivAudio.AudioPlayer(() => {}, (text) => states.push(text));
  // As after the stream's format came and the browser let it play.
  player.stream = kivAudio.streamFormat(params('s16le'));
  player.context = { state: 'running' };
  player.online = true;
  player.playing = true;
  player.report();
  player.setHeldByHost(true);
  player.muted = true;
  player.report();
  player.muted = false;
  player.report();
  player.setHeldByHost(false);
  assert.deepEqual(states, ['playing', 'paused by a host', 'muted', 'paused by a host', 'playing']);
});
