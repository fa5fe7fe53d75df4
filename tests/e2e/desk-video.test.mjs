// The browser client's video rules, without a browser: desk-video.js run in
// a bare context with a scripted WebCodecs decoder whose queue and pictures
// the test controls, a scripted clock, animation frames and timers.
//
// Every chunk is decoded; only the newest picture is painted at an
// animation frame. What is inside the decoder is dropped, and a key frame
// asked for (resync, 30), only when a chunk went in more than a second ago
// and its picture has not come out, or when decoding fails. A hidden page
// asks for nothing and starts no timer.
//
// Where drawing a decoded picture is slow (a browser drawing in software),
// pictures go through a converter in a worker (desk-video-painter.js, here
// with a scripted worker) and only its pixels are copied in; its arithmetic
// is checked on small pictures.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import vm from 'node:vm';

const script = fs.readFileSync(new URL('../../resources/wwwroot/desk-video.js', import.meta.url), 'utf8');
const painterScript = fs.readFileSync(new URL('../../resources/wwwroot/desk-video-painter.js', import.meta.url), 'utf8');

/**
 * A display view in a fresh context: { view, sent, decoders, clock, frames,
 * timers, drawn, problems, animate(), workers }. frames lists every picture a
 * decoder gave out ({ timestamp, format, closed }), drawn the pictures
 * painted (converted ones as { converted: buffer }), timers the timers set
 * and not cleared or run; animate() runs the animation frame asked for, if
 * any. With options.drawMs each drawing of a decoded picture takes that long
 * on the clock; with options.converter the page may start the converter,
 * whose scripted workers are in workers.
 */
function displayView(options = {}) {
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
      // What the pictures it gives out are.
      this.format = 'I420';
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
        const frame = {
          timestamp: chunk.timestamp, format: this.format, displayWidth: 64, displayHeight: 32, closed: false,
          visibleRect: { width: 64, height: 32 }, colorSpace: { primaries: 'bt709', transfer: 'bt709', matrix: 'bt709', fullRange: false },
        };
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
  const drawMs = options.drawMs ?? 0;
  const canvas = () => ({
    dataset: {},
    setAttribute() {},
    remove() {},
    getContext: () => ({
      drawImage: (frame) => {
        // The display's canvas copied into the probe the page reads from.
        if (frame.getContext) return;
        assert.equal(frame.closed, false, 'a closed picture is not drawn');
        drawn.push(frame);
        clock.now += drawMs;
      },
      getImageData: () => ({}),
      putImageData: (image) => drawn.push({ converted: image.buffer }),
    }),
  });
  // Scripted converter workers: each keeps what it was sent until answer()
  // or fail().
  const workers = [];
  class ScriptedWorker {
    constructor(url) {
      this.url = url;
      this.sent = [];
      this.terminated = false;
      workers.push(this);
    }
    postMessage(message, transfer) {
      assert.ok(transfer.includes(message.frame), 'the picture is handed over, not copied');
      if (this.refuse) throw new Error('DataCloneError');
      this.sent.push(message);
    }
    terminate() { this.terminated = true; }
    // Converts the oldest picture sent; its answer carries a fresh buffer
    // unless one came with the picture.
    answer() {
      const message = this.sent.shift();
      message.frame.close();
      const buffer = message.buffer ?? new ArrayBuffer(64 * 32 * 4);
      this.onmessage({ data: { serial: message.serial, width: 64, height: 32, buffer } });
      return buffer;
    }
    fail() { this.onerror({ message: 'script error' }); }
  }

  const timers = new Map();
  let nextTimer = 1;
  let animation = null;
  const context = {
    document: { createElement: canvas, getElementById: (id) => (id === 'frame-rate' ? options.select ?? null : null) },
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
    ImageData: class { constructor(data, width, height) { Object.assign(this, { buffer: data.buffer, width, height }); } },
  };
  if (options.converter) context.Worker = ScriptedWorker;
  const { DisplayView } = vm.runInNewContext(`${painterScript}\n${script}\nkivVideo;`, context);
  const sent = [];
  const problems = [];
  const view = new DisplayView({ ScrId: 0, ScrWdh: 64, ScrHgt: 32 }, { append() {} }, (text) => problems.push(text),
    { send: (m) => sent.push(m), onNotice: options.onNotice, converterUrl: options.converter ? 'desk-video-painter.js?v=7' : null });
  view.socket = {};
  const animate = () => {
    const run = animation;
    animation = null;
    if (run) run(clock.now);
  };
  return { view, sent, decoders, clock, frames, timers, drawn, problems, animate, workers };
}

