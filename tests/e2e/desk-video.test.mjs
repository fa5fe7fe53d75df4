// The browser client's video rules, without a browser: desk-video.js run in
// a bare context with a scripted WebCodecs decoder whose queue and pictures
// the test controls, a scripted clock, animation frames and timers.
//
// Every chunk is decoded; only the newest picture is painted at an
// animation frame. What is inside the decoder is dropped, and a key frame
// asked for (resync, 30), only when a chunk went in more than a second ago
// and its picture has not come out, or when decoding fails. A hidden page
// asks for nothing and starts no timer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import vm from 'node:vm';

const script = fs.readFileSync(new URL('../../resources/wwwroot/desk-video.js', import.meta.url), 'utf8');

/**
 * A display view in a fresh context: { view, sent, decoders, clock, frames,
 * timers, drawn, problems, animate() }. frames lists every picture a decoder
 * gave out ({ timestamp, closed }), drawn the pictures painted, timers the
 * timers set and not cleared or run; animate() runs the animation frame
 * asked for, if any.
 */
function displayView() {
  const clock = { now: 0 };
  const decoders = [];
  const frames = [];
  class ScriptedDecoder {
    constructor({ output, error }) {
      this.output = output;
      this.error = error;
      this.state = 'unconfigured';
      // Chunks whose pictures have not come out.
      this.inside = [];
      // A decoder that takes every chunk at once (its queue stays empty)
      // and may still keep a picture, as one does for a stream that reorders.
      this.takesAtOnce = false;
      this.refuse = false;
      decoders.push(this);
    }
    configure() { this.state = 'configured'; }
    get decodeQueueSize() { return this.takesAtOnce ? 0 : this.inside.length; }
    decode(chunk) {
      if (this.refuse) throw new Error('the chunk cannot be decoded');
      this.inside.push(chunk);
    }
    close() { this.state = 'closed'; }
    // The decoder finishes its oldest n chunks, in order.
    finish(n = 1) {
      for (const chunk of this.inside.splice(0, n)) {
        const frame = { timestamp: chunk.timestamp, displayWidth: 64, displayHeight: 32, closed: false };
        frame.close = () => { frame.closed = true; };
        frames.push(frame);
        if (this.state !== 'closed') this.output(frame);
      }
    }
    fail() {
      this.state = 'closed';
      this.error(new Error('decoder failure'));
    }
  }
  const drawn = [];
  const canvas = () => ({
    dataset: {},
    setAttribute() {},
    remove() {},
    getContext: () => ({ drawImage: (frame) => drawn.push(frame) }),
  });
  const timers = new Map();
  let nextTimer = 1;
  let animation = null;
  const context = {
    document: { createElement: canvas },
    performance: { now: () => clock.now },
    setTimeout: (run, ms) => {
      const id = nextTimer++;
      timers.set(id, { run, ms });
      return id;
    },
    clearTimeout: (id) => timers.delete(id),
    requestAnimationFrame: (run) => {
      assert.equal(animation, null, 'one animation frame asked for at a time');
      animation = run;
      return 1;
    },
    cancelAnimationFrame: () => { animation = null; },
    VideoDecoder: ScriptedDecoder,
    EncodedVideoChunk: class { constructor(init) { Object.assign(this, init); } },
  };
  const { DisplayView } = vm.runInNewContext(`${script}\nkivVideo;`, context);
  const sent = [];
  const problems = [];
  const view = new DisplayView({ ScrId: 0, ScrWdh: 64, ScrHgt: 32 }, { append() {} }, (text) => problems.push(text),
    { send: (m) => sent.push(m) });
  view.socket = {};
  const animate = () => {
    const run = animation;
    animation = null;
    if (run) run(clock.now);
  };
  return { view, sent, decoders, clock, frames, timers, drawn, problems, animate };
}

// Annex B units: a key frame (SPS, PPS, IDR slice) and a following P slice.
const keyUnit = Uint8Array.from([0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0xac, 0, 0, 0, 1, 0x68, 0xee, 0, 0, 0, 1, 0x65, 0x88]);
const deltaUnit = Uint8Array.from([0, 0, 0, 1, 0x41, 0x9a]);
const ofType = (sent, type) => sent.filter((m) => m.type === type).length;

/** A view whose decoder has shown its first key frame; the scripted parts as displayView. */
function runningView() {
  const parts = displayView();
  parts.view.takeAccessUnit(keyUnit);
  parts.clock.now += 5;
  parts.decoders[0].finish();
  parts.animate();
  assert.equal(parts.view.framesPainted, 1);
  return parts;
}

