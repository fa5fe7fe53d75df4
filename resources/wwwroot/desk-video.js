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
  // A browser that takes this long to draw a decoded picture (the least of
  // a few timed drawings, each waited for) draws in software, on the main
  // thread: its pictures are converted in a worker instead, and the page
  // only copies the finished pixels in.
  const slowDrawMs = 8;
  const drawingsTimed = 3;
  const converterScript = 'desk-video-painter.js';
  // Buffers of painted pictures kept for the converter to fill again: one
  // may be painted, one wait for the animation frame and one be converted.
  const spareBuffers = 3;

  // The converter's address, next to this script's and with the same
  // version tag; none where this script was not loaded from a page.
  const defaultConverterUrl = (() => {
    try {
      const url = new URL(document.currentScript.src);
      url.pathname = url.pathname.replace(/[^/]*$/, converterScript);
      return url.href;
    } catch (e) {
      return null;
    }
  })();
  const painter = typeof kivPainter === 'undefined' ? null : kivPainter;

  // The bar's frame-rate choice: its first entry ("Auto fps",
  // value 0) names the rate another viewer's choice holds the display at,
  // and is shown while it does. Once that choice no longer holds, the bar
  // shows the user's own choice again: the one set before, or one made
  // meanwhile, which the server still keeps. Setting the choice from here
  // sends nothing: only the user's own change asks the server for a rate.
  function showRateInBar(rate, chosenElsewhere) {
    const select = typeof document === 'undefined' || typeof document.getElementById !== 'function' ? null
      : document.getElementById('frame-rate');
    const entry = select && select.options ? select.options[0] : null;
    if (!entry) return;
    if (!entry.dataset.text) entry.dataset.text = entry.textContent;
    entry.textContent = chosenElsewhere ? rate + ' fps, chosen by another viewer' : entry.dataset.text;
    if (chosenElsewhere) {
      if (select.value !== entry.value) entry.dataset.own = select.value;
      select.value = entry.value;
      return;
    }
    if (select.value === entry.value && entry.dataset.own) select.value = entry.dataset.own;
    delete entry.dataset.own;
  }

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

  // A picture the converter made: opaque RGBA pixels, copied onto the
  // canvas; closing it hands its buffer back for the next picture.
  class ConvertedPicture {
    constructor({ width, height, buffer, engine, compiledProblem }, converter) {
      this.displayWidth = width;
      this.displayHeight = height;
      this.buffer = buffer;
      // Which conversion made it: 'compiled' or 'script' (and why not
      // compiled, when known).
      this.engine = engine;
      this.compiledProblem = compiledProblem || null;
      this.converter = converter;
    }

    paintOn(context) {
      context.putImageData(new ImageData(new Uint8ClampedArray(this.buffer), this.displayWidth, this.displayHeight), 0, 0);
    }

    close() {
      if (this.buffer !== null) this.converter.recycle(this.buffer);
      this.buffer = null;
    }
  }

  // The worker that converts decoded pictures, with at most one picture in
  // it and one waiting: a newer picture replaces the waiting one, which is
  // closed unconverted. hooks.picture(picture) takes each converted one,
  // hooks.overtaken(inTime) counts one replaced (in time: the one being
  // converted went in less than a frame ago), hooks.failed(reason, frame)
  // ends the conversion, with the newest picture not converted if any.
  class PictureConverter {
    constructor(url, hooks) {
      this.hooks = hooks;
      this.worker = new Worker(url);
      this.worker.onmessage = (event) => this.answered(event.data);
      this.worker.onerror = (event) => {
        if (event && typeof event.preventDefault === 'function') event.preventDefault();
        this.fail('the converter did not start: ' + ((event && event.message) || 'no reason given'));
      };
      this.busySince = null;
      this.next = null;
      this.serial = 0;
      // Answers up to this number belong to pictures no longer wanted.
      this.unwantedUpTo = 0;
      this.spares = [];
      this.closed = false;
    }

    take(frame, factors, now) {
      if (this.busySince === null) {
        this.send(frame, factors, now);
        return;
      }
      if (this.next !== null) {
        this.next.frame.close();
        this.hooks.overtaken(now - this.busySince < replacedInTimeMs);
      }
      this.next = { frame, factors };
    }

    send(frame, factors, now) {
      this.busySince = now;
      this.serial += 1;
      const message = { frame, factors, serial: this.serial };
      const transfer = [frame];
      if (this.spares.length > 0) {
        message.buffer = this.spares.pop();
        transfer.push(message.buffer);
      }
      try {
        this.worker.postMessage(message, transfer);
      } catch (e) {
        // A browser that cannot hand the picture over: it is drawn as decoded.
        this.busySince = null;
        this.fail('a picture could not be handed to the converter: ' + e.message, frame);
      }
    }

    answered(data) {
      if (this.closed) return;
      this.busySince = null;
      if (data.error !== undefined) {
        this.fail(data.error);
        return;
      }
      if (data.serial <= this.unwantedUpTo) this.recycle(data.buffer);
      else this.hooks.picture(new ConvertedPicture(data, this));
      if (this.next !== null && this.busySince === null) {
        const { frame, factors } = this.next;
        this.next = null;
        this.send(frame, factors, performance.now());
      }
    }

    // Ends the conversion; the newest picture not yet converted (the one
    // that failed, or the waiting one) goes back to be drawn.
    fail(reason, failed = null) {
      if (this.closed) {
        if (failed !== null) failed.close();
        return;
      }
      let waiting = failed;
      if (this.next !== null) {
        if (failed !== null) failed.close();
        waiting = this.next.frame;
      }
      this.next = null;
      this.close();
      this.hooks.failed(reason, waiting);
    }

    recycle(buffer) {
      if (this.spares.length < spareBuffers) this.spares.push(buffer);
    }

    // What is in the converter is not painted: its decoder was let go.
    drop() {
      this.unwantedUpTo = this.serial;
      if (this.next !== null) this.next.frame.close();
      this.next = null;
    }

    close() {
      this.drop();
      this.closed = true;
      this.worker.terminate();
    }
  }

  class DisplayView {
    // screen: the display's entry of the server information; host: the
    // element the canvas goes into; onProblem(text): a decoding failure;
    // hooks.send(message): a control message to the server; hooks.onNotice(
    // key, text, displayMs): something the user should know, replacing what
    // that key said before (no text: nothing more), shown for displayMs (0:
    // until replaced; undefined: the page's usual time); hooks.onPainted():
    // the first picture is on the canvas;
    // hooks.converterUrl: where the picture converter's script is (null:
    // pictures are always drawn as they come from the decoder); hooks.paint:
    // 'convert' or 'draw' to choose at once instead of by timing drawings.
    constructor(screen, host, onProblem, hooks = {}) {
      this.display = screen.ScrId;
      this.screen = screen;
      this.onProblem = onProblem;
      this.send = hooks.send || (() => {});
      this.onNotice = hooks.onNotice || (() => {});
      this.onPainted = hooks.onPainted || (() => {});
      // onRateInForce(rate, chosenElsewhere): the rate another viewer's
      // choice holds this display at, or (false) that it no longer does.
      this.onRateInForce = hooks.onRateInForce || showRateInBar;
      this.rateChosenElsewhere = false;
      // The server said that this display's capture stalled: the notice
      // stays until a picture is painted.
      this.captureStalled = false;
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
      // How pictures reach the canvas: 'timing' the first drawings, then
      // 'draw' (as decoded) or 'convert' (in the converter, when drawing was
      // slow).
      this.converterUrl = hooks.converterUrl === undefined ? defaultConverterUrl : hooks.converterUrl;
      const canConvert = this.converterUrl && painter !== null && typeof Worker === 'function';
      this.paintMode = canConvert && hooks.paint !== 'draw' ? 'timing' : 'draw';
      this.drawTimes = [];
      this.converter = null;
      if (hooks.paint === 'convert' && this.paintMode === 'timing') this.startConverter();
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
      if (params.SrvVSFr > 0) this.followRateInForce(params.SrvVSFr);
      const width = params.SrvVSWth;
      const height = params.SrvVSHgt;
      if (width > 0 && height > 0 && (width !== this.canvas.width || height !== this.canvas.height)) {
        this.canvas.width = width;
        this.canvas.height = height;
        this.resetDecoder();
      }
    }

    resetDecoder() {
      if (this.converter !== null) this.converter.drop();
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
      if (this.converter !== null) {
        const factors = this.conversionFor(frame);
        if (factors !== null) {
          this.converter.take(frame, factors, now);
          return;
        }
      }
      this.takeReady(frame, now);
    }

    // A picture ready to paint, decoded or converted.
    takeReady(picture, now) {
      if (this.waiting !== null) {
        this.waiting.close();
        this.countOvertaken(now - this.frameRequestedAt < replacedInTimeMs);
      }
      if (this.paintedInFrame) {
        this.waiting = picture;
      } else {
        this.waiting = null;
        this.draw(picture);
      }
      this.askAnimationFrame(now);
    }

    countOvertaken(inTime) {
      this.framesOvertaken += 1;
      this.canvas.dataset.overtaken = String(this.framesOvertaken);
      if (inTime) this.intervalReplaced += 1;
    }

    // The converter's factors for a decoded picture, or null where it is
    // drawn as it is (a format or colour space the converter does not know).
    conversionFor(frame) {
      if (painter === null || frame.format !== 'I420' || !frame.visibleRect) return null;
      if (frame.visibleRect.width !== frame.displayWidth || frame.visibleRect.height !== frame.displayHeight) {
        return null;
      }
      return painter.factorsFor(frame.colorSpace);
    }

    // Times the first drawings of pictures the converter could take; when
    // the quickest of them was slow, later ones go to the converter.
    drawTimed(frame) {
      if (this.conversionFor(frame) === null) {
        this.context.drawImage(frame, 0, 0);
        return;
      }
      const start = performance.now();
      this.context.drawImage(frame, 0, 0);
      this.waitForDrawing();
      this.drawTimes.push(performance.now() - start);
      // The first drawing also sets the canvas up: it is not counted.
      if (this.drawTimes.length <= drawingsTimed) return;
      const quickest = Math.min(...this.drawTimes.slice(1));
      this.canvas.dataset.drawMs = quickest.toFixed(1);
      if (quickest >= slowDrawMs) this.startConverter();
      else this.paintMode = 'draw';
    }

    // Reading a pixel waits until the drawing is done. The pixel is copied
    // into a probe canvas made for reading and read there: reads of the
    // display's own canvas would make the browser keep it off the GPU.
    waitForDrawing() {
      if (!this.probe) {
        const probe = document.createElement('canvas');
        probe.width = 1;
        probe.height = 1;
        this.probe = probe.getContext('2d', { willReadFrequently: true });
      }
      this.probe.drawImage(this.canvas, 0, 0, 1, 1, 0, 0, 1, 1);
      this.probe.getImageData(0, 0, 1, 1);
    }

    startConverter() {
      try {
        this.converter = new PictureConverter(this.converterUrl, {
          picture: (picture) => {
            if (this.canvas.dataset.converter !== picture.engine) {
              this.canvas.dataset.converter = picture.engine;
              if (picture.compiledProblem) this.canvas.dataset.compiledProblem = picture.compiledProblem;
            }
            this.takeReady(picture, performance.now());
          },
          overtaken: (inTime) => this.countOvertaken(inTime),
          failed: (reason, waiting) => this.converterFailed(reason, waiting),
        });
      } catch (e) {
        this.converterFailed(e.message, null);
        return;
      }
      this.paintMode = 'convert';
      this.canvas.dataset.paint = 'convert';
    }

    // A converter that fails is not tried again: pictures are drawn as
    // decoded from then on.
    converterFailed(reason, waiting) {
      this.converter = null;
      this.paintMode = 'draw';
      this.canvas.dataset.paint = 'draw';
      this.canvas.dataset.converterProblem = reason;
      if (waiting !== null) this.takeReady(waiting, performance.now());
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
      if (typeof frame.paintOn === 'function') frame.paintOn(this.context);
      else if (this.paintMode === 'timing') this.drawTimed(frame);
      else this.context.drawImage(frame, 0, 0);
      frame.close();
      this.framesPainted += 1;
      this.intervalFrames += 1;
      this.canvas.dataset.frames = String(this.framesPainted);
      if (this.framesPainted === 1) this.onPainted();
      if (this.captureStalled) this.tellCaptureStalled(false);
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
      if (current > 0) this.followRateInForce(current);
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

    // The rate the server announced (102, 122).
    followRateInForce(rate) {
      const changed = this.canvas.dataset.frameRate !== String(rate);
      this.canvas.dataset.frameRate = String(rate);
      if (changed && this.rateChosenElsewhere) this.onRateInForce(rate, true);
    }

    // The server's word (warning 32) that another viewer's frame-rate choice
    // holds this shared display at the rate announced last (set), or no
    // longer does; text is the server's. Told once each way.
    followRateChosenElsewhere(set, text) {
      this.rateChosenElsewhere = set;
      const rate = Number(this.canvas.dataset.frameRate) || 0;
      this.onRateInForce(rate, set);
      this.onNotice('frame-rate-elsewhere ' + this.display, set
        ? 'Display ' + this.display + ' runs at ' + rate + ' frames per second. ' + text
        : 'Display ' + this.display + ': the frame rate another viewer chose no longer holds; the server sets it again.');
    }

    // The server's word (warning 22) that the display's capture stalled
    // (set; text is the server's) or delivers again. The notice stays for
    // as long as this page's picture stands still: only the first picture
    // painted after it, or the view's end, takes it away. The server's clear
    // comes as its first new frame leaves, before that frame is painted, and
    // a stall that ends in a new encoder or a new connection sends none.
    followCaptureStalled(set, text = '') {
      if (set) this.tellCaptureStalled(true, text);
    }

    tellCaptureStalled(stalled, text) {
      this.captureStalled = stalled;
      this.canvas.dataset.captureStalled = String(stalled);
      this.onNotice('capture-stalled ' + this.display, stalled ? text : null, 0);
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
      // What was said of this view's picture goes with it.
      if (this.captureStalled) this.tellCaptureStalled(false);
      this.keyArrived();
      this.resetDecoder();
      if (this.converter !== null) this.converter.close();
      this.converter = null;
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