// Annex B units: a key frame (SPS, PPS, IDR slice) and a following P slice.
const keyUnit = Uint8Array.from([0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0xac, 0, 0, 0, 1, 0x68, 0xee, 0, 0, 0, 1, 0x65, 0x88]);
const deltaUnit = Uint8Array.from([0, 0, 0, 1, 0x41, 0x9a]);
const ofType = (sent, type) => sent.filter((m) => m.type === type).length;

/** A view whose decoder has shown its first key frame; the scripted parts as displayView. */
function runningView(options) {
  const parts = displayView(options);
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

test('another viewer\'s frame-rate choice is told with the rate announced and shown in the bar, asking nothing', () => {
  const entry = { value: '0', textContent: 'Auto fps', dataset: {} };
  const select = { value: '30', options: [entry, { value: '15' }, { value: '30' }] };
  const notices = [];
  const { view, sent } = runningView({ select, onNotice: (key, text) => notices.push([key, text]) });
  const told = 'Another viewer of this display chose this frame rate.';
  view.configure({ SrvVSCnfNo: 2, SrvVSFr: 15 });
  view.followRateChosenElsewhere(true, told);
  assert.deepEqual(notices, [['frame-rate-elsewhere 0', `Display 0 runs at 15 frames per second. ${told}`]]);
  assert.equal(select.value, '0', 'the bar shows the entry that names the rate');
  assert.equal(entry.textContent, '15 fps, chosen by another viewer');
  // A later rate of the held display is shown too, without a new notice.
  view.followRates({ StatCFrmPI: 12, StatSFrmPI: 30, StatClCnt: 2 });
  assert.equal(entry.textContent, '12 fps, chosen by another viewer');
  assert.equal(notices.length, 1);
  view.followRateChosenElsewhere(false, told);
  assert.deepEqual(notices.at(-1),
    ['frame-rate-elsewhere 0', 'Display 0: the frame rate another viewer chose no longer holds; the server sets it again.']);
  assert.equal(entry.textContent, 'Auto fps');
  assert.equal(select.value, '30', 'the user\'s own choice from before is shown again');
  view.configure({ SrvVSCnfNo: 3, SrvVSFr: 30 });
  assert.equal(entry.textContent, 'Auto fps', 'a rate the server sets alone is not named');
  // Told with no choice of the user's own; the user chooses while told: the
  // clear keeps that choice, whether or not a new rate was announced first.
  for (const announcedBetween of [false, true]) {
    select.value = '0';
    view.followRateChosenElsewhere(true, told);
    select.value = '15';
    if (announcedBetween) view.configure({ SrvVSCnfNo: 4, SrvVSFr: 20 });
    view.followRateChosenElsewhere(false, told);
    assert.equal(select.value, '15', `chosen while told (a rate announced between: ${announcedBetween})`);
  }
  select.value = '0';
  view.followRateChosenElsewhere(true, told);
  view.followRateChosenElsewhere(false, told);
  assert.equal(select.value, '0', 'no choice of the user\'s own: the server sets it');
  assert.deepEqual(sent.filter((m) => m.type === 88), [], 'no frame-rate request');
});

test('a stalled capture is said until the next picture is painted, every time, clear or not, and goes with the view', () => {
  const notices = [];
  const { view, decoders, animate } = runningView({ onNotice: (...args) => notices.push(args) });
  const told = 'Capture of video stream has stalled.';
  const paint = () => {
    animate();
    view.takeAccessUnit(deltaUnit);
    decoders[0].finish();
  };
  view.followCaptureStalled(true, told);
  assert.deepEqual(notices, [['capture-stalled 0', told, 0]], 'shown until taken back');
  // A chunk in the decoder is no moving picture yet.
  animate();
  view.takeAccessUnit(deltaUnit);
  assert.equal(notices.length, 1);
  decoders[0].finish();
  assert.deepEqual(notices.at(-1), ['capture-stalled 0', null, 0], 'the picture moved');
  paint();
  assert.equal(notices.length, 2, 'said once');

  // The second stall of the same connection is said again. The server's
  // clear, which leaves with the first new frame, does not end it before
  // that frame is painted.
  view.followCaptureStalled(true, told);
  assert.deepEqual(notices.at(-1), ['capture-stalled 0', told, 0]);
  view.followCaptureStalled(false);
  assert.equal(notices.length, 3);
  paint();
  assert.deepEqual(notices.at(-1), ['capture-stalled 0', null, 0]);
  assert.equal(notices.length, 4);

  // A view closed while its picture stands still (its connection ends)
  // takes the notice with it.
  view.followCaptureStalled(true, told);
  view.socket = { close() {} };
  view.close();
  assert.deepEqual(notices.slice(-2), [['capture-stalled 0', told, 0], ['capture-stalled 0', null, 0]]);
});

/** A running view whose first four pictures were drawn, each taking drawMs; the parts as displayView. */
function timedView(drawMs) {
  const parts = runningView({ converter: true, drawMs });
  const { view, decoders, clock, animate } = parts;
  for (let i = 0; i < 3; ++i) {
    clock.now += 20;
    animate();
    view.takeAccessUnit(deltaUnit);
    decoders[0].finish();
  }
  assert.equal(view.framesPainted, 4);
  return parts;
}

/** A running view whose pictures go to the converter from the start. */
function convertingView() {
  const parts = timedView(20);
  assert.equal(parts.view.paintMode, 'convert');
  return parts;
}

test('pictures go to a converter once drawing them proved slow, and stay drawn where it was quick', async (t) => {
  for (const [drawMs, mode] of [[20, 'convert'], [8, 'convert'], [7, 'draw'], [0, 'draw']]) {
    await t.test(`${drawMs} ms a drawing`, () => {
      const { view, decoders, clock, drawn, frames, animate, workers } = timedView(drawMs);
      assert.equal(view.paintMode, mode);
      assert.equal(workers.length, mode === 'convert' ? 1 : 0, 'a worker only for converting');
      clock.now += 20;
      animate();
      view.takeAccessUnit(deltaUnit);
      const paintedBefore = drawn.length;
      decoders[0].finish();
      if (mode === 'draw') {
        assert.equal(drawn.at(-1), frames.at(-1), 'drawn as decoded');
        return;
      }
      assert.equal(workers[0].url, 'desk-video-painter.js?v=7');
      assert.equal(drawn.length, paintedBefore, 'not drawn: the picture is in the converter');
      assert.equal(workers[0].sent.length, 1);
      assert.deepEqual([...workers[0].sent[0].factors], [298, 459, 55, 136, 541, 16], 'with the factors of its colour space');
      const buffer = workers[0].answer();
      assert.deepEqual(drawn.slice(paintedBefore), [{ converted: buffer }], 'its pixels are painted at once');
      assert.equal(view.framesPainted, 5);
      assert.equal(view.canvas.dataset.paint, 'convert');
      // The next picture brings the buffer back to be filled again.
      clock.now += 20;
      animate();
      view.takeAccessUnit(deltaUnit);
      decoders[0].finish();
      assert.equal(workers[0].sent[0].buffer, buffer, 'the painted picture\'s buffer is reused');
    });
  }
});

test('a picture the converter does not know is drawn as decoded, and its drawing is not timed', () => {
  const timing = runningView({ converter: true, drawMs: 20 });
  const { view, decoders, drawn, frames } = timing;
  decoders[0].format = 'I444';
  for (let i = 0; i < 5; ++i) {
    timing.clock.now += 40;
    timing.animate();
    view.takeAccessUnit(deltaUnit);
    decoders[0].finish();
    assert.equal(drawn.at(-1), frames.at(-1));
  }
  assert.equal(view.paintMode, 'timing', 'still timing: no 4:2:0 picture was drawn since the first');
  assert.equal(view.drawTimes.length, 1);
  const converted = convertingView();
  const { view: converting, decoders: converters, workers, drawn: painted, frames: pictures } = converted;
  const { clock, animate } = converted;
  converters[0].format = 'I444';
  clock.now += 20;
  animate();
  converting.takeAccessUnit(deltaUnit);
  converters[0].finish();
  assert.equal(workers[0].sent.length, 0);
  assert.equal(painted.at(-1), pictures.at(-1), 'converting, a 4:4:4 picture is still drawn');
});

test('a picture that comes while one is converted waits, and a newer one replaces it', () => {
  const { view, decoders, clock, frames, drawn, animate, workers } = convertingView();
  clock.now += 20;
  animate();
  view.statistics(1);
  for (let i = 0; i < 4; ++i) view.takeAccessUnit(deltaUnit);
  // The first goes into the converter; the second waits and is replaced
  // 20 ms after the first went in, the third 60 ms after.
  decoders[0].finish();
  clock.now += 10;
  decoders[0].finish();
  const replacedInTime = frames.at(-1);
  clock.now += 10;
  decoders[0].finish();
  const replacedLate = frames.at(-1);
  clock.now += 40;
  decoders[0].finish();
  const newest = frames.at(-1);
  assert.equal(workers[0].sent.length, 1, 'one picture at a time in the converter');
  assert.ok(replacedInTime.closed && replacedLate.closed, 'the replaced ones are closed');
  assert.equal(newest.closed, false);
  workers[0].answer();
  assert.equal(workers[0].sent.length, 1, 'the waiting picture goes in when the converter is free');
  assert.equal(workers[0].sent[0].frame, newest);
  animate();
  workers[0].answer();
  animate();
  assert.equal(drawn.filter((d) => d.converted).length, 2);
  const reply = view.statistics(2);
  assert.equal(reply.CSFpInt, 2);
  assert.equal(reply.CSFoInt, 1, 'replaced within a frame of the conversion\'s start counts as replaced in time');
  assert.equal(view.canvas.dataset.overtaken, '2');
});

test('a converted picture of a decoder that was let go is not painted', async (t) => {
  for (const { name, letGo } of [
    { name: 'a backlog cut', letGo: ({ view, clock }) => { clock.now += 1001; view.takeAccessUnit(deltaUnit); } },
    { name: 'the page hidden', letGo: ({ view }) => view.setHidden(true) },
  ]) {
    await t.test(name, () => {
      const parts = convertingView();
      const { view, decoders, clock, frames, drawn, animate, workers } = parts;
      clock.now += 20;
      animate();
      view.takeAccessUnit(deltaUnit);
      view.takeAccessUnit(deltaUnit);
      view.takeAccessUnit(deltaUnit);
      decoders[0].finish(2);
      const waiting = frames.at(-1);
      const paintedBefore = drawn.length;
      letGo(parts);
      assert.equal(waiting.closed, true, 'the waiting picture is closed');
      workers[0].answer();
      animate();
      assert.equal(drawn.length, paintedBefore, 'nothing of the old decoder is painted');
      assert.equal(workers[0].sent.length, 0);
    });
  }
});

test('a converter that fails is let go and pictures are drawn as decoded', async (t) => {
  for (const { name, fail } of [
    { name: 'the worker did not start', fail: (worker) => worker.fail() },
    {
      name: 'a picture it could not convert',
      fail: (worker) => {
        const message = worker.sent.shift();
        message.frame.close();
        worker.onmessage({ data: { serial: message.serial, error: 'copyTo failed' } });
      },
    },
  ]) {
    await t.test(name, () => {
      const { view, decoders, clock, frames, drawn, animate, workers } = convertingView();
      clock.now += 20;
      animate();
      view.takeAccessUnit(deltaUnit);
      view.takeAccessUnit(deltaUnit);
      decoders[0].finish(2);
      const waiting = frames.at(-1);
      fail(workers[0]);
      assert.equal(workers[0].terminated, true);
      assert.equal(view.paintMode, 'draw');
      assert.ok(view.canvas.dataset.converterProblem, 'the reason is kept');
      assert.equal(drawn.at(-1), waiting, 'the waiting picture is drawn');
      clock.now += 20;
      animate();
      view.takeAccessUnit(deltaUnit);
      decoders[0].finish();
      assert.equal(drawn.at(-1), frames.at(-1), 'and the next as decoded');
      assert.equal(workers.length, 1, 'no new converter');
    });
  }
});

test('a picture that cannot be handed to the converter is drawn, and so is every later one', () => {
  const { view, decoders, clock, frames, drawn, animate, workers } = convertingView();
  clock.now += 20;
  animate();
  workers[0].refuse = true;
  view.takeAccessUnit(deltaUnit);
  decoders[0].finish();
  assert.equal(drawn.at(-1), frames.at(-1), 'the picture is drawn as decoded');
  assert.equal(workers[0].terminated, true);
  assert.equal(view.paintMode, 'draw');
  assert.match(view.canvas.dataset.converterProblem, /handed/);
  clock.now += 20;
  animate();
  view.takeAccessUnit(deltaUnit);
  decoders[0].finish();
  assert.equal(drawn.at(-1), frames.at(-1));
});

test('closing the view ends its converter', () => {
  const { view, decoders, frames, workers } = convertingView();
  view.takeAccessUnit(deltaUnit);
  view.takeAccessUnit(deltaUnit);
  decoders[0].finish(2);
  view.socket = { close() {} };
  view.close();
  assert.equal(workers[0].terminated, true);
  assert.equal(frames.at(-1).closed, true, 'the waiting picture is closed');
});

test('the converter turns 4:2:0 pictures into the colours their colour space means', async (t) => {
  const { factorsFor, convertI420 } = vm.runInNewContext(`${painterScript}\nkivPainter;`, {});
  await t.test('factors by colour space', () => {
    const bt709 = [298, 459, 55, 136, 541, 16];
    const plain = { primaries: 'bt709', transfer: 'bt709' };
    for (const [colorSpace, want] of [
      [{ ...plain, matrix: 'bt709', fullRange: false }, bt709],
      [{ ...plain, matrix: 'bt709', fullRange: true }, [256, 403, 48, 120, 475, 0]],
      [{ primaries: 'smpte170m', transfer: 'smpte170m', matrix: 'smpte170m', fullRange: false }, [298, 409, 100, 208, 516, 16]],
      [{ ...plain, matrix: 'bt470bg', fullRange: true }, [256, 359, 88, 183, 454, 0]],
      [{ ...plain, matrix: 'rgb', fullRange: true }, null],
      [{ ...plain, matrix: 'bt2020-ncl', fullRange: false }, null],
      [{ ...plain, matrix: null, fullRange: null }, null],
      // Primaries and transfers a browser adjusts colours for.
      [{ primaries: 'bt470bg', transfer: 'smpte170m', matrix: 'bt470bg', fullRange: false }, null],
      [{ primaries: 'bt709', transfer: 'iec61966-2-1', matrix: 'bt709', fullRange: false }, null],
      [{ primaries: 'bt709', transfer: null, matrix: 'bt709', fullRange: false }, null],
      [null, null],
    ]) {
      const got = factorsFor(colorSpace);
      assert.deepEqual(got === null ? null : [...got], want, JSON.stringify(colorSpace));
    }
  });
  // A 3 x 3 picture (odd: the last column and row have chroma samples of
  // their own) in planes with padded rows, as copyTo may lay them out: each
  // 2 x 2 block one colour, given by its Y, Cb, Cr.
  const blocks = [
    // [Y, Cb, Cr] limited BT.709 for: black, white, red, blue.
    { yuv: [16, 128, 128], rgb: [0, 0, 0] },
    { yuv: [235, 128, 128], rgb: [255, 255, 255] },
    { yuv: [63, 102, 240], rgb: [255, 0, 0] },
    { yuv: [32, 240, 118], rgb: [0, 0, 255] },
  ];
  const yStride = 8;
  const cStride = 5;
  const layout = [{ offset: 0, stride: yStride }, { offset: 3 * yStride, stride: cStride }, { offset: 3 * yStride + 2 * cStride, stride: cStride }];
  const planes = new Uint8Array(3 * yStride + 4 * cStride).fill(77);
  const blockOf = (x, y) => (y >> 1) * 2 + (x >> 1);
  for (let y = 0; y < 3; ++y) for (let x = 0; x < 3; ++x) planes[y * yStride + x] = blocks[blockOf(x, y)].yuv[0];
  for (let y = 0; y < 2; ++y) {
    for (let x = 0; x < 2; ++x) {
      planes[layout[1].offset + y * cStride + x] = blocks[y * 2 + x].yuv[1];
      planes[layout[2].offset + y * cStride + x] = blocks[y * 2 + x].yuv[2];
    }
  }
  await t.test('pixels of a picture with an odd size and padded rows', () => {
    const out = new Uint32Array(9);
    convertI420(planes, layout, 3, 3, factorsFor({ primaries: 'bt709', transfer: 'bt709', matrix: 'bt709', fullRange: false }), out);
    const bytes = new Uint8Array(out.buffer);
    for (let y = 0; y < 3; ++y) {
      for (let x = 0; x < 3; ++x) {
        const got = [...bytes.subarray((y * 3 + x) * 4, (y * 3 + x) * 4 + 4)];
        const want = blocks[blockOf(x, y)].rgb;
        for (let c = 0; c < 3; ++c) {
          assert.ok(Math.abs(got[c] - want[c]) <= 2, `pixel ${x},${y}: ${got} for ${want}`);
        }
        assert.equal(got[3], 255, 'opaque');
      }
    }
  });
  await t.test('full range: the luma\'s ends are black and white as they stand', () => {
    const grey = new Uint8Array([0, 255, 16, 235, 128, 128, 128, 128]);
    const out = new Uint32Array(4);
    convertI420(grey, [{ offset: 0, stride: 2 }, { offset: 4, stride: 1 }, { offset: 6, stride: 1 }], 2, 2,
      factorsFor({ primaries: 'bt709', transfer: 'bt709', matrix: 'bt709', fullRange: true }), out);
    assert.deepEqual([...new Uint8Array(out.buffer)].filter((_, i) => i % 4 === 0), [0, 255, 16, 235]);
  });
});

// The worker's side: desk-video-painter.js's serve() with a scripted worker
// scope and pictures whose planes the test lays out, and the compiled
// conversion the build makes (desk-video-painter.wasm, where ctest says).
test('the worker converts with the compiled conversion, to the bit as the script does', async (t) => {
  const { factorsFor, convertI420, serve } = vm.runInNewContext(`${painterScript}\nkivPainter;`, { URL, WebAssembly });
  const wasmPath = process.env.TESSEL_PAINTER_WASM;
  const wasm = wasmPath && fs.existsSync(wasmPath) ? fs.readFileSync(wasmPath) : null;
  if (wasm === null) {
    const reason = `the compiled conversion was not built (TESSEL_PAINTER_WASM=${wasmPath})`;
    assert.ok(!process.env.TESSEL_REQUIRE_ALL || process.env.TESSEL_REQUIRE_ALL === '0', `cannot run here (TESSEL_REQUIRE_ALL): ${reason}`);
    t.skip(reason);
    return;
  }
  const factorSets = [
    { primaries: 'bt709', transfer: 'bt709', matrix: 'bt709', fullRange: false },
    { primaries: 'bt709', transfer: 'bt709', matrix: 'bt709', fullRange: true },
    { primaries: 'smpte170m', transfer: 'smpte170m', matrix: 'smpte170m', fullRange: false },
    { primaries: 'smpte170m', transfer: 'smpte170m', matrix: 'bt470bg', fullRange: true },
  ].map(factorsFor);
  let seed = 7;
  const random = () => ((seed = (seed * 1103515245 + 12345) >>> 0) >>> 16) & 255;
  // A picture of random planes, each row padded as copyTo may lay them out;
  // its copyTo fails when told to.
  const picture = (width, height, failCopy = false) => {
    const yStride = width + 5;
    const cWidth = (width + 1) >> 1;
    const cHeight = (height + 1) >> 1;
    const cStride = cWidth + 3;
    const layout = [{ offset: 3, stride: yStride }, { offset: 3 + yStride * height + 1, stride: cStride }];
    layout.push({ offset: layout[1].offset + cStride * cHeight + 2, stride: cStride });
    const planes = new Uint8Array(layout[2].offset + cStride * cHeight);
    for (let i = 0; i < planes.length; ++i) planes[i] = random();
    const frame = {
      visibleRect: { width, height },
      closed: false,
      allocationSize: () => planes.length,
      copyTo: async (destination) => {
        if (failCopy) throw new Error('copy refused');
        destination.set(planes);
        return layout.map((plane) => ({ ...plane }));
      },
      close() { this.closed = true; },
    };
    return { frame, planes, layout, width, height };
  };
  // A scripted worker scope serving with the given fetch; convert(message)
  // hands it one message and waits for its answer.
  const worker = (fetcher) => {
    const answers = [];
    let answered = null;
    const scope = { postMessage: (message, transfer) => { answers.push({ message, transfer }); if (answered) answered(); } };
    serve(scope, 'http://127.0.0.1/desk-video-painter.wasm?v=tag', fetcher);
    const convert = (message) => new Promise((resolve) => {
      const before = answers.length;
      answered = () => { if (answers.length > before) resolve(answers[answers.length - 1]); };
      scope.onmessage({ data: message });
    });
    return convert;
  };
  const served = (bytes) => async (url) => {
    assert.equal(url, 'http://127.0.0.1/desk-video-painter.wasm?v=tag');
    return { ok: true, status: 200, arrayBuffer: async () => bytes };
  };
  const expected = ({ planes, layout, width, height }, f) => {
    const out = new Uint32Array(width * height);
    convertI420(planes, layout, width, height, f, out);
    return out;
  };

  await t.test('pixels of every size and colour space, the memory grown as pictures grow', async () => {
    const convert = worker(served(wasm.buffer.slice(wasm.byteOffset, wasm.byteOffset + wasm.byteLength)));
    let serial = 0;
    // Sizes with whole and partial 16-pixel runs, odd rows and columns, and
    // a full HD picture that needs more memory than the module starts with.
    for (const [width, height] of [[16, 2], [1, 1], [17, 9], [33, 7], [1920, 1080], [48, 3], [1280, 720]]) {
      for (const f of factorSets) {
        const p = picture(width, height);
        serial += 1;
        const { message, transfer } = await convert({ frame: p.frame, factors: f, serial });
        assert.equal(message.error, undefined, `${width}x${height}: ${message.error}`);
        assert.equal(message.engine, 'compiled');
        assert.equal(message.serial, serial);
        assert.deepEqual([message.width, message.height], [width, height]);
        assert.ok(transfer.length === 1 && transfer[0] === message.buffer, 'the pixels are transferred');
        const got = new Uint32Array(message.buffer);
        const want = expected(p, f);
        const first = got.findIndex((value, i) => value !== want[i]);
        assert.equal(first, -1, `${width}x${height} ${f}: pixel ${first} is ${got[first]?.toString(16)}, not ${want[first]?.toString(16)}`);
        assert.ok(p.frame.closed, 'the frame is closed');
      }
    }
  });

  await t.test('a buffer handed back is filled again; one of another size is not', async () => {
    const convert = worker(served(wasm.buffer.slice(wasm.byteOffset, wasm.byteOffset + wasm.byteLength)));
    const reused = new ArrayBuffer(33 * 7 * 4);
    const p = picture(33, 7);
    const { message } = await convert({ frame: p.frame, factors: factorSets[0], serial: 1, buffer: reused });
    assert.equal(message.buffer, reused);
    assert.deepEqual(new Uint32Array(message.buffer), expected(p, factorSets[0]));
    const q = picture(17, 9);
    const other = await convert({ frame: q.frame, factors: factorSets[0], serial: 2, buffer: new ArrayBuffer(8) });
    assert.equal(other.message.buffer.byteLength, 17 * 9 * 4);
    assert.deepEqual(new Uint32Array(other.message.buffer), expected(q, factorSets[0]));
  });

  await t.test('without the compiled conversion the script converts', async () => {
    for (const [name, fetcher] of [
      ['the file missing', async () => ({ ok: false, status: 404 })],
      ['no module in the file', served(new TextEncoder().encode('<html>not found</html>').buffer)],
      ['the fetch failing', async () => { throw new TypeError('Failed to fetch'); }],
    ]) {
      const convert = worker(fetcher);
      const p = picture(33, 7);
      const { message } = await convert({ frame: p.frame, factors: factorSets[2], serial: 1 });
      assert.equal(message.engine, 'script', name);
      assert.deepEqual(new Uint32Array(message.buffer), expected(p, factorSets[2]), name);
      assert.ok(p.frame.closed, name);
    }
  });

  await t.test('a picture the compiled conversion fails goes to the script, and so does every later one', async () => {
    const convert = worker(served(wasm.buffer.slice(wasm.byteOffset, wasm.byteOffset + wasm.byteLength)));
    let calls = 0;
    const p = picture(17, 9);
    const copyTo = p.frame.copyTo;
    // Only the first copy (into the module's memory) is refused.
    p.frame.copyTo = async (destination) => {
      calls += 1;
      if (calls === 1) throw new Error('copy refused');
      return copyTo(destination);
    };
    const first = await convert({ frame: p.frame, factors: factorSets[0], serial: 1 });
    assert.equal(first.message.engine, 'script');
    assert.deepEqual(new Uint32Array(first.message.buffer), expected(p, factorSets[0]));
    const q = picture(16, 2);
    const second = await convert({ frame: q.frame, factors: factorSets[0], serial: 2 });
    assert.equal(second.message.engine, 'script');
    // A picture neither can copy is answered with the reason.
    const r = picture(16, 2, true);
    const third = await convert({ frame: r.frame, factors: factorSets[0], serial: 3 });
    assert.equal(third.message.error, 'copy refused');
    assert.equal(third.message.serial, 3);
    assert.ok(r.frame.closed);
  });
});
