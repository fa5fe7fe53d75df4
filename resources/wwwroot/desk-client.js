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
    clientStatus: 154,
    kbmControl: 156,
    kbmHandover: 51,
    paste: 105,
    copyRequest: 106,
    pasteAck: 205,
    copyData: 206,
    copyError: 207,
    fileReady: 360,
    statRequest: 122,
    audioStatus: 190,
    audioSetup: 200,
    audioConnected: 215,
  };
  // Server feature bit: this client may hear the desktop.
  const featureAudio = 0x8;
  // Server feature bits: the browser's text may go to the desktop's
  // clipboard (paste), the desktop's may come to the browser (copy).
  const featurePaste = 0x100;
  const featureCopy = 0x200;
  // Server feature bit: this client may upload files to the desktop.
  const featureUpload = 0x2000;
  // Warnings the server has switched off for its clients (client id, 100):
  // this bit is "no keyboard and mouse for a local browser".
  const warningLocalhostNoKbm = 0x2;
  // The warning that another viewer's frame-rate choice holds a shared display.
  const warningRateChosenElsewhere = 32;
  // The warning that a display's capture stalled: its picture stands still.
  const warningCaptureStalled = 22;
  // Audio states the server reports (190).
  const audioStatus = { online: 0, offline: 1, newDevice: 2, captureStopped: 3, pausedByHost: 6, resumedByHost: 7 };
  const protocolVersion = '4.3';
  // What web browsers send as their client version.
  const browserClientVersion = '-2,-2';
  // H.264 High, Main and Baseline at YUV 4:2:0, 8 bits: what WebCodecs decodes.
  const decodable = ['3,0,8', '2,0,8', '0,0,8'];
  const heartbeatMs = 2000;
  // The server pings every second: a control socket silent for stalledMs is
  // stalled, and after givenUpMs more it is closed and connected again.
  const stalledMs = 3000;
  const givenUpMs = 5000;
  const watchMs = 500;
  // The most silence one look at the socket counts: a look that comes late,
  // because the page's main thread was held or the browser slows the timers
  // of a hidden page, may not have read what arrived meanwhile.
  const watchStepMaxMs = 1000;
  // Waits before connecting again: doubled after each failure, up to the most.
  const reconnectFirstMs = 500;
  const reconnectMaxMs = 5000;
  // How long each request of a reconnect may take: a link that passes no
  // bytes would otherwise hold the reconnect for good.
  const reconnectRequestMs = 5000;
  // The connection states the page shows.
  const linkStates = {
    connected: 'connected',
    waiting: 'waiting for the picture',
    stalled: 'stalled',
    reconnecting: 'reconnecting',
    signedOut: 'signed out',
  };
  // Disconnect codes after which the server (or a new one) takes the client
  // back: shutting down or restarting (110 to 116), the displays changing
  // (80 to 82), video that could not be captured or connected for now (90,
  // 91, 92, 94, 95, 101) and a display waking up (130). Being sent away for
  // good (kicked, inactive, refused, signed out in another page: 212) ends
  // the page's connection. The server's texts of these codes are written
  // for clients that leave it to their user to try again ("Please try again
  // later"); the page, which comes back by itself, says why in its own words.
  const reconnectWords = new Map([
    [80, 'The desktop is switching to several displays.'],
    [81, 'The desktop is switching to a single display.'],
    [82, 'The desktop\'s displays have changed.'],
    [90, 'The server could not connect the video.'],
    [91, 'The server cannot capture the desktop\'s video at the moment.'],
    [92, 'The server could not connect the video.'],
    [94, 'The server has no resources for the video at the moment.'],
    [95, 'The server is busy.'],
    [101, 'The server could not connect the video.'],
    [110, 'The server is shutting down.'],
    [111, 'The server is restarting.'],
    [112, 'The server is restarting: its video capture was blocked.'],
    [113, 'The server is restarting: it has been very slow.'],
    [114, 'The desktop session changed.'],
    [115, 'The desktop session is being reset.'],
    [116, 'The desktop\'s user is signing out.'],
    [130, 'The display is waking up.'],
  ]);
  const reconnectCodes = new Set(reconnectWords.keys());
  // The codes of a server that ends to be started again (shutting down,
  // restarting, a restart through the settings): the new server knows
  // nobody's keyboard and mouse and gives them to whoever comes first.
  const restartCodes = new Set([110, 111, 112, 113, 115]);
  // How long after coming back from a restart keyboard and mouse moving
  // away from a page that had not held them are the holder's return.
  const restartReturnMs = 120000;
  // How long the server's answer to this page's own request for keyboard
  // and mouse (51) is taken for that answer.
  const handsRequestMs = 10000;
  // What the sharing panel follows: who the page is and what it is offered
  // (100, 101, 103), the client list (154), and the multi-user exchange:
  // refusals (140), invitation keys (141), waiting guests (144), a guest's
  // own pause (161), the guests' pause (165), a host's answer to a guest
  // (170) and sound paused by a host (190); and a disconnect (109), whose
  // code may say that the server process, with its invitations, ends.
  const sharingTypes = new Set([100, 101, 103, 109, 140, 141, 144, 154, 161, 165, 170, 190]);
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
    // ui: { host (element for the canvases), onState(text, silentMs), onMessage(text),
    //       onWarning(key, text, shown, displayMs), onError(text), onProblem(text),
    //       onAudioState(text), onControl({ kbm, localWarning, canTake }), onDesktopPointer(),
    //       onHands(note or null), onHandsMoved(change or null), onClientList(list, clientId),
    //       onReconnecting(why, delayMs, attempt), onReconnectAttempt(why, attempt),
    //       onReconnected(), onSignedOut(), onDisplayReconnecting(display, why, delayMs),
    //       onClipboardFeatures({ copy, paste }), onCopied(text), onPasted(),
    //       onUploadFeature({ offered, limit (bytes, 0 for none) }),
    //       onDownloadOffer({ name, size, key }), onSharing(message, or null when the connection ended),
    //       onFeatures(the server's feature bits) }
    constructor(csrfToken, ui) {
      this.csrfToken = csrfToken;
      this.ui = ui;
      this.socket = null;
      this.clientId = null;
      // A host may take keyboard and mouse; a guest only is given them.
      this.isHost = false;
      this.views = new Map();
      this.cursorStyle = null;
      this.audio = null;
      this.audioMuted = false;
      this.hasKbm = null;
      // Another client of the server holds keyboard and mouse (the client list, 154).
      this.kbmElsewhere = false;
      // What the client list says of keyboard and mouse when nobody has
      // them: { kind: 'kept', name, until } or { kind: 'free', name, how,
      // canTake }; null when it says nothing.
      this.hands = null;
      // The last such word while nobody held them, for the page that gets
      // them next (the list may come before the page's own notice).
      this.handsBefore = null;
      // This page asked for keyboard and mouse (51) and has had no answer yet.
      this.askedForHands = false;
      // This page's latest request about keyboard and mouse (51), to name
      // what follows from it: { to (client id), give, at }.
      this.handsRequest = null;
      // The server restarted while this page was connected: { held (this
      // page had keyboard and mouse then), holderName (who had them, as the
      // client list said), backAt (when this page was connected again),
      // claimed (it asked for them back) }.
      this.restart = null;
      // The name of the client other than this one that holds keyboard and
      // mouse, as the latest client list says.
      this.listHolderName = null;
      // The latest client list (154), for its word on keyboard and mouse.
      this.lastStatus = null;
      this.warningsDisabled = 0;
      // The last disconnect message: { reconnect, text }.
      this.endReason = null;
      this.retryMs = reconnectFirstMs;
      this.retryTimer = null;
      this.reconnecting = false;
      // The attempts since the connection was lost, and what ended it.
      this.attempt = 0;
      this.reconnectWhy = '';
      // The server's displays (server information), and the wait before a
      // display whose video ended alone is set up again, by display.
      this.screenCount = 0;
      this.displayRetryMs = new Map();
      // What the connection state is made of: no word from the server for
      // a while, and a first picture painted on this connection.
      this.stalled = false;
      this.pictureShown = false;
      this.copyOffered = false;
      this.pasteOffered = false;
      // A guest's sound paused by a host, as the server last said.
      this.soundHeld = false;
      this.copyParts = [];
      // Keys held back until the desktop has the pasted text; the client OS
      // as the key messages name it.
      this.keysAfterPaste = null;
      this.keyOS = 'Linux';
    }

    async start() {
      document.addEventListener('visibilitychange', () => this.followVisibility());
      this.watchClipboardKeys();
      kivKeys.attach(window, (message) => {
        if (message.OS) this.keyOS = message.OS;
        this.send(message);
      });
      this.showState();
      let socket;
      try {
        socket = await kivSockets.open(this.csrfToken, kivSockets.controlPath);
      } catch (e) {
        this.scheduleReconnect('');
        return;
      }
      this.attachControl(socket);
    }

    // The connection state: reconnecting until the server has taken the
    // page back, stalled while it says nothing, and connected only once a
    // picture is on the page.
    showState(silentMs = 0) {
      let state = this.pictureShown ? linkStates.connected : linkStates.waiting;
      if (this.stalled) state = linkStates.stalled;
      else if (this.reconnecting) state = linkStates.reconnecting;
      this.ui.onState(state, silentMs);
    }

    attachControl(socket) {
      this.socket = socket;
      this.endReason = null;
      this.stalled = false;
      this.pictureShown = false;
      this.showState();
      let heartbeat = null;
      // Anything from the server, a ping at least every second, shows that
      // the link carries bytes.
      let silentMs = 0;
      let watchedAt = performance.now();
      const watch = setInterval(() => {
        const now = performance.now();
        silentMs += Math.min(now - watchedAt, watchStepMaxMs);
        watchedAt = now;
        if (socket !== this.socket) return;
        if (silentMs > stalledMs + givenUpMs) {
          this.dropControl(socket, 'No word from the server for ' + Math.round(silentMs / 1000) + ' s.');
        } else if (silentMs > stalledMs) {
          this.stalled = true;
          this.showState(silentMs);
        }
      }, watchMs);
      const heard = () => {
        silentMs = 0;
        if (this.stalled && socket === this.socket) {
          this.stalled = false;
          this.showState();
        }
      };
      socket.addEventListener('open', () => {
        heard();
        // Pings and statistics keep the socket busy while video runs; this
        // keeps it alive when nothing else goes out.
        heartbeat = setInterval(() => this.send({ type: msg.heartbeat }), heartbeatMs);
      });
      socket.addEventListener('message', (event) => {
        if (socket !== this.socket) return;
        heard();
        if (typeof event.data === 'string') this.receive(event.data);
      });
      const stop = () => {
        clearInterval(heartbeat);
        clearInterval(watch);
      };
      socket.addEventListener('close', () => {
        stop();
        this.dropControl(socket, null);
      });
      this.stopWatching = stop;
    }

    // The end of a control socket: closed by either side, or given up as
    // stalled (why says so). The page connects again unless the server sent
    // it away for good.
    dropControl(socket, why) {
      if (socket !== this.socket) return;
      this.stopWatching();
      this.socket = null;
      // A stalled socket may take long to report its close; it is no longer ours.
      if (socket.readyState !== WebSocket.CLOSED) socket.close();
      this.stalled = false;
      for (const view of this.views.values()) view.close();
      this.views.clear();
      if (this.audio) this.audio.close();
      this.audio = null;
      // What the server said of keyboard and mouse held for this connection.
      this.lastStatus = null;
      this.followHands({});
      this.ui.onSharing(null);
      const reason = this.endReason;
      if (reason && !reason.reconnect) {
        this.ui.onState(linkStates.signedOut);
        return;
      }
      this.scheduleReconnect(why || (reason ? reason.text : ''));
    }

    // A lost connection, a server that restarts or a new set of displays:
    // the page connects again by itself, waiting longer after each failure.
    scheduleReconnect(why) {
      const delay = this.retryMs;
      this.retryMs = Math.min(reconnectMaxMs, this.retryMs * 2);
      // A failed attempt keeps the reason the connection was lost.
      if (why || !this.reconnecting) this.reconnectWhy = why;
      this.reconnecting = true;
      this.stalled = false;
      this.attempt += 1;
      this.showState();
      this.ui.onReconnecting(this.reconnectWhy, delay, this.attempt);
      clearTimeout(this.retryTimer);
      this.retryTimer = setTimeout(() => this.reconnect(), delay);
    }

    async reconnect() {
      // The requests of an attempt may take long on a bad link: the page
      // says that it is trying rather than how long it waits.
      this.ui.onReconnectAttempt(this.reconnectWhy, this.attempt);
      let socket;
      const options = { timeoutMs: reconnectRequestMs };
      try {
        socket = await kivSockets.open(this.csrfToken, kivSockets.controlPath, options);
      } catch (e) {
        // A new server process knows no session of ours: the reconnect
        // cookie gets a new one, and a new CSRF token with it.
        try {
          if (!(await this.renewSession())) {
            this.reconnecting = false;
            this.ui.onState(linkStates.signedOut);
            this.ui.onSignedOut();
            return;
          }
          socket = await kivSockets.open(this.csrfToken, kivSockets.controlPath, options);
        } catch (again) {
          this.scheduleReconnect('');
          return;
        }
      }
      this.attachControl(socket);
    }

    // Asks for the main page again, as a reload would, and takes its CSRF
    // token; false when the server answers with the sign-in page instead.
    async renewSession() {
      const reply = await fetch(kivUtils.pathPrefix + '/tessel-desk.html',
        { credentials: 'same-origin', cache: 'no-store', signal: AbortSignal.timeout(reconnectRequestMs) });
      const text = await reply.text();
      const found = reply.ok ? text.match(/<body id="desk-page"[^>]*data-csrf-token="([^"]+)"/) : null;
      if (found) {
        this.csrfToken = found[1];
        document.body.dataset.csrfToken = found[1];
        return true;
      }
      if (reply.status >= 500) throw new Error('HTTP ' + reply.status);
      return false;
    }

    send(message) {
      if (!this.socket || this.socket.readyState !== WebSocket.OPEN) return;
      if (message.type === msg.kbmHandover) {
        this.handsRequest = { to: String(message.MUCtlCID), give: Number(message.MUCtlVal) === 1, at: Date.now() };
      }
      this.socket.send(JSON.stringify(message));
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
      if (sharingTypes.has(message.type)) this.ui.onSharing(message);
      switch (message.type) {
        case msg.ping:
          // The server measures the round trip from its own text.
          this.socket.send(text);
          break;
        case msg.clientId:
          this.clientId = message.ClntID;
          this.isHost = Number(message.ClntIsHost) === 1;
          this.retryMs = reconnectFirstMs;
          this.attempt = 0;
          if (this.restart && this.restart.backAt === null) this.restart.backAt = Date.now();
          if (this.reconnecting) {
            this.reconnecting = false;
            this.ui.onReconnected();
            this.showState();
          }
          this.warningsDisabled = Number(message.SrvWarningsDisabled) || 0;
          this.soundHeld = !this.isHost && Number(message.AudioPaused) === 1;
          this.send(clientInfo());
          break;
        case msg.serverParam:
        case msg.serverInfo:
          this.screenCount = (message.SvrScreens || []).length;
          this.showDisplays(message.SvrScreens || []);
          this.followAudioFeature(message);
          if (message.SvrPKBM !== undefined) {
            this.followControl(Number(message.SvrPKBM) === 1);
            this.claimHandsAfterRestart();
          }
          this.followTransferFeatures(message);
          this.ui.onFeatures(Number(message.SvrPFeatures) || 0);
          break;
        case msg.copyData:
          this.takeCopyFragment(message);
          break;
        case msg.copyError:
          this.copyParts = [];
          this.ui.onProblem(message.SvrCpyErrorText || 'The desktop\'s text cannot be copied.');
          break;
        case msg.fileReady:
          this.ui.onDownloadOffer({ name: String(message.DWLDName || ''), size: Number(message.DWLDSize) || 0,
            key: String(message.DWLDKey || '') });
          break;
        case msg.pasteAck:
          this.ui.onPasted();
          if (this.keysAfterPaste) for (const keys of this.keysAfterPaste.splice(0)) this.send(keys);
          this.keysAfterPaste = null;
          break;
        case msg.kbmControl: {
          const had = this.hasKbm;
          this.followHandsMoved(message);
          this.followControl(Number(message.KBMCtrlVal) === 1);
          // The list's word that they are free may have come while this page still had them.
          if (had && !this.hasKbm && this.lastStatus) this.followHands(this.lastStatus);
          break;
        }
        case msg.clientStatus:
          this.lastStatus = message;
          this.followClientList(message.CStatsList);
          this.followHands(message);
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
        case msg.warning: {
          const code = Number(message.WarnCode);
          const set = message.WarnSet === 1;
          const view = this.views.get(message.session);
          if (code === warningCaptureStalled) {
            // Said of a picture on the page only, for as long as it stands still.
            if (view) view.followCaptureStalled(set, message.WarnMsg || '');
          } else if (code === warningRateChosenElsewhere && view) {
            view.followRateChosenElsewhere(set, message.WarnMsg || '');
          } else {
            this.ui.onWarning(message.WarnCode + '/' + (message.session ?? -1), message.WarnMsg || '', set,
              Number(message.WarnDispTime) || 0);
          }
          break;
        }
        case msg.error: {
          const code = Number(message.ErrCode);
          const reconnect = reconnectCodes.has(code);
          const text = reconnect ? reconnectWords.get(code)
            : message.ErrMsg || 'The server ended the connection (code ' + message.ErrCode + ').';
          const display = Number(message.session ?? -1);
          if (display >= 0 && this.screenCount > 1) {
            // One display's video ended, the connection stays: that display
            // is set up again when its socket closes, if the server may take
            // it back.
            const view = this.views.get(display);
            if (view) view.endReason = { reconnect, text };
            if (!reconnect) this.ui.onProblem(text);
            break;
          }
          this.endReason = { reconnect, text };
          if (!reconnect) this.ui.onError(text);
          if (restartCodes.has(code)) {
            this.restart = { held: this.hasKbm === true, holderName: this.hasKbm ? null : this.listHolderName,
              backAt: null, claimed: false };
          }
          break;
        }
        default:
          break;
      }
    }

    // Whether this browser's keyboard and mouse reach the desktop. A browser
    // on the server's own machine is told that being local is why not, unless
    // the server has switched that warning off, or another client holds them
    // (then that is why, and the view-only mark says enough). A host
    // without them is offered to take them, unless its browser is local to a
    // server that keeps local browsers to viewing.
    followControl(kbm) {
      if (kbm) this.handsBefore = null;
      this.hasKbm = kbm;
      const limitedHere = this.limitedHere();
      this.ui.onControl({ kbm, localWarning: !kbm && limitedHere && !this.kbmElsewhere,
        canTake: !kbm && this.isHost && !limitedHere });
      this.showClipboardControls();
    }

    // A browser on the server's own machine that the server keeps to viewing.
    limitedHere() {
      const local = ['127.0.0.1', 'localhost', '[::1]', '::1'].includes(window.location.hostname);
      return local && !(this.warningsDisabled & warningLocalhostNoKbm);
    }

    // Keyboard and mouse changing hands at this page (156): taken by another
    // client, named by the server (also while this page was away), or given
    // to this page after it had been without them (by its own asking, not
    // by a wait that ran out).
    followHandsMoved(message) {
      const kbm = Number(message.KBMCtrlVal) === 1;
      const asked = this.askedForHands;
      this.askedForHands = false;
      const request = this.ownHandsRequest();
      const restart = this.restart;
      // Just back from a restart, a page that had not held them holds them
      // only until their holder is back: it says nothing of having them.
      const returning = restart && !restart.held && restart.backAt !== null &&
        Date.now() - restart.backAt < restartReturnMs ? restart : null;
      if (!kbm && typeof message.KBMCtrlBy === 'string') {
        const change = { kind: 'taken', name: message.KBMCtrlBy, away: Number(message.KBMCtrlAway) === 1 };
        if (request && request.give && request.to !== String(this.clientId) && this.hasKbm) {
          change.to = request.to;
          this.handsRequest = null;
        } else if (returning && returning.holderName === change.name) {
          change.back = true;
        }
        if (restart && !restart.held) this.restart = null;
        this.ui.onHandsMoved(change);
      } else if (kbm && this.hasKbm === false && returning && !asked) {
        this.ui.onHandsMoved(null);
      } else if (kbm && this.hasKbm === false) {
        const back = Boolean(asked && restart && restart.held && restart.claimed);
        if (back) this.restart = null;
        this.ui.onHandsMoved({ kind: 'yours', after: asked ? null : this.handsBefore, back });
      } else if (kbm) {
        this.ui.onHandsMoved(null);
      }
    }

    // This page's request about keyboard and mouse while the server's
    // answer to it may still come, else null.
    ownHandsRequest() {
      const request = this.handsRequest;
      if (request && Date.now() - request.at < handsRequestMs) return request;
      this.handsRequest = null;
      return null;
    }

    // Keyboard and mouse come back to the host's page that held them when
    // the server restarted, once it is connected to the new server: another
    // page that came back first got them only for being first.
    claimHandsAfterRestart() {
      const restart = this.restart;
      if (!restart || restart.backAt === null || restart.claimed) return;
      if (!restart.held) return;
      restart.claimed = true;
      if (this.hasKbm || !this.isHost || this.limitedHere()) {
        this.restart = null;
        return;
      }
      this.takeControl();
    }

    // The client list's word on keyboard and mouse that nobody holds: kept
    // for a holder whose connection was lost (for whom, until about when),
    // or free since their holder's end (whose, and how). Said again only
    // when it changes.
    followHands(message) {
      let note = null;
      if (typeof message.CSKbmKeptFor === 'string') {
        note = { kind: 'kept', name: message.CSKbmKeptFor, until: Date.now() + Math.max(0, Number(message.CSKbmKeptMs) || 0) };
      } else if (typeof message.CSKbmFreedFrom === 'string' && !this.hasKbm) {
        note = { kind: 'free', name: message.CSKbmFreedFrom, how: String(message.CSKbmFreedHow || ''),
          canTake: this.isHost && !this.limitedHere(), guest: !this.isHost };
        // Let go or withdrawn at this page's own request: the page names the client it asked that of.
        const request = note.how === 'released' ? this.ownHandsRequest() : null;
        if (request && !request.give) {
          note.releasedBy = 'this page';
          note.from = request.to;
          this.handsRequest = null;
        }
      }
      const was = this.hands;
      if (was && note && was.releasedBy && !note.releasedBy && was.name === note.name && was.how === note.how) {
        // The same word again after the request has gone stale.
        note.releasedBy = was.releasedBy;
        note.from = was.from;
      }
      const same = was === note || (was && note && was.kind === note.kind && was.name === note.name &&
        was.how === note.how && was.canTake === note.canTake && was.from === note.from &&
        Math.abs((was.until || 0) - (note.until || 0)) < 2000);
      if (same) return;
      this.hands = note;
      if (note) this.handsBefore = note;
      this.ui.onHands(note);
    }

    // Asks the server to hand keyboard and mouse to this page (a host's own request).
    takeControl() {
      if (this.isHost && this.clientId !== null) {
        this.askedForHands = true;
        this.send({ type: msg.kbmHandover, MUCtlCID: String(this.clientId), MUCtlVal: 1 });
      }
    }

    // The server's list of its clients: whether one other than this holds
    // keyboard and mouse. The page's notice reads who it is.
    followClientList(list) {
      if (this.ui.onClientList) this.ui.onClientList(Array.isArray(list) ? list : [], this.clientId);
      const holder = Array.isArray(list) ? list.find((client) => client &&
        String(client.CSID) !== String(this.clientId) && Number(client.CSCtrl) === 1) : undefined;
      const elsewhere = Boolean(holder);
      this.listHolderName = holder ? String(holder.CSName ?? '') : null;
      // A holder other than the one this page asked to let them go: that request has had its answer.
      const asked = this.handsRequest;
      if (holder && asked && !asked.give && asked.to !== String(holder.CSID)) this.handsRequest = null;
      if (elsewhere) this.handsBefore = null;
      if (elsewhere === this.kbmElsewhere) return;
      this.kbmElsewhere = elsewhere;
      if (this.hasKbm !== null) this.followControl(this.hasKbm);
    }

    // What the server offers this client for moving text and files (101, 103).
    followTransferFeatures(message) {
      const features = Number(message.SvrPFeatures) || 0;
      this.copyOffered = (features & featureCopy) !== 0;
      this.pasteOffered = (features & featurePaste) !== 0;
      this.showClipboardControls();
      this.ui.onUploadFeature({ offered: (features & featureUpload) !== 0,
        limit: Math.max(0, Number(message.SvrUploadLimit) || 0) });
    }

    // The server takes copy and paste only from the client that holds
    // keyboard and mouse, and drops them from any other without a word: a
    // page offers them only while it holds them.
    mayCopy() {
      return this.copyOffered && this.hasKbm === true;
    }

    mayPaste() {
      return this.pasteOffered && this.hasKbm === true;
    }

    showClipboardControls() {
      this.ui.onClipboardFeatures({ copy: this.mayCopy(), paste: this.mayPaste() });
    }

    // Asks for the desktop's clipboard; it comes as Base64 fragments (206).
    requestCopy() {
      if (this.mayCopy()) this.send({ type: msg.copyRequest });
    }

    takeCopyFragment(message) {
      const number = Number(message.SvrCpyNum);
      if (number === 1) this.copyParts = [];
      this.copyParts.push(message.SvrCpyData || '');
      if (number !== Number(message.SvrCpyTotal)) return;
      const binary = atob(this.copyParts.join(''));
      this.copyParts = [];
      const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
      this.ui.onCopied(new TextDecoder().decode(bytes));
    }

    // The browser's text for the desktop's clipboard.
    pasteText(text) {
      if (this.mayPaste() && typeof text === 'string') this.send({ type: msg.paste, PasteVal: text });
    }

    // Ctrl+V (Cmd+V on a Mac) lets the browser paste: its text goes to the
    // desktop's clipboard first, and the V reaches the desktop once the
    // server has it, so that the desktop pastes that text. Ctrl+C copies on
    // the desktop and then brings its text over.
    watchClipboardKeys() {
      const shortcut = (event, code) => (event.ctrlKey || event.metaKey) && !event.altKey && event.code === code;
      const ours = (event) => !(event.target && (event.target.isContentEditable ||
        ['INPUT', 'TEXTAREA', 'SELECT'].includes(event.target.tagName)));
      let heldV = false;
      window.addEventListener('keydown', (event) => {
        if (!ours(event) || !this.mayPaste() || !shortcut(event, 'KeyV')) return;
        // Not passed on now, nor prevented: the browser's paste event follows.
        event.stopImmediatePropagation();
        heldV = true;
        this.keysAfterPaste = [kivKeys.keyMessage(event, this.keyOS)];
      }, { capture: true });
      window.addEventListener('keyup', (event) => {
        if (event.code === 'KeyV' && heldV) {
          heldV = false;
          event.stopImmediatePropagation();
          if (this.keysAfterPaste) this.keysAfterPaste.push(kivKeys.keyMessage(event, this.keyOS));
          else this.send(kivKeys.keyMessage(event, this.keyOS));
          return;
        }
        if (ours(event) && this.mayCopy() && shortcut(event, 'KeyC')) setTimeout(() => this.requestCopy(), 0);
      }, { capture: true });
      document.addEventListener('paste', (event) => {
        if (!ours(event)) return;
        event.preventDefault();
        const text = event.clipboardData ? event.clipboardData.getData('text/plain') : '';
        if (text && this.mayPaste()) {
          this.pasteText(text);
        } else if (this.keysAfterPaste) {
          // Nothing to hand over: the desktop pastes what it has.
          for (const keys of this.keysAfterPaste.splice(0)) this.send(keys);
          this.keysAfterPaste = null;
        }
      });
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
        onNotice: (key, text, displayMs = 15000) => this.ui.onWarning(key, text || '', Boolean(text), displayMs),
        onPainted: () => {
          if (this.views.get(screen.ScrId) !== view) return;
          this.displayRetryMs.delete(screen.ScrId);
          if (this.pictureShown) return;
          this.pictureShown = true;
          this.showState();
        },
      });
      view.setHidden(document.visibilityState === 'hidden');
      this.views.set(screen.ScrId, view);
      sendPointer(view, (message) => this.send(message), () => this.ui.onDesktopPointer());
      if (this.cursorStyle) view.canvas.style.cursor = this.cursorStyle;
      this.send({ type: msg.videoSetup, session: screen.ScrId, VConf: streamSpecFor(screen) });
      const control = this.socket;
      try {
        const socket = await kivSockets.open(this.csrfToken, kivSockets.screenPath(this.clientId, screen.ScrId));
        view.attachSocket(socket);
        socket.addEventListener('close', () => this.displayEnded(screen, view, control));
      } catch (e) {
        this.ui.onProblem('Display ' + screen.ScrId + ': no video connection (' + e.message + ')');
      }
    }

    // The video socket of one display of several closed while the control
    // connection stays: the server ended that display's video alone. Unless
    // it said that it will not take it back, the display is set up again
    // after a wait that grows while it fails.
    displayEnded(screen, view, control) {
      const id = screen.ScrId;
      if (this.views.get(id) !== view || this.socket !== control || this.screenCount < 2) return;
      this.views.delete(id);
      view.close();
      const reason = view.endReason;
      if (reason && !reason.reconnect) return;
      const delay = this.displayRetryMs.get(id) || reconnectFirstMs;
      this.displayRetryMs.set(id, Math.min(reconnectMaxMs, delay * 2));
      this.ui.onDisplayReconnecting(id, reason ? reason.text : '', delay);
      setTimeout(() => {
        if (this.socket === control && !this.views.has(id)) this.openDisplay(screen);
      }, delay);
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

    // A hidden page needs no video, and asks for none until it is shown.
    followVisibility() {
      const hidden = document.visibilityState === 'hidden';
      for (const [id, view] of this.views) {
        view.setHidden(hidden);
        this.send({ type: hidden ? msg.stopVideo : msg.startVideo, session: id });
      }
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
      player.heldByHost = this.soundHeld;
      player.online = Number(params.SvrPAudioOn) === 1;
      this.audio = player;
      // The mute control shows as soon as the server offers sound.
      this.ui.onAudioState('connecting');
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
      // Said to guests only; a host's own sound is never paused.
      if ((status === audioStatus.pausedByHost || status === audioStatus.resumedByHost) && !this.isHost) {
        this.soundHeld = status === audioStatus.pausedByHost;
        if (this.audio) this.audio.setHeldByHost(this.soundHeld);
      }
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

  // The rectangle of the element's box that the picture is drawn in: the
  // canvas keeps the picture's shape (object-fit: contain), so a box of
  // another shape has bars at two sides.
  function drawnRect(canvas) {
    const box = canvas.getBoundingClientRect();
    if (!(box.width > 0 && box.height > 0 && canvas.width > 0 && canvas.height > 0)) {
      return { left: box.left, top: box.top, scale: 0 };
    }
    const scale = Math.min(box.width / canvas.width, box.height / canvas.height);
    return {
      left: box.left + (box.width - canvas.width * scale) / 2,
      top: box.top + (box.height - canvas.height * scale) / 2,
      scale,
    };
  }

  // A page point in the picture's own pixels, kept inside the picture.
  function picturePoint(canvas, clientX, clientY) {
    const rect = drawnRect(canvas);
    if (!rect.scale) return { X: 0, Y: 0 };
    const clamp = (value, size) => Math.max(0, Math.min(size - 1, value));
    return {
      X: clamp((clientX - rect.left) / rect.scale, canvas.width),
      Y: clamp((clientY - rect.top) / rect.scale, canvas.height),
    };
  }

  // Pointer events of a display's canvas as mouse messages (1): positions in
  // the picture the server sends (the canvas's own pixels, wherever the page
  // draws it), buttons 0 left, 1 middle, 2 right, wheel deltas in pixels as
  // text. Touch: a tap clicks, one finger drags with the left button, two
  // fingers scroll.
  function sendPointer(view, send, onGesture) {
    const canvas = view.canvas;
    const post = (kind, point, button, deltaY) => {
      send({ type: msg.mouse, session: view.display, Evt: kind, Btn: button, ...point, DY: String(deltaY) });
    };
    const at = (event) => picturePoint(canvas, event.clientX, event.clientY);
    const mouseButton = (event) => Math.max(0, Math.min(2, event.button));
    // Buttons the server holds down for this canvas, by pointer id.
    const pressed = new Map();
    const release = (event) => {
      const button = pressed.get(event.pointerId);
      if (button === undefined) return;
      pressed.delete(event.pointerId);
      post('mouseup', at(event), button, 0);
    };

    // The server scrolls by a third of each wheel delta, in whole pixels, so
    // a delta is sent in whole multiples of 3; the rest waits for the next
    // wheel or touch step (a touchpad's small steps would otherwise be lost).
    let wheelRest = 0;
    const wheel = (point, deltaY) => {
      wheelRest += deltaY;
      const whole = Math.trunc(wheelRest / 3) * 3;
      if (whole === 0) return;
      wheelRest -= whole;
      post('wheel', point, 0, whole);
    };

    const touches = new Map();
    // A finger that moves less than this (page pixels) still taps.
    const tapSlop = 8;
    let scrollY = null;
    const centreY = () => {
      let sum = 0;
      for (const t of touches.values()) sum += t.y;
      return sum / touches.size;
    };

    canvas.addEventListener('pointerdown', (event) => {
      if (onGesture) onGesture();
      event.preventDefault();
      canvas.setPointerCapture(event.pointerId);
      if (event.pointerType === 'touch') {
        touches.set(event.pointerId, { x: event.clientX, y: event.clientY, startX: event.clientX, startY: event.clientY,
          point: at(event) });
        if (touches.size === 2) {
          // A second finger: the first one's press, if sent, ends; the pair scrolls.
          for (const id of touches.keys()) release({ pointerId: id, clientX: touches.get(id).x, clientY: touches.get(id).y });
          scrollY = centreY();
        }
        // The press waits until the finger lifts (a tap) or moves (a drag).
        return;
      }
      const button = mouseButton(event);
      pressed.set(event.pointerId, button);
      post('mousedown', at(event), button, 0);
    });

    canvas.addEventListener('pointermove', (event) => {
      if (event.pointerType !== 'touch') {
        post('mousemove', at(event), 0, 0);
        return;
      }
      const touch = touches.get(event.pointerId);
      if (!touch) return;
      event.preventDefault();
      touch.x = event.clientX;
      touch.y = event.clientY;
      if (scrollY !== null) {
        // Scrolling lasts until the last finger lifts.
        const y = centreY();
        // Fingers moving up show what is below, as a wheel turned down does.
        wheel(touch.point, scrollY - y);
        scrollY = y;
        return;
      }
      if (!pressed.has(event.pointerId)) {
        if (Math.hypot(touch.x - touch.startX, touch.y - touch.startY) < tapSlop) return;
        post('mousemove', touch.point, 0, 0);
        post('mousedown', touch.point, 0, 0);
        pressed.set(event.pointerId, 0);
      }
      post('mousemove', at(event), 0, 0);
    });

    const end = (event, cancelled) => {
      const touch = touches.get(event.pointerId);
      if (touch) {
        touches.delete(event.pointerId);
        if (scrollY !== null) {
          scrollY = touches.size === 0 ? null : centreY();
          return;
        }
        if (!pressed.has(event.pointerId) && !cancelled) {
          post('mousemove', touch.point, 0, 0);
          post('mousedown', touch.point, 0, 0);
          post('mouseup', touch.point, 0, 0);
          return;
        }
      }
      // A cancelled pointer (the browser took the gesture) lets go too, or
      // the server would keep the button down.
      release(event);
    };
    canvas.addEventListener('pointerup', (event) => {
      event.preventDefault();
      if (event.pointerType === 'touch') {
        end(event, false);
        return;
      }
      pressed.delete(event.pointerId);
      post('mouseup', at(event), mouseButton(event), 0);
    });
    canvas.addEventListener('pointercancel', (event) => end(event, true));
    canvas.addEventListener('lostpointercapture', (event) => {
      if (pressed.has(event.pointerId) && !touches.has(event.pointerId)) release(event);
    });
    canvas.addEventListener('wheel', (event) => {
      // Lines and pages in pixels, as a common notch (100 pixels).
      const scale = event.deltaMode === 1 ? 33 : event.deltaMode === 2 ? canvas.height : 1;
      wheel(at(event), event.deltaY * scale);
      event.preventDefault();
    }, { passive: false });
    canvas.addEventListener('contextmenu', (event) => event.preventDefault());
  }

  return { DeskConnection, clientInfo, streamSpecFor, sendPointer, picturePoint };
})();