test('chunks waiting for the decoder are all decoded, however many wait', () => {
  const { view, sent, decoders, clock, frames, drawn, animate } = runningView();
  for (let i = 0; i < 3; ++i) view.takeAccessUnit(deltaUnit);
  clock.now += 100;
  view.takeAccessUnit(deltaUnit);
  const decoder = decoders[0];
  assert.equal(decoder.state, 'configured', 'the decoder with three chunks waiting is kept');
  assert.equal(decoder.decodeQueueSize, 4, 'every chunk went to the decoder');
  assert.equal(ofType(sent, 30), 0, 'no key frame is asked for');
  assert.equal(view.canvas.dataset.dropped, undefined, 'nothing is dropped');
  decoder.finish(4);
  animate();
  assert.equal(drawn.at(-1), frames.at(-1), 'the newest picture is painted');
  // The first at once, the newest at the animation frame.
  assert.equal(view.framesPainted, 3);
});

test('a key frame that takes long to decode, with chunks queued behind it, is waited for', () => {
  const { view, sent, decoders, clock, animate } = runningView();
  view.takeAccessUnit(keyUnit);
  for (let i = 0; i < 50; ++i) {
    clock.now += 17;
    view.takeAccessUnit(deltaUnit);
  }
  assert.equal(decoders[0].state, 'configured');
  assert.equal(decoders[0].decodeQueueSize, 51);
  decoders[0].finish(51);
  animate();
  assert.equal(ofType(sent, 30), 0);
  assert.equal(view.framesPainted, 3);
});

test('a picture is painted at once, a later one at the animation frame, one overtaken before it never', () => {
  const { view, decoders, clock, frames, drawn, animate } = runningView();
  const paintedBefore = drawn.length;
  view.statistics(1);
  for (let i = 0; i < 3; ++i) view.takeAccessUnit(deltaUnit);
  clock.now += 4;
  decoders[0].finish();
  const first = frames.at(-1);
  assert.deepEqual(drawn.slice(paintedBefore), [first], 'nothing was painted since the animation frame: at once');
  assert.equal(first.closed, true, 'the painted picture is closed after painting');
  clock.now += 6;
  decoders[0].finish();
  const older = frames.at(-1);
  assert.equal(older.closed, false, 'the next picture waits for the animation frame');
  assert.equal(drawn.length, paintedBefore + 1, 'and is not painted before it');
  clock.now += 6;
  decoders[0].finish();
  const newer = frames.at(-1);
  assert.equal(older.closed, true, 'the overtaken picture is closed');
  clock.now += 10;
  animate();
  assert.deepEqual(drawn.slice(paintedBefore), [first, newer], 'the overtaken picture is never painted');
  assert.equal(view.canvas.dataset.frames, '3');
  assert.equal(view.canvas.dataset.overtaken, '1');
  const reply = view.statistics(2);
  assert.equal(reply.CSFpInt, 2, 'the statistics count the pictures painted');
  assert.equal(reply.CSFoInt, 1, 'and apart, the pictures replaced within one animation frame');
  // Decode times run from hand-over to the picture's output (4, 10 and
  // 16 ms), not to its paint.
  assert.equal(reply.CSDas, 10);
  assert.equal(reply.CSDms, 16);
  animate();
  assert.equal(drawn.length, paintedBefore + 2, 'an animation frame without a new picture paints nothing');
  view.takeAccessUnit(deltaUnit);
  decoders[0].finish();
  assert.equal(drawn.at(-1), frames.at(-1), 'after an animation frame without one, a picture is painted at once');
});

test('a picture overtaken while the page is late for its animation frame is not counted replaced', async (t) => {
  // How long after the painted picture asked for its animation frame a
  // newer one overtakes the one waiting; a page whose main thread is held
  // sees it late.
  for (const [after, replaced] of [[6, 1], [33, 1], [34, 0], [100, 0]]) {
    await t.test(`${after} ms`, () => {
      const { view, decoders, clock, animate } = runningView();
      view.statistics(1);
      for (let i = 0; i < 3; ++i) view.takeAccessUnit(deltaUnit);
      decoders[0].finish();
      clock.now += after;
      decoders[0].finish(2);
      animate();
      const reply = view.statistics(2);
      assert.equal(reply.CSFpInt, 2);
      assert.equal(reply.CSFoInt, replaced);
      assert.equal(view.statistics(3).CSFoInt, 0, 'the count starts again with each reply');
    });
  }
});

