// The conversation with the server on the control WebSocket: the client-info
// handshake, video set-up and start for every display, audio set-up, answers
// to pings and statistics requests, and the server's warnings and errors.
'use strict';

const kivDesk = (() => {
  const msg = {
    heartbeat: 0,
    mouse: 1,
    clientInfo: 11,
    videoSetup: 12,
    startVideo: 14,
    stopVideo: 15,
    stats: 16,
    ackStat: 22,
    ping: 70,
    paramChange: 88,
    clientId: 100,
    serverParam: 101,
    vsParam: 102,
    serverInfo: 103,
    warning: 108,
    error: 109,
    videoConnected: 115,
    localCursor: 121,
    statRequest: 122,
    audioStatus: 190,
    audioSetup: 200,
    audioConnected: 215,
  };
  // Server feature bit: this client may hear the desktop.
  const featureAudio = 0x8;
  // Audio states the server reports (190).
  const audioStatus = { online: 0, offline: 1, newDevice: 2, captureStopped: 3 };
  const protocolVersion = '4.3';
  // What web browsers send as their client version.
  const browserClientVersion = '-2,-2';
  // H.264 High, Main and Baseline at YUV 4:2:0, 8 bits: what WebCodecs decodes.
  const decodable = ['3,0,8', '2,0,8', '0,0,8'];
  const heartbeatMs = 2000;
  // Messages too frequent to be worth listing.
  const unlisted = new Set([msg.ping, msg.statRequest]);

  function browserFacts() {
    const ua = navigator.userAgent;
    const known = [
      ['Edge', /Edg\/([\d.]+)/, 'Blink'],
      ['Chrome', /(?:Headless)?Chrome\/([\d.]+)/, 'Blink'],
      ['Firefox', /Firefox\/([\d.]+)/, 'Gecko'],
      ['Safari', /Version\/([\d.]+).*Safari/, 'WebKit'],
    ];
    for (const [name, pattern, engine] of known) {
      const found = ua.match(pattern);
      if (found) return { name, version: found[1], engine };
    }
    return { name: 'unknown', version: 'unknown', engine: 'unknown' };
  }

  function clientInfo() {
    const browser = browserFacts();
    return {
      type: msg.clientInfo,
      CIBrowser: browser.name,
      CIBrowserVer: browser.version,
      CIBrowserP: navigator.platform || 'unknown',
      CIBrowserPV: 'unknown',
      CIBrowserPT: /Mobi/.test(navigator.userAgent) ? 'mobile' : 'desktop',
      CIBrowserE: browser.engine,
      CIBrowserStr: navigator.userAgent,
      VConf: decodable.join(';'),
      NetProtVer: protocolVersion,
      ClntVer: browserClientVersion,
      CIHgt: window.screen.height,
      CIWdh: window.screen.width,
    };
  }

  // The stream kind to ask for: the display's first offer that we decode,
  // else our own first choice.
  function streamSpecFor(screen) {
    for (const offer of screen.VConfList || []) {
      for (const spec of Object.values(offer)) {
        if (decodable.includes(spec)) return spec;
      }
    }
    return decodable[0];
  }

  class DeskConnection {
    // ui: { host (element for the canvases), onState(text), onMessage(text),
    //       onWarning(key, text, shown, displayMs), onError(text), onProblem(text),
    //       onAudioState(text) }
    constructor(csrfToken, ui) {
      this.csrfToken = csrfToken;
      this.ui = ui;
      this.socket = null;
      this.clientId = null;
      this.views = new Map();
      this.heartbeat = null;
      this.cursorStyle = null;
      this.audio = null;
      this.audioMuted = false;
    }

    async start() {
      this.ui.onState('requesting ticket');
      this.socket = await kivSockets.open(this.csrfToken, kivSockets.controlPath);
      this.socket.addEventListener('open', () => {
        this.ui.onState('connected');
        // Pings and statistics keep the socket busy while video runs; this
        // keeps it alive when nothing else goes out.
        this.heartbeat = setInterval(() => this.send({ type: msg.heartbeat }), heartbeatMs);
      });
      this.socket.addEventListener('message', (event) => {
        if (typeof event.data === 'string') this.receive(event.data);
      });
      this.socket.addEventListener('close', (event) => {
        clearInterval(this.heartbeat);
        this.ui.onState('closed (' + event.code + ')');
        for (const view of this.views.values()) view.close();
        this.views.clear();
        if (this.audio) this.audio.close();
        this.audio = null;
      });
      this.socket.addEventListener('error', () => this.ui.onState('error'));
      document.addEventListener('visibilitychange', () => this.followVisibility());
      kivKeys.attach(window, (message) => this.send(message));
    }

    send(message) {
      if (this.socket && this.socket.readyState === WebSocket.OPEN) this.socket.send(JSON.stringify(message));
    }

    receive(text) {
      let message;
      try {
        message = JSON.parse(text);
      } catch (e) {
        this.ui.onMessage('unreadable: ' + text);
        return;
      }
      if (!unlisted.has(message.type)) this.ui.onMessage(text);
      switch (message.type) {
        case msg.ping:
          // The server measures the round trip from its own text.
          this.socket.send(text);
          break;
        case msg.clientId:
          this.clientId = message.ClntID;
          this.send(clientInfo());
          break;
        case msg.serverParam:
        case msg.serverInfo:
          this.showDisplays(message.SvrScreens || []);
          this.followAudioFeature(message);
          break;
        case msg.audioConnected:
          if (this.audio) this.audio.configure(message);
          break;
        case msg.audioStatus:
          this.takeAudioStatus(message);
          break;
        case msg.vsParam:
          this.startVideo(message);
          break;
        case msg.statRequest:
          this.answerStatRequest(message);
          break;
        case msg.localCursor:
          this.showCursor(message.LCUrl);
          break;
        case msg.warning:
          this.ui.onWarning(message.WarnCode + '/' + (message.session ?? -1), message.WarnMsg || '',
            message.WarnSet === 1, Number(message.WarnDispTime) || 0);
          break;
        case msg.error:
          this.ui.onError(message.ErrMsg || 'The server ended the connection (code ' + message.ErrCode + ').');
          break;
        default:
          break;
      }
    }

    // Keeps one view per display of the server information.
    showDisplays(screens) {
      const wanted = new Set(screens.map((s) => s.ScrId));
      for (const [id, view] of this.views) {
        if (!wanted.has(id)) {
          view.close();
          this.views.delete(id);
        }
      }
      for (const screen of screens) {
        if (!this.views.has(screen.ScrId)) this.openDisplay(screen);
      }
    }

    async openDisplay(screen) {
      const view = new kivVideo.DisplayView(screen, this.ui.host, (text) => this.ui.onProblem(text), {
        send: (message) => this.send(message),
        onNotice: (key, text) => this.ui.onWarning(key, text || '', Boolean(text), 15000),
      });
      this.views.set(screen.ScrId, view);
      sendPointer(view, (message) => this.send(message));
      if (this.cursorStyle) view.canvas.style.cursor = this.cursorStyle;
      this.send({ type: msg.videoSetup, session: screen.ScrId, VConf: streamSpecFor(screen) });
      try {
        view.attachSocket(await kivSockets.open(this.csrfToken, kivSockets.screenPath(this.clientId, screen.ScrId)));
      } catch (e) {
        this.ui.onProblem('Display ' + screen.ScrId + ': no video connection (' + e.message + ')');
      }
    }

    // Every new set of video parameters needs a start of its own.
    startVideo(params) {
      const view = this.views.get(params.session);
      if (!view) return;
      view.configure(params);
      if (document.visibilityState !== 'hidden') this.send({ type: msg.startVideo, session: params.session });
    }

    answerStatRequest(request) {
      const view = this.views.get(request.session);
      if (!view) return;
      if (request.StatOnlyAck === 1) {
        this.send({ type: msg.ackStat, session: request.session });
      } else {
        view.followRates(request);
        this.send(view.statistics(request.StatSvrFrNo));
      }
    }

    // The server's cursor file (its name under cursors/), drawn by the
    // browser over every display; "null.cur" means there is no image.
    showCursor(name) {
      if (typeof name !== 'string' || !/^[0-9a-z]+\.cur$/.test(name)) return;
      this.cursorStyle = name === 'null.cur' ? 'default' : 'url("/cursors/' + name + '"), default';
      for (const view of this.views.values()) view.canvas.style.cursor = this.cursorStyle;
    }

    // A hidden page needs no video.
    followVisibility() {
      const type = document.visibilityState === 'hidden' ? msg.stopVideo : msg.startVideo;
      for (const id of this.views.keys()) this.send({ type, session: id });
    }

    // Sound comes when the server offers it to this client: audio set-up
    // (200), then the audio socket, whose parameters (215) start playback.
    async followAudioFeature(params) {
      // A device found after the player was made arrives in later server
      // parameters; only a change is passed on (going online asks again).
      if (this.audio && params.SvrPAudioOn !== undefined) {
        const online = Number(params.SvrPAudioOn) === 1;
        if (online !== this.audio.online) this.audio.setOnline(online);
      }
      if (this.audio || !(Number(params.SvrPFeatures) & featureAudio)) return;
      const player = new kivAudio.AudioPlayer((message) => this.send(message), (text) => this.ui.onAudioState(text));
      player.setMuted(this.audioMuted);
      player.online = Number(params.SvrPAudioOn) === 1;
      this.audio = player;
      this.send({ type: msg.audioSetup });
      try {
        player.attachSocket(await kivSockets.open(this.csrfToken, kivSockets.audioPath(this.clientId)));
      } catch (e) {
        this.ui.onProblem('No audio connection (' + e.message + ')');
      }
    }

    takeAudioStatus(message) {
      const status = Number(message.SvrAudioStatus);
      const text = message.SrvAudioMsg || '';
      if (status === audioStatus.captureStopped) this.ui.onProblem(text || 'Audio capture stopped');
      if (!this.audio) return;
      if (status === audioStatus.online || status === audioStatus.newDevice) this.audio.setOnline(true);
      else if (status === audioStatus.offline) this.audio.setOnline(false);
      else if (status === audioStatus.captureStopped) this.audio.captureStopped();
    }

    // Mutes or unmutes the desktop's sound; a muted client asks for none.
    setAudioMuted(muted) {
      this.audioMuted = muted;
      if (this.audio) this.audio.setMuted(muted);
    }

    // A gesture on the page: the browser may now let sound play.
    wakeAudio() {
      if (this.audio) this.audio.wake();
    }

    // Asks every display for this many frames per second; 0 leaves it to the server.
    setFrameRate(rate) {
      if (!rate) return;
      for (const view of this.views.values()) view.askFrameRate(rate);
    }
  }

  // Pointer events of a display's canvas as mouse messages (1): positions in
  // the picture the server sends (the canvas's own pixels, whatever size the
  // page shows it at), buttons 0 left, 1 middle, 2 right, wheel deltas in
  // pixels as text.
  function sendPointer(view, send) {
    const canvas = view.canvas;
    const kinds = { pointerdown: 'mousedown', pointerup: 'mouseup', pointermove: 'mousemove' };
    const position = (event) => {
      const box = canvas.getBoundingClientRect();
      const x = box.width > 0 ? ((event.clientX - box.left) * canvas.width) / box.width : 0;
      const y = box.height > 0 ? ((event.clientY - box.top) * canvas.height) / box.height : 0;
      return { X: x, Y: y };
    };
    const post = (kind, event, button, deltaY) => {
      send({ type: msg.mouse, session: view.display, Evt: kind, Btn: button, ...position(event), DY: String(deltaY) });
    };
    for (const [domKind, kind] of Object.entries(kinds)) {
      canvas.addEventListener(domKind, (event) => {
        if (event.pointerType === 'touch' && domKind === 'pointermove' && event.buttons === 0) return;
        if (domKind === 'pointerdown') canvas.setPointerCapture(event.pointerId);
        const button = domKind === 'pointermove' ? 0 : Math.max(0, Math.min(2, event.button));
        post(kind, event, button, 0);
        event.preventDefault();
      });
    }
    canvas.addEventListener('wheel', (event) => {
      // Lines and pages in pixels, as a common notch (100 pixels).
      const scale = event.deltaMode === 1 ? 33 : event.deltaMode === 2 ? canvas.height : 1;
      post('wheel', event, 0, Math.round(event.deltaY * scale));
      event.preventDefault();
    }, { passive: false });
    canvas.addEventListener('contextmenu', (event) => event.preventDefault());
  }

  return { DeskConnection, clientInfo, streamSpecFor, sendPointer };
})();
