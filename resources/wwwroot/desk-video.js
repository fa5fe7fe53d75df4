// One display of the remote desktop: its video WebSocket, whose every binary
// frame is one H.264 access unit in Annex B form, a WebCodecs decoder and
// the canvas it paints, and the figures the statistics reply needs.
'use strict';

const kivVideo = (() => {
  const nalIdr = 5;
  const nalSps = 7;
  // More chunks than this inside the decoder are not followed any longer.
  const maxInside = 64;
  // A chunk whose picture has not come out this long after it went into the
  // decoder means that the decoder, or the page, has fallen behind: what it
  // would show is that old. What is inside is then dropped, up to a key
  // frame, which is asked for.
  const backlogMs = 1000;
  const keyWaitMs = 2000;
  // A picture overtaken before an animation frame asked for less than this
  // long ago was replaced in time: the page was at most one frame late.
  const replacedInTimeMs = 34;
  const msgStartVideo = 14;
  const msgStopVideo = 15;
  const msgResync = 30;
  const msgParamChange = 88;

  // The NAL unit types of an Annex B access unit, with the first SPS.
  function scanAccessUnit(bytes) {
    const types = [];
    let sps = null;
    for (let i = 0; i + 3 < bytes.length; ++i) {
      if (bytes[i] !== 0 || bytes[i + 1] !== 0) continue;
      let start = -1;
      if (bytes[i + 2] === 1) start = i + 3;
      else if (bytes[i + 2] === 0 && bytes[i + 3] === 1) start = i + 4;
      if (start < 0 || start >= bytes.length) continue;
      const type = bytes[start] & 0x1f;
      types.push(type);
      if (type === nalSps && sps === null && start + 3 < bytes.length) {
        sps = { profile: bytes[start + 1], constraints: bytes[start + 2], level: bytes[start + 3] };
      }
      i = start;
    }
    return { types, sps };
  }

  function hex2(value) {
    return value.toString(16).padStart(2, '0').toUpperCase();
  }

  // Running sum, square sum and maximum of one quantity over an interval.
  class Figures {
    constructor() { this.reset(); }
    reset() { this.count = 0; this.sum = 0; this.squares = 0; this.max = 0; }
    add(value) {
      this.count += 1;
      this.sum += value;
      this.squares += value * value;
      this.max = Math.max(this.max, value);
    }
    average() { return this.count ? this.sum / this.count : 0; }
    deviation() {
      if (!this.count) return 0;
      const mean = this.average();
      return Math.sqrt(Math.max(0, this.squares / this.count - mean * mean));
    }
  }

  class DisplayView {
    // screen: the display's entry of the server information; host: the
    // element the canvas goes into; onProblem(text): a decoding failure;
    // hooks.send(message): a control message to the server; hooks.onNotice(
    // key, text): something the user should know, replacing what that key
    // said before; hooks.onPainted(): the first picture is on the canvas.
    constructor(screen, host, onProblem, hooks = {}) {
      this.display = screen.ScrId;
      this.screen = screen;
      this.onProblem = onProblem;
      this.send = hooks.send || (() => {});
      this.onNotice = hooks.onNotice || (() => {});
      this.onPainted = hooks.onPainted || (() => {});
      // The frame rate the user asked for, and the statistics requests seen
      // since: the second one shows what the server made of it.
      this.askedRate = 0;
      this.requestsSinceAsked = 0;
      this.framesDropped = 0;
      this.resyncAskedAt = null;
      this.resyncTimer = null;
      // A hidden page has its video stopped and asks the server for nothing.
      this.hidden = false;
      // Shown again: a first chunk that is no key frame gets one asked for.
      this.askOnDelta = false;
      this.canvas = document.createElement('canvas');
      this.canvas.className = 'display';
      this.canvas.dataset.display = String(this.display);
      this.canvas.width = screen.ScrEncWdh || screen.ScrWdh || 16;
      this.canvas.height = screen.ScrEncHgt || screen.ScrHgt || 9;
      this.canvas.setAttribute('aria-label', 'Display ' + this.display);
      host.append(this.canvas);
      this.context = this.canvas.getContext('2d', { alpha: false });
      this.socket = null;
      this.decoder = null;
      this.codec = null;
      this.needKey = true;
      this.configNo = 0;
      // The server counts a frame before it sends it, from 1: the k-th frame
      // received carries the number k + 1.
      this.framesReceived = 0;
      this.framesPainted = 0;
      // Decoded pictures closed unpainted because a newer one came out
      // before the next animation frame.
      this.framesOvertaken = 0;
      // The newest decoded picture, waiting for the next animation frame.
      this.waiting = null;
      this.frameRequest = null;
      this.frameRequestedAt = 0;
      // Whether a picture was painted since the last animation frame.
      this.paintedInFrame = false;
      // Chunks handed to the decoder whose pictures have not come out yet,
      // by timestamp, in hand-over order: { from, timed }, from being when
      // the chunk was handed over, or later, when a following chunk was
      // taken at once while its picture was still inside (decoded, and held
      // for a successor).
      this.started = new Map();
      this.decoderReady = false;
      this.decodeMs = new Figures();
      this.frameBytes = new Figures();
      this.intervalFrames = 0;
      // Pictures of the interval overtaken while the page was on time: two
      // that come out within one animation frame are the stream's unevenness,
      // not a page that falls behind.
      this.intervalReplaced = 0;
    }

    attachSocket(socket) {
      this.socket = socket;
      socket.addEventListener('message', (event) => {
        if (typeof event.data !== 'string') this.takeAccessUnit(new Uint8Array(event.data));
      });
    }

    // The server's video parameters (102): a new configuration, perhaps a
    // new size; the decoder starts again at the next key frame.
    configure(params) {
      this.configNo = params.SrvVSCnfNo;
      if (params.SrvVSFr > 0) this.canvas.dataset.frameRate = String(params.SrvVSFr);
      const width = params.SrvVSWth;
      const height = params.SrvVSHgt;
      if (width > 0 && height > 0 && (width !== this.canvas.width || height !== this.canvas.height)) {
        this.canvas.width = width;
        this.canvas.height = height;
        this.resetDecoder();
      }
    }

    resetDecoder() {
      if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
      this.decoder = null;
      this.needKey = true;
      this.started.clear();
    }

    // The page is hidden (the server was told to stop this display's video)
    // or shown again (told to start it, which begins with a key frame). A
    // hidden page asks for nothing and starts no timer: a resync or its
    // stop and start would have the server send video again.
    setHidden(hidden) {
      if (hidden === this.hidden) return;
      this.hidden = hidden;
      this.askOnDelta = !hidden;
      if (hidden) {
        this.keyArrived();
        this.resetDecoder();
      }
    }

    // Whether a chunk handed over more than backlogMs ago has its picture
    // still inside the decoder. A new decoder's start-up is no backlog.
    behind(now) {
      for (const entry of this.started.values()) {
        if (entry.timed && now - entry.from > backlogMs) return true;
      }
      return false;
    }

    // Drops what is inside the decoder and asks for a key frame to start
    // again from; extra counts chunks dropped besides.
    cut(extra) {
      // How late the page was counts among the decode times: the server
      // reads from them a page that falls behind.
      const now = performance.now();
      let oldest = null;
      for (const entry of this.started.values()) {
        if (entry.timed && (oldest === null || entry.from < oldest)) oldest = entry.from;
      }
      if (oldest !== null) this.decodeMs.add(now - oldest);
      this.framesDropped += this.started.size + extra;
      this.canvas.dataset.dropped = String(this.framesDropped);
      this.resetDecoder();
      this.askForKeyFrame();
    }

    dropChunk() {
      this.framesDropped += 1;
      this.canvas.dataset.dropped = String(this.framesDropped);
    }

    takeAccessUnit(bytes) {
      this.framesReceived += 1;
      this.frameBytes.add(bytes.length);
      const { types, sps } = scanAccessUnit(bytes);
      const key = types.includes(nalIdr) || sps !== null;
      if (sps) {
        const codec = 'avc1.' + hex2(sps.profile) + hex2(sps.constraints) + hex2(sps.level);
        if (codec !== this.codec) {
          this.resetDecoder();
          this.codec = codec;
        }
      }
      const at = performance.now();
      // Every chunk is decoded, however many wait, unless what is inside
      // has become too old to be worth showing. A key frame starts afresh
      // by itself.
      if (this.decoder && this.behind(at)) {
        if (key) {
          this.framesDropped += this.started.size;
          this.canvas.dataset.dropped = String(this.framesDropped);
          this.resetDecoder();
        } else {
          this.cut(1);
          return;
        }
      }
      if (key) this.keyArrived();
      if (this.needKey && !key) {
        this.dropChunk();
        if (this.askOnDelta) this.askForKeyFrame();
        this.askOnDelta = false;
        return;
      }
      this.askOnDelta = false;
      if (!this.decoder || this.decoder.state === 'closed') {
        if (!this.codec) return;
        this.openDecoder();
      }
      const timestamp = this.framesReceived;
      try {
        this.decoder.decode(new EncodedVideoChunk({ type: key ? 'key' : 'delta', timestamp, data: bytes }));
      } catch (e) {
        this.onProblem('Display ' + this.display + ': ' + e.message);
        this.cut(1);
        return;
      }
      this.needKey = false;
      this.noteHandOver(timestamp, at);
    }

    // A decoder may keep a decoded picture until a later chunk comes (a
    // stream that reorders, or does not say that it never does). That wait
    // is the gap between frames, not decoding: a chunk the decoder took at
    // once (its queue empty again right after) had nothing before it still
    // decoding, so every picture still inside is only held, and its decode
    // time runs from this hand-over instead.
    noteHandOver(timestamp, at) {
      if (this.decoder.decodeQueueSize === 0) {
        for (const entry of this.started.values()) entry.from = at;
      }
      // A new decoder's start-up is in every time up to its first picture:
      // those are not timed.
      this.started.set(timestamp, { from: at, timed: this.decoderReady });
      // Pictures a decoder never returns (dropped, or lost in an error).
      if (this.started.size > maxInside) this.started.delete(this.started.keys().next().value);
    }

    // The resync request (30); a server that does not answer it with a key
    // frame within keyWaitMs gets the video stopped and started again,
    // which always begins with one. A hidden page asks for nothing.
    askForKeyFrame() {
      if (this.resyncAskedAt !== null || this.hidden) return;
      this.resyncAskedAt = performance.now();
      this.send({ type: msgResync, session: this.display });
      this.resyncTimer = setTimeout(() => {
        this.resyncTimer = null;
        if (this.resyncAskedAt === null || !this.socket || this.hidden) return;
        this.send({ type: msgStopVideo, session: this.display });
        this.send({ type: msgStartVideo, session: this.display });
      }, keyWaitMs);
    }

    keyArrived() {
      this.resyncAskedAt = null;
      if (this.resyncTimer !== null) clearTimeout(this.resyncTimer);
      this.resyncTimer = null;
    }

    openDecoder() {
      this.decoderReady = false;
      const decoder = new VideoDecoder({
        output: (frame) => this.takePicture(frame),
        error: (e) => {
          // A decoder that was let go reports its own closing.
          if (decoder !== this.decoder) return;
          this.onProblem('Display ' + this.display + ' cannot be decoded: ' + e.message);
          this.cut(0);
        },
      });
      this.decoder = decoder;
      // Without a description the decoder reads Annex B, as the server sends it.
      this.decoder.configure({ codec: this.codec, optimizeForLatency: true });
    }

    // A decoded picture is painted at once when none was since the last
    // animation frame: it is shown at the next one either way, and the page
    // is as quick as one that draws what it receives. A later one waits for
    // the animation frame, and one it overtakes is never painted. The decode
    // time runs to here, whenever the picture is painted.
    takePicture(frame) {
      const now = performance.now();
      if (this.behind(now)) {
        frame.close();
        this.cut(0);
        return;
      }
      const entry = this.started.get(frame.timestamp);
      if (entry !== undefined) {
        this.started.delete(frame.timestamp);
        if (entry.timed) this.decodeMs.add(now - entry.from);
      }
      this.decoderReady = true;
      if (this.waiting !== null) {
        this.waiting.close();
        this.framesOvertaken += 1;
        this.canvas.dataset.overtaken = String(this.framesOvertaken);
        if (now - this.frameRequestedAt < replacedInTimeMs) this.intervalReplaced += 1;
      }
      if (this.paintedInFrame) {
        this.waiting = frame;
      } else {
        this.waiting = null;
        this.draw(frame);
      }
      this.askAnimationFrame(now);
    }

    askAnimationFrame(now) {
      if (this.frameRequest !== null) return;
      this.frameRequestedAt = now;
      this.frameRequest = requestAnimationFrame(() => this.animationFrame());
    }

    animationFrame() {
      this.frameRequest = null;
      this.paintedInFrame = false;
      const frame = this.waiting;
      this.waiting = null;
      if (frame === null) return;
      this.draw(frame);
      // The next animation frame ends the one this picture was painted in.
      this.askAnimationFrame(performance.now());
    }

    draw(frame) {
      this.paintedInFrame = true;
      if (this.canvas.width !== frame.displayWidth || this.canvas.height !== frame.displayHeight) {
        this.canvas.width = frame.displayWidth;
        this.canvas.height = frame.displayHeight;
      }
      this.context.drawImage(frame, 0, 0);
      frame.close();
      this.framesPainted += 1;
      this.intervalFrames += 1;
      this.canvas.dataset.frames = String(this.framesPainted);
      if (this.framesPainted === 1) this.onPainted();
    }

    // Asks the server for this many frames per second.
    askFrameRate(rate) {
      this.askedRate = rate;
      this.requestsSinceAsked = 0;
      this.send({ type: msgParamChange, session: this.display, ChFr: rate });
    }

    // What a statistics request (122) says of the frame rate: the current
    // one, the server's ceiling for the stream, and the viewers of the
    // display. Once the server has had the time to take a wish, a rate
    // below it is explained.
    followRates(request) {
      const current = Number(request.StatCFrmPI) || 0;
      if (current > 0) this.canvas.dataset.frameRate = String(current);
      if (!this.askedRate || ++this.requestsSinceAsked < 2) return;
      const asked = this.askedRate;
      this.askedRate = 0;
      const ceiling = Number(request.StatSFrmPI) || 0;
      const viewers = Number(request.StatClCnt) || 0;
      let text = null;
      if (current < asked && viewers > 1) {
        text = 'Display ' + this.display + ' is shared with other viewers: it stays at ' + current +
          ' frames per second, not the ' + asked + ' asked.';
      } else if (current < asked && ceiling > 0 && asked > ceiling) {
        text = 'Display ' + this.display + ' runs at ' + current + ' frames per second: ' + ceiling +
          ' is the most the server sends for H.264, not the ' + asked + ' asked.';
      } else if (current < asked) {
        text = 'Display ' + this.display + ' runs at ' + current + ' frames per second, not the ' + asked +
          ' asked: the server lowered it to what this connection and browser keep up with.';
      }
      this.canvas.dataset.frameRateNote = text || '';
      this.onNotice('frame-rate ' + this.display, text);
    }

    // The statistics reply (16) to a request naming the server frame number
    // requestFrame; the interval's figures start again.
    statistics(requestFrame) {
      const reply = {
        type: 16,
        session: this.display,
        SrvVSCnfNo: this.configNo,
        CSDas: this.decodeMs.average(),
        CSDms: this.decodeMs.max,
        CSDss: this.decodeMs.deviation(),
        CSFSa: this.frameBytes.average(),
        CSFSm: this.frameBytes.max,
        CSFSs: this.frameBytes.deviation(),
        CSFno: this.framesReceived + 1,
        CSSvrFno: requestFrame,
        CSFpInt: this.intervalFrames,
        CSFoInt: this.intervalReplaced,
      };
      this.decodeMs.reset();
      this.frameBytes.reset();
      this.intervalFrames = 0;
      this.intervalReplaced = 0;
      return reply;
    }

    close() {
      this.keyArrived();
      this.resetDecoder();
      if (this.frameRequest !== null) cancelAnimationFrame(this.frameRequest);
      this.frameRequest = null;
      if (this.waiting !== null) this.waiting.close();
      this.waiting = null;
      if (this.socket) this.socket.close();
      this.socket = null;
      this.canvas.remove();
    }
  }

  return { DisplayView, scanAccessUnit };
})();