test('a backlog older than a second is cut once, with one request', async (t) => {
  for (const { name, notice } of [
    { name: 'seen as the next chunk arrives', notice: (parts) => parts.view.takeAccessUnit(deltaUnit) },
    { name: 'seen as the old picture comes out', notice: (parts) => parts.decoders[0].finish() },
  ]) {
    await t.test(name, () => {
      const parts = runningView();
      const { view, sent, decoders, clock, frames, drawn, timers } = parts;
      for (let i = 0; i < 3; ++i) view.takeAccessUnit(deltaUnit);
      clock.now += 1000;
      view.takeAccessUnit(deltaUnit);
      assert.equal(ofType(sent, 30), 0, 'a second is not yet too old');
      clock.now += 1;
      const paintedBefore = drawn.length;
      notice(parts);
      assert.equal(decoders[0].state, 'closed', 'the decoder is let go');
      assert.equal(ofType(sent, 30), 1, 'a key frame is asked for');
      assert.ok(view.decodeMs.max >= 1001, `how late the page was is among the decode times: ${view.decodeMs.max}`);
      assert.equal(timers.size, 1, 'one timer waits for the key frame');
      assert.ok(frames.every((f) => f.closed), 'a picture that came out late is closed');
      assert.equal(drawn.length, paintedBefore, 'and not painted');
      // Until the key frame comes, chunks are dropped without asking again.
      const dropped = Number(view.canvas.dataset.dropped);
      assert.ok(dropped >= 4, `what was inside is counted as dropped: ${dropped}`);
      for (let i = 0; i < 5; ++i) {
        clock.now += 500;
        view.takeAccessUnit(deltaUnit);
      }
      assert.equal(ofType(sent, 30), 1, 'asked once');
      assert.equal(Number(view.canvas.dataset.dropped), dropped + 5);
      view.takeAccessUnit(keyUnit);
      assert.equal(timers.size, 0, 'the key frame ends the wait');
      assert.equal(decoders.length, 2, 'a new decoder starts at the key frame');
      decoders[1].finish();
      parts.animate();
      assert.equal(drawn.at(-1), frames.at(-1));
      assert.equal(ofType(sent, 30), 1);
    });
  }
});

test('the resync timer restarts the video when no key frame comes', () => {
  const { view, sent, clock, timers } = runningView();
  view.takeAccessUnit(deltaUnit);
  clock.now += 1500;
  view.takeAccessUnit(deltaUnit);
  assert.equal(ofType(sent, 30), 1);
  const [timer] = timers.values();
  timer.run();
  assert.deepEqual(sent.slice(-2).map((m) => m.type), [15, 14]);
});

test('a picture a decoder keeps for its successor is no backlog', () => {
  const { view, sent, decoders, clock, animate } = runningView();
  decoders[0].takesAtOnce = true;
  // Each picture comes out only when the next chunk has gone in, a frame gap later.
  for (let i = 0; i < 6; ++i) {
    clock.now += 900;
    view.takeAccessUnit(deltaUnit);
    if (i > 0) decoders[0].finish();
    animate();
  }
  assert.equal(ofType(sent, 30), 0);
  assert.equal(decoders[0].state, 'configured');
  assert.equal(view.framesPainted, 6);
});

test('a chunk that fails to decode, or a decoder error, drops to a key frame asked for once', async (t) => {
  for (const { name, fail } of [
    { name: 'a chunk the decoder refuses', fail: (decoder, view) => { decoder.refuse = true; view.takeAccessUnit(deltaUnit); } },
    { name: 'a decoder error', fail: (decoder) => decoder.fail() },
  ]) {
    await t.test(name, () => {
      const { view, sent, decoders, problems } = runningView();
      view.takeAccessUnit(deltaUnit);
      fail(decoders[0], view);
      assert.equal(problems.length, 1, `the failure is reported: ${problems}`);
      assert.equal(decoders[0].state, 'closed');
      assert.equal(ofType(sent, 30), 1);
      view.takeAccessUnit(deltaUnit);
      view.takeAccessUnit(deltaUnit);
      assert.equal(ofType(sent, 30), 1, 'asked once');
      view.takeAccessUnit(keyUnit);
      assert.equal(decoders.length, 2);
      assert.equal(decoders[1].decodeQueueSize, 1, 'the key frame goes to a new decoder');
    });
  }
});

test('a hidden page asks for nothing and starts no timer until it is shown', () => {
  const { view, sent, decoders, clock, timers } = runningView();
  // A key frame asked for when the page is hidden: its timer would stop and
  // start the video the page has just stopped.
  view.takeAccessUnit(deltaUnit);
  clock.now += 1500;
  view.takeAccessUnit(deltaUnit);
  assert.equal(ofType(sent, 30), 1);
  assert.equal(timers.size, 1);
  const sentBefore = sent.length;
  view.setHidden(true);
  assert.equal(timers.size, 0, 'the resync timer is cleared');
  // What was already under way: deltas, a key frame and a backlog.
  view.takeAccessUnit(deltaUnit);
  view.takeAccessUnit(keyUnit);
  view.takeAccessUnit(deltaUnit);
  clock.now += 5000;
  view.takeAccessUnit(deltaUnit);
  decoders.at(-1).refuse = true;
  view.takeAccessUnit(deltaUnit);
  assert.equal(timers.size, 0, 'no timer while hidden');
  assert.deepEqual(sent.slice(sentBefore), [], 'nothing is asked for while hidden');
  view.setHidden(false);
  // Shown again: the video starts with a key frame; a delta instead has one asked for.
  view.takeAccessUnit(deltaUnit);
  view.takeAccessUnit(deltaUnit);
  assert.deepEqual(sent.slice(sentBefore).map((m) => m.type), [30]);
  assert.equal(timers.size, 1);
  view.takeAccessUnit(keyUnit);
  assert.equal(timers.size, 0);
});
