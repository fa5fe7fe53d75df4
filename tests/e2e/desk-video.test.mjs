// The browser client's decoder queue rule, without a browser: desk-video.js
// run in a bare context with a scripted WebCodecs decoder whose queue and
// pictures the test controls. A decoder that falls behind has what waits
// dropped and a key frame asked for (resync, 30); the key frame's own decode
// time, with the chunks queued behind it, must not count as falling behind.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import vm from 'node:vm';

const script = fs.readFileSync(new URL('../../resources/wwwroot/desk-video.js', import.meta.url), 'utf8');

/** A display view in a fresh context: { view, sent, decoders, clock }. */
function displayView() {
  const clock = { now: 0 };
  const decoders = [];
  class ScriptedDecoder {
    constructor({ output }) {
      this.output = output;
      this.state = 'unconfigured';
      this.queue = [];
      decoders.push(this);
    }
    configure() { this.state = 'configured'; }
    get decodeQueueSize() { return this.queue.length; }
    decode(chunk) { this.queue.push(chunk); }
    close() { this.state = 'closed'; }
    // The decoder finishes its oldest n chunks, in order.
    finish(n = 1) {
      for (const chunk of this.queue.splice(0, n)) {
        this.output({ timestamp: chunk.timestamp, displayWidth: 64, displayHeight: 32, close() {} });
      }
    }
  }
  const canvas = () => ({ dataset: {}, setAttribute() {}, remove() {}, getContext: () => ({ drawImage() {} }) });
  const context = {
    document: { createElement: canvas },
    performance: { now: () => clock.now },
    setTimeout: () => 1,
    clearTimeout: () => {},
    VideoDecoder: ScriptedDecoder,
    EncodedVideoChunk: class { constructor(init) { Object.assign(this, init); } },
  };
  const { DisplayView } = vm.runInNewContext(`${script}\nkivVideo;`, context);
  const sent = [];
  const view = new DisplayView({ ScrId: 0, ScrWdh: 64, ScrHgt: 32 }, { append() {} }, (text) => {
    throw new Error(`unexpected problem: ${text}`);
  }, { send: (m) => sent.push(m) });
  return { view, sent, decoders, clock };
}

// Annex B units: a key frame (SPS, PPS, IDR slice) and a following P slice.
const keyUnit = Uint8Array.from([0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0xac, 0, 0, 0, 1, 0x68, 0xee, 0, 0, 0, 1, 0x65, 0x88]);
const deltaUnit = Uint8Array.from([0, 0, 0, 1, 0x41, 0x9a]);
const resyncs = (sent) => sent.filter((m) => m.type === 30).length;

test('a decoder that falls behind has its queue dropped and asks for a key frame once', () => {
  const { view, sent, decoders, clock } = displayView();
  view.takeAccessUnit(keyUnit);
  decoders[0].finish();
  for (let i = 0; i < 3; ++i) view.takeAccessUnit(deltaUnit);
  clock.now += 100;
  view.takeAccessUnit(deltaUnit);
  assert.equal(decoders[0].state, 'closed', 'the decoder with three chunks waiting is closed');
  assert.equal(resyncs(sent), 1);
  assert.equal(view.canvas.dataset.dropped, '4', 'the three waiting and the one that came are dropped');
  // Until the key frame comes, further chunks are dropped without asking again.
  view.takeAccessUnit(deltaUnit);
  assert.equal(resyncs(sent), 1);
  assert.equal(view.canvas.dataset.dropped, '5');
});

test('chunks queued behind a key frame still decoding are not taken for a decoder falling behind', () => {
  for (const { name, afterDrop } of [
    { name: 'the key frame a drop asked for, in a new decoder', afterDrop: true },
    { name: 'a periodic key frame in a running decoder', afterDrop: false },
  ]) {
    const { view, sent, decoders, clock } = displayView();
    view.takeAccessUnit(keyUnit);
    decoders[0].finish();
    if (afterDrop) {
      for (let i = 0; i < 4; ++i) view.takeAccessUnit(deltaUnit);
      assert.equal(resyncs(sent), 1, name);
    }
    view.takeAccessUnit(keyUnit);
    const decoder = decoders.at(-1);
    // Five frame periods while the key frame decodes: the queue grows to 6.
    for (let i = 0; i < 5; ++i) {
      clock.now += 17;
      view.takeAccessUnit(deltaUnit);
    }
    assert.equal(decoder.state, 'configured', `${name}: the decoder is kept`);
    assert.equal(decoder.decodeQueueSize, 6, `${name}: every chunk went to the decoder`);
    assert.equal(resyncs(sent), afterDrop ? 1 : 0, `${name}: no further key frame is asked for`);
    // Out come the key frame and the chunks behind it; afterwards the rule holds again.
    decoder.finish(6);
    for (let i = 0; i < 3; ++i) view.takeAccessUnit(deltaUnit);
    clock.now += 17;
    view.takeAccessUnit(deltaUnit);
    assert.equal(decoder.state, 'closed', `${name}: a queue of three after the key frame is behind again`);
    assert.equal(resyncs(sent), afterDrop ? 2 : 1, name);
  }
});

test('a key frame that does not come out within a second no longer holds the rule off', () => {
  const { view, sent, decoders, clock } = displayView();
  view.takeAccessUnit(keyUnit);
  for (let i = 0; i < 3; ++i) view.takeAccessUnit(deltaUnit);
  clock.now += 999;
  view.takeAccessUnit(deltaUnit);
  assert.equal(resyncs(sent), 0, 'still within the key frame\'s time');
  clock.now += 2;
  view.takeAccessUnit(deltaUnit);
  assert.equal(decoders[0].state, 'closed');
  assert.equal(resyncs(sent), 1);
});
