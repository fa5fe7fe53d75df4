// The main page: the remote desktop's displays, the connection's state, the
// sound's mute control and level, the server's warnings and errors, and a
// list of the control messages.
'use strict';

(() => {
  const csrfToken = document.body.dataset.csrfToken;
  const state = document.getElementById('connection-state');
  const messages = document.getElementById('messages');
  const notices = document.getElementById('notices');
  const maxMessages = 50;
  const shown = new Map();

  function addMessage(text) {
    const item = document.createElement('li');
    item.textContent = text;
    messages.prepend(item);
    while (messages.children.length > maxMessages) {
      messages.lastElementChild.remove();
    }
  }

  function removeNotice(key) {
    const item = shown.get(key);
    if (item) item.remove();
    shown.delete(key);
  }

  // A notice in plain words; one per key, replaced when it comes again. Its
  // element, for what goes after the text.
  function showNotice(key, text, className, displayMs) {
    removeNotice(key);
    const item = document.createElement('li');
    item.textContent = text;
    if (className) item.className = className;
    notices.append(item);
    shown.set(key, item);
    if (displayMs > 0) {
      setTimeout(() => { if (shown.get(key) === item) removeNotice(key); }, displayMs);
    }
    return item;
  }

  const displays = document.getElementById('displays');
  const viewOnly = document.getElementById('view-only');
  const takeControl = document.getElementById('take-control');
  const sessionState = document.getElementById('session-state');
  const signOut = document.getElementById('signout');
  const adminLink = document.getElementById('admin-link');
  const featureAdvancedSettings = 0x400;
  // Keys typed on the page go to the desktop unless a text field has them:
  // the displays take the focus back from a control once it has been used,
  // and whenever the pointer goes down on a display.
  const focusDesktop = () => displays.focus({ preventScroll: true });
  const bar = document.querySelector('header.bar');
  bar.addEventListener('click', (event) => {
    if (event.target.closest('button')) focusDesktop();
  });
  bar.addEventListener('change', (event) => {
    if (event.target.tagName === 'SELECT') focusDesktop();
  });

  // The participants panel lies over the picture between the notices and
  // the control messages' line, wherever those edges are now.
  const log = document.querySelector('details.log');
  const placePanel = () => {
    document.body.style.setProperty('--under-notices', notices.getBoundingClientRect().bottom + 'px');
    document.body.style.setProperty('--above-log', (window.innerHeight - log.getBoundingClientRect().top) + 'px');
  };
  const edges = new ResizeObserver(placePanel);
  for (const element of [bar, notices, log]) edges.observe(element);
  window.addEventListener('resize', placePanel);

  const byId = (id) => document.getElementById(id);
  // Its controls send only once the page is up, desk made.
  const sharing = new kivSharing.SharingPanel({
    toggle: byId('sharing-toggle'), panel: byId('sharing'), list: byId('participants'), hostControls: byId('guest-controls'),
    guestsState: byId('guests-state'), pauseButton: byId('guests-pause'), disconnectAll: byId('guests-disconnect'),
    invitations: byId('invitations'), inviteForm: byId('invite-form'), inviteCount: byId('invite-count'),
    guestAddress: byId('guest-address'), keys: byId('invite-keys'), cancelAll: byId('cancel-all-invites'),
    pausedMark: byId('paused-by-host'), displays,
  }, { send: (message) => desk.send(message), notice: showNotice, removeNotice });

  const desk = new kivDesk.DeskConnection(csrfToken, {
    host: displays,
    onState: (text, silentMs) => {
      state.textContent = text;
      // Signed out (or ended for good otherwise), the bar keeps only the
      // state and offers to sign in again: its other controls would do nothing.
      if (text === 'signed out' && !sessionState.hidden) {
        sessionState.hidden = true;
        bar.classList.add('ended');
        signOut.textContent = 'Sign in again';
        signOut.href = signInAgain();
        if (sharing.isGuestPage()) showGuestWayBack();
      }
      if (text === 'stalled') {
        showNotice('stalled', 'No word from the server for ' + Math.floor(silentMs / 1000) +
          ' s: the connection is stalled, the picture may be old.', 'reconnect', 0);
      } else {
        removeNotice('stalled');
      }
    },
    onMessage: addMessage,
    onWarning: (key, text, set, displayMs) => {
      if (set) showNotice('warning ' + key, text, 'warning', displayMs);
      else removeNotice('warning ' + key);
    },
    onError: (text) => showNotice('error', text, 'error', 0),
    onProblem: (text) => showNotice('problem ' + text, text, 'error', 10000),
    onControl: ({ kbm, localWarning, canTake }) => {
      viewOnly.hidden = kbm;
      takeControl.hidden = !canTake;
      showHands((now) => hands.control(kbm, localWarning, now));
    },
    onHands: (note) => showHands((now) => hands.hands(note, now)),
    onHandsMoved: (change) => showHands((now) => hands.moved(change, now)),
    onClientList: (list, clientId) => showHands((now) => hands.listed(list, clientId, now)),
    onDesktopPointer: focusDesktop,
    onReconnecting: (why, delayMs, attempt) => {
      const when = (delayMs / 1000).toFixed(1);
      showNotice('reconnect', (why ? why + ' ' : '') + 'Connection lost; reconnecting in ' + when + ' s (attempt ' +
        attempt + ').', 'reconnect', 0);
    },
    onReconnectAttempt: (why, attempt) => {
      showNotice('reconnect', (why ? why + ' ' : '') + 'Connection lost; reconnecting\u2026 (attempt ' + attempt + ')',
        'reconnect', 0);
    },
    onDisplayReconnecting: (display, why, delayMs) => {
      const when = (delayMs / 1000).toFixed(1);
      showNotice('display ' + display, (why ? why + ' ' : '') + 'Display ' + display + ': video ended; setting it up again in ' +
        when + ' s.', 'reconnect', delayMs + 2000);
    },
    // What was said about the old connection no longer holds.
    onReconnected: () => {
      for (const key of [...shown.keys()]) removeNotice(key);
      showHands(() => hands.reconnected());
    },
    // Offered only while this page holds keyboard and mouse: the server
    // takes the clipboard from no other client.
    onClipboardFeatures: ({ copy, paste }) => {
      copyButton.hidden = !copy;
      pasteButton.hidden = !paste;
    },
    onUploadFeature: ({ offered, limit }) => {
      uploadButton.hidden = !offered;
      uploadButton.title = uploadTitle(limit);
    },
    // The browser lets a page write its clipboard only around a gesture;
    // without one, a click on the notice does it.
    onCopied: (text) => {
      navigator.clipboard.writeText(text).then(() => {
        showNotice('clipboard', 'The desktop\'s text is in this browser\'s clipboard.', '', 3000);
      }).catch(() => {
        showNotice('clipboard', 'The desktop\'s text is ready: ', 'warning', 0);
        const button = document.createElement('button');
        button.type = 'button';
        button.textContent = 'click to copy it';
        button.addEventListener('click', () => {
          navigator.clipboard.writeText(text).then(() => removeNotice('clipboard'),
            () => showNotice('clipboard', 'This browser does not let the page use its clipboard.', 'error', 6000));
        });
        shown.get('clipboard').append(button);
      });
    },
    onDownloadOffer: (offer) => offerDownload(offer),
    onSharing: (message) => sharing.take(message),
    // The administration page opens beside this one where this sign-in may
    // use it; it reads what it shows from the settings it loads.
    onFeatures: (features) => {
      adminLink.hidden = (features & featureAdvancedSettings) === 0;
    },
    onPasted: () => showNotice('clipboard', 'The desktop has the pasted text.', '', 2000),
    onSignedOut: () => {
      if (sharing.isGuestPage()) {
        // The way back is said once the page is signed out.
        removeNotice('reconnect');
        return;
      }
      showNotice('reconnect', 'The session has ended; ', 'error', 0);
      const link = document.createElement('a');
      link.href = signInAgain();
      link.textContent = 'sign in again';
      shown.get('reconnect').append(link);
    },
    onAudioState: (text) => {
      audio.hidden = false;
      audioState.textContent = text;
      // The bar may cut a long state short.
      audioState.title = text;
    },
  });

  takeControl.addEventListener('click', () => desk.takeControl());

  // Where a page whose sign-in ended goes to sign in again: a guest's to the
  // guest sign-in page, where an invitation key lets it in, a user's to the
  // user sign-in page.
  function signInAgain() {
    return kivUtils.pathPrefix + (sharing.isGuestPage() ? '/guest-signin.html' : '/');
  }

  // A guest's visit has ended (a host disconnected it, the server restarted,
  // it signed out elsewhere): what the server said stays, with the way back.
  function showGuestWayBack() {
    const item = showNotice('guest-ended', 'Your visit as a guest has ended. To join again you need an invitation ' +
      'key from a host: ', 'error', 0);
    const link = document.createElement('a');
    link.href = signInAgain();
    link.className = 'guest-signin';
    link.textContent = 'guest sign-in';
    item.append(link);
  }

  // The one notice about keyboard and mouse: drawn again after every word
  // that may change it, and when its time is up.
  const hands = new kivKbmNotice.HandsNotice();
  let handsDrawn = null;
  let handsTimer = null;
  function showHands(change) {
    change(Date.now());
    const notice = hands.shown(Date.now());
    clearTimeout(handsTimer);
    handsTimer = null;
    if (!notice) {
      removeNotice('hands');
      handsDrawn = null;
      return;
    }
    if (notice.endsAt !== null) handsTimer = setTimeout(() => showHands(() => {}), Math.max(0, notice.endsAt - Date.now()));
    const drawn = notice.kind + '\n' + notice.title + '\n' + notice.offer;
    if (drawn === handsDrawn && shown.has('hands')) return;
    handsDrawn = drawn;
    const look = { kept: 'warning', taken: 'warning', away: 'warning', local: 'warning', free: 'offer', yours: '' };
    showNotice('hands', '', 'hands ' + look[notice.kind], 0);
    const item = shown.get('hands');
    const text = document.createElement('span');
    text.className = 'words';
    for (const part of notice.parts) {
      const words = document.createElement('span');
      if (part.detail) words.className = 'detail';
      words.textContent = part.text;
      text.append(words);
    }
    item.title = notice.title;
    item.append(text);
    if (notice.offer === 'take') {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'take-hands';
      button.textContent = 'Take them';
      button.addEventListener('click', () => {
        desk.takeControl();
        focusDesktop();
      });
      item.append(button);
    }
  }

  const copyButton = document.getElementById('copy-from-desktop');
  const pasteButton = document.getElementById('paste-to-desktop');
  copyButton.addEventListener('click', () => desk.requestCopy());
  pasteButton.addEventListener('click', () => {
    navigator.clipboard.readText().then((text) => desk.pasteText(text), () => {
      showNotice('clipboard', 'This browser keeps its clipboard from the page: press Ctrl+V over the desktop instead.',
        'warning', 6000);
    });
  });

  const audio = document.getElementById('audio');
  const audioToggle = document.getElementById('audio-toggle');
  const audioState = document.getElementById('audio-state');
  const audioLevel = document.getElementById('audio-level');
  const levelMs = 100;
  audioToggle.addEventListener('click', () => {
    const muted = audioToggle.getAttribute('aria-pressed') !== 'true';
    audioToggle.setAttribute('aria-pressed', String(muted));
    audioToggle.textContent = muted ? 'Unmute' : 'Mute';
    desk.setAudioMuted(muted);
  });
  // Browsers start sound only after a gesture on the page.
  for (const kind of ['pointerdown', 'keydown']) {
    document.addEventListener(kind, () => desk.wakeAudio(), { capture: true });
  }
  // The level of what plays, and its loudest frequency for a closer look.
  setInterval(() => {
    if (!desk.audio || audio.hidden) return;
    const peak = desk.audio.spectrumPeak();
    audioLevel.value = Number.isFinite(peak.db) ? Math.max(-100, peak.db) : -100;
    audioLevel.dataset.peakHz = peak.hz.toFixed(1);
    audioLevel.dataset.peakDb = Number.isFinite(peak.db) ? peak.db.toFixed(1) : '-Infinity';
    audioLevel.dataset.framesReceived = String(desk.audio.framesReceived);
    audioLevel.dataset.framesPlayed = String(desk.audio.framesPlayed);
    audioLevel.dataset.lateFrames = String(desk.audio.lateFrames);
  }, levelMs);

  document.getElementById('frame-rate').addEventListener('change', (event) => {
    desk.setFrameRate(Number(event.target.value));
  });

  // Files dropped on the page, or chosen with the bar's button, go to the
  // desktop's upload folder, one after the other, each with its progress.
  const uploadButton = document.getElementById('upload-files');
  const uploadChooser = document.getElementById('upload-chooser');
  // The server does not tell the page its folder: the default, and that an
  // administrator may have chosen another.
  function uploadTitle(limit) {
    const mb = (limit / 1048576).toFixed(limit % 1048576 ? 1 : 0);
    const size = limit >= 1048576 ? mb + ' MB' : Math.ceil(limit / 1024) + ' kB';
    const most = limit > 0 ? ', at most ' + size + ' each' : '';
    return 'Send files to the desktop: they are saved in its user\'s Downloads folder (or the folder the ' +
      'administrator chose)' + most + '. Files dropped on the page go there too.';
  }
  uploadButton.addEventListener('click', () => uploadChooser.click());
  uploadChooser.addEventListener('change', () => {
    uploadFiles(uploadChooser.files);
    // The same files chosen again are uploaded again.
    uploadChooser.value = '';
  });
  const uploadQueue = [];
  let uploading = false;
  function uploadNext() {
    const file = uploadQueue.shift();
    if (!file) {
      uploading = false;
      return;
    }
    uploading = true;
    const key = 'upload ' + file.name;
    const form = new FormData();
    form.append('CSRFToken', desk.csrfToken);
    form.append('file', file, file.name);
    const request = new XMLHttpRequest();
    request.open('POST', kivUtils.pathPrefix + '/api/filetransfer/upload');
    request.upload.addEventListener('progress', (event) => {
      const percent = event.lengthComputable && event.total > 0 ? Math.floor((100 * event.loaded) / event.total) : 0;
      showNotice(key, 'Uploading ' + file.name + ': ' + percent + ' %', 'progress', 0);
    });
    request.addEventListener('loadend', () => {
      let reply = null;
      try {
        reply = JSON.parse(request.responseText);
      } catch (e) {
        reply = null;
      }
      if (request.status === 200 && reply && reply.success) {
        showNotice(key, 'Uploaded ' + file.name + '.', '', 6000);
      } else {
        // The server's reply says what went wrong and why (a limit, a folder).
        const said = reply ? [reply.error, reply.message].filter((text) => text).join(': ') : '';
        const why = said || (request.status ? 'HTTP ' + request.status : 'no connection');
        showNotice(key, 'Upload of ' + file.name + ' failed: ' + why, 'error', 10000);
      }
      uploadNext();
    });
    showNotice(key, 'Uploading ' + file.name + ': 0 %', 'progress', 0);
    request.send(form);
  }
  const carriesFiles = (event) => event.dataTransfer && [...event.dataTransfer.types].includes('Files');
  for (const kind of ['dragenter', 'dragover']) {
    document.addEventListener(kind, (event) => {
      if (!carriesFiles(event)) return;
      event.preventDefault();
      event.dataTransfer.dropEffect = 'copy';
    });
  }
  function uploadFiles(files) {
    uploadQueue.push(...files);
    if (!uploading) uploadNext();
  }
  document.addEventListener('drop', (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    uploadFiles(event.dataTransfer.files);
  });

  // A file the desktop offers: a notice with its link; the file comes
  // through the download API (a POST with the offer's key) when asked for.
  function offerDownload({ name, size, key }) {
    const notice = 'download';
    const sizeText = size >= 1048576 ? (size / 1048576).toFixed(1) + ' MB' : Math.ceil(size / 1024) + ' kB';
    showNotice(notice, 'The desktop offers ' + name + ' (' + sizeText + '): ', 'offer', 0);
    const ask = (action) => fetch(kivUtils.pathPrefix + '/api/filetransfer/download', {
      method: 'POST',
      credentials: 'same-origin',
      body: new URLSearchParams({ CSRFToken: desk.csrfToken, filekey: key, filename: name, fileAction: String(action) }),
    });
    const link = document.createElement('a');
    link.href = kivUtils.pathPrefix + '/api/filetransfer/download';
    link.textContent = 'download';
    link.className = 'download';
    link.addEventListener('click', async (event) => {
      event.preventDefault();
      try {
        // The server's default: delete the file afterwards if it is so set.
        const reply = await ask(42);
        if (!reply.ok) {
          // The server says why where it can (a file changed since its offer).
          const why = await reply.json().then((body) => body && body.message, () => null);
          throw new Error(why || 'HTTP ' + reply.status);
        }
        const url = URL.createObjectURL(await reply.blob());
        const save = document.createElement('a');
        save.href = url;
        save.download = name;
        document.body.append(save);
        save.click();
        save.remove();
        setTimeout(() => URL.revokeObjectURL(url), 60000);
        showNotice(notice, 'Downloaded ' + name + '.', '', 6000);
      } catch (e) {
        showNotice(notice, 'Download of ' + name + ' failed: ' + e.message, 'error', 10000);
      }
    });
    const ignore = document.createElement('button');
    ignore.type = 'button';
    ignore.textContent = 'ignore';
    ignore.addEventListener('click', () => {
      ask(2).catch(() => {});
      removeNotice(notice);
    });
    shown.get(notice).append(link, ' ', ignore);
  }

  desk.start().catch((e) => {
    state.textContent = 'failed: ' + e.message;
  });
})();
