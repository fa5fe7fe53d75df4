// The desktop's sound: the audio WebSocket, whose every binary frame is raw
// PCM in the format the server announced (215), played through Web Audio.
// Each frame becomes an AudioBuffer scheduled right after the one before;
// a small lead over the context's clock absorbs the network's jitter.
'use strict';

const kivAudio = (() => {
  // Sample formats the server can send: bytes per sample and a reader that
  // turns one sample into -1..1.
  const formats = {
    s8: { bytes: 1, read: (view, at) => view.getInt8(at) / 128 },
    s16le: { bytes: 2, read: (view, at) => view.getInt16(at, true) / 32768 },
    s24le: {
      bytes: 3,
      read: (view, at) => {
        const value = view.getUint8(at) | (view.getUint8(at + 1) << 8) | (view.getInt8(at + 2) << 16);
        return value / 8388608;
      },
    },
    s32le: { bytes: 4, read: (view, at) => view.getInt32(at, true) / 2147483648 },
    f32le: { bytes: 4, read: (view, at) => view.getFloat32(at, true) },
    f64le: { bytes: 8, read: (view, at) => view.getFloat64(at, true) },
  };

  // The stream's parameters from the audio-connected message (215), or null
  // when it names a format or layout that cannot be played.
  function streamFormat(params) {
    const format = formats[params.AudioOutputFormat];
    const channels = Number(params.AudioChannels);
    const rate = Number(params.AudioSampleRate);
    if (!format || !(channels >= 1 && channels <= 32) || !(rate >= 3000 && rate <= 768000)) return null;
    const number = (value, fallback) => (Number.isFinite(Number(value)) ? Number(value) : fallback);
    return {
      name: params.AudioOutputFormat,
      format,
      channels,
      rate,
      // Lead over the clock when playback (re)starts, and the least lead a
      // frame may find before it counts as late.
      startDelay: Math.max(0, number(params.AudioStartDelay, 0.05)),
      bufferTime: Math.max(0, number(params.AudioBufferTime, 0.02)),
      // Above this much more lead, play a little fast until it is gone.
      threshold: Math.max(0.01, number(params.AudioThreshold, 0.15)),
      catchUpRate: Math.min(2, Math.max(1, number(params.AudioSampleAdjust, 1.01))),
    };
  }

  // One PCM frame as one array of samples per channel; a partial sample
  // frame at the end (there should be none) is left out.
  function decodeFrame(stream, bytes) {
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const step = stream.format.bytes;
    const frameBytes = step * stream.channels;
    const count = Math.floor(bytes.byteLength / frameBytes);
    const out = [];
    for (let c = 0; c < stream.channels; ++c) out.push(new Float32Array(count));
    for (let i = 0, at = 0; i < count; ++i) {
      for (let c = 0; c < stream.channels; ++c, at += step) out[c][i] = stream.format.read(view, at);
    }
    return out;
  }

  class AudioPlayer {
    // send(message): a control message to the server; onState(text): what
    // the sound does now, for the page.
    constructor(send, onState) {
      this.send = send;
      this.onState = onState;
      this.socket = null;
      this.stream = null;
      this.context = null;
      this.gain = null;
      this.analyser = null;
      this.muted = false;
      this.online = false;
      // A host paused this guest's sound: the server sends none until it
      // resumes it, while the stream stays asked for.
      this.heldByHost = false;
      this.playing = false;
      this.nextTime = 0;
      this.sources = new Set();
      this.framesReceived = 0;
      this.framesPlayed = 0;
      this.framesDropped = 0;
      this.lateFrames = 0;
    }

    attachSocket(socket) {
      this.socket = socket;
      socket.addEventListener('message', (event) => {
        if (typeof event.data !== 'string') this.take(new Uint8Array(event.data));
      });
      socket.addEventListener('close', () => {
        this.playing = false;
        this.report();
      });
    }

    // The audio-connected message (215): the stream's format.
    configure(params) {
      this.stream = streamFormat(params);
      if (!this.stream) {
        this.onState('cannot play ' + params.AudioOutputFormat + ' audio');
        return;
      }
      this.openContext();
      this.restartSchedule();
      this.followWish();
    }

    openContext() {
      if (this.context) return;
      this.context = new AudioContext({ latencyHint: 'interactive' });
      this.gain = this.context.createGain();
      this.gain.gain.value = this.muted ? 0 : 1;
      this.analyser = this.context.createAnalyser();
      this.analyser.fftSize = 8192;
      this.gain.connect(this.analyser);
      this.analyser.connect(this.context.destination);
      // A browser that wants a gesture first keeps the context suspended;
      // the server streams only once it runs.
      this.context.addEventListener('statechange', () => this.followWish());
      this.context.resume().catch(() => {});
    }

    // Whether the device has sound: online after the server found it,
    // offline when it lost it; play again once it is back.
    setOnline(online) {
      this.online = online;
      if (online) this.playing = false;
      this.followWish();
    }

    // A host paused (true) or resumed (false) this guest's sound.
    setHeldByHost(held) {
      this.heldByHost = held;
      this.report();
    }

    setMuted(muted) {
      this.muted = muted;
      if (this.gain) this.gain.gain.value = muted ? 0 : 1;
      if (muted) this.silence();
      if (!muted && this.context) this.context.resume().catch(() => {});
      this.followWish();
    }

    // The server's capture ended: nothing more comes until sound is asked
    // for again (unmuting, or the device coming back).
    captureStopped() {
      if (this.playing) this.send({ type: 202 });
      this.playing = false;
      this.silence();
      this.onState('capture stopped');
    }

    // A gesture on the page lets a waiting context run.
    wake() {
      if (this.context && this.context.state === 'suspended' && !this.muted) this.context.resume().catch(() => {});
    }

    // Start (201) when sound is wanted and can be heard, stop (202) when not.
    followWish() {
      const running = this.context !== null && this.context.state === 'running';
      const wanted = this.stream !== null && this.online && !this.muted && running;
      if (wanted && !this.playing) {
        this.restartSchedule();
        this.send({ type: 201 });
        this.playing = true;
      } else if (!wanted && this.playing) {
        this.send({ type: 202 });
        this.playing = false;
      }
      this.report();
    }

    report() {
      if (!this.stream) return;
      let text;
      if (this.muted) text = 'muted';
      else if (this.heldByHost) text = 'paused by a host';
      else if (!this.online) text = 'no audio device';
      else if (!this.context || this.context.state !== 'running') text = 'click the page to hear it';
      else text = this.playing ? 'playing' : 'stopped';
      this.onState(text);
    }

    restartSchedule() {
      this.nextTime = 0;
    }

    // Ends what is scheduled, at once.
    silence() {
      for (const source of this.sources) {
        try { source.stop(); } catch { /* not started */ }
      }
      this.sources.clear();
      this.restartSchedule();
    }

    take(bytes) {
      this.framesReceived += 1;
      // Frames still on their way after a stop are not played.
      if (!this.stream || !this.context || this.muted || !this.playing) {
        this.framesDropped += 1;
        return;
      }
      const samples = decodeFrame(this.stream, bytes);
      const count = samples[0].length;
      if (count === 0) return;
      const buffer = this.context.createBuffer(this.stream.channels, count, this.stream.rate);
      samples.forEach((channel, c) => buffer.copyToChannel(channel, c));
      this.schedule(buffer);
    }

    schedule(buffer) {
      const s = this.stream;
      const now = this.context.currentTime;
      if (this.nextTime < now + s.bufferTime) {
        // First frame, or the frames before ran out: start with a fresh lead.
        if (this.nextTime !== 0) this.lateFrames += 1;
        this.nextTime = now + s.startDelay + s.bufferTime;
      }
      const lead = this.nextTime - now;
      // Far behind (a stall that delivered a burst): drop rather than lag.
      if (lead > s.startDelay + s.bufferTime + 4 * s.threshold + buffer.duration) {
        this.framesDropped += 1;
        return;
      }
      const source = this.context.createBufferSource();
      source.buffer = buffer;
      if (lead > s.startDelay + s.bufferTime + s.threshold) source.playbackRate.value = s.catchUpRate;
      source.connect(this.gain);
      source.addEventListener('ended', () => this.sources.delete(source));
      this.sources.add(source);
      source.start(this.nextTime);
      this.nextTime += buffer.duration / source.playbackRate.value;
      this.framesPlayed += 1;
    }

    // The loudest frequency in what plays now and its level in dB (-Infinity
    // for silence).
    spectrumPeak() {
      if (!this.analyser) return { hz: 0, db: -Infinity };
      const bins = new Float32Array(this.analyser.frequencyBinCount);
      this.analyser.getFloatFrequencyData(bins);
      let best = 0;
      for (let i = 1; i < bins.length; ++i) {
        if (bins[i] > bins[best]) best = i;
      }
      const db = bins[best];
      return { hz: (best * this.context.sampleRate) / this.analyser.fftSize, db: Number.isFinite(db) ? db : -Infinity };
    }

    close() {
      this.silence();
      if (this.socket) this.socket.close();
      this.socket = null;
      this.playing = false;
      if (this.context) this.context.close().catch(() => {});
      this.context = null;
    }
  }

  return { AudioPlayer, streamFormat, decodeFrame };
})();
