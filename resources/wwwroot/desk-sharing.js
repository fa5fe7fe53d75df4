// Sharing the desktop: who is on it (the server's client list), and on a
// host's page the host's console: invitations, guests waiting to be let in,
// keyboard and mouse handed over or withdrawn, the guests paused, resumed or
// disconnected. A guest's page shows the list and what a host did to it, and
// no controls. The page offers only what this client may do; the server
// checks every request again and says why it refuses one (140).
'use strict';

const kivSharing = (() => {
  const msg = {
    createInvite: 41,
    removeInvite: 42,
    removeAllInvites: 43,
    confirmInvite: 44,
    kbm: 51,
    disconnect: 52,
    disconnectGuests: 53,
    pauseGuests: 61,
    startGuests: 63,
    clientId: 100,
    serverParam: 101,
    serverInfo: 103,
    disconnect109: 109,
    muError: 140,
    inviteKey: 141,
    confirmRequest: 144,
    clientStatus: 154,
    videoPause: 161,
    guestsPauseState: 165,
    guestSignIn: 170,
    audioStatus: 190,
  };
  // Server feature bit: this client may invite guests.
  const featureGuests = 0x1000;
  // Audio states (190) of a guest's sound paused and resumed by a host.
  const audioPausedByHost = 6;
  const audioResumedByHost = 7;
  // A waiting guest's sign-in page asks again every 2 s, and every attempt
  // brings each host a confirmation request (144): nothing else says that
  // the guest stopped waiting, so a prompt not asked again for this long goes.
  const promptStaleMs = 8000;
  // Disconnect codes (109) of a server process that ends: shutting down,
  // restarting, reset by the administration page's restart, failing. A new
  // process knows none of the old one's invitations.
  const serverEndCodes = new Set([110, 111, 112, 113, 115, 117]);

  // The server's words on a multi-user request it refused (140) come after
  // the recipient's client ID and a blank.
  function errorText(text, clientId) {
    const said = String(text ?? '');
    const prefix = String(clientId) + ' ';
    return clientId !== null && said.startsWith(prefix) ? said.slice(prefix.length) : said;
  }

  // The client list (154) as the panel shows it: one row per client, in the
  // server's order, with what this page may do to each. Only a host's page
  // has actions: giving keyboard and mouse to another client whose video
  // runs (the server refuses a paused one without a word), withdrawing them
  // from the client that holds them (letting them go, on its own row), and
  // disconnecting a guest.
  function participantRows(list, { clientId, isHost }) {
    if (!Array.isArray(list)) return [];
    return list.filter((client) => client && typeof client === 'object').map((client) => {
      const id = String(client.CSID ?? '');
      const self = clientId !== null && id === String(clientId);
      const row = {
        id,
        name: String(client.CSName ?? ''),
        address: String(client.CSIP ?? ''),
        host: Number(client.CSHost) === 1,
        kbm: Number(client.CSCtrl) === 1,
        videoPaused: Number(client.CSHasVd) === 0,
        self,
        actions: [],
      };
      if (!isHost) return row;
      if (row.kbm) {
        row.actions.push(self
          ? { kind: 'letGo', label: 'Let keyboard and mouse go', message: { type: msg.kbm, MUCtlCID: id, MUCtlVal: 0 } }
          : { kind: 'withdraw', label: 'Withdraw keyboard and mouse', message: { type: msg.kbm, MUCtlCID: id, MUCtlVal: 0 } });
      } else if (!self && !row.videoPaused) {
        row.actions.push({ kind: 'give', label: 'Give keyboard and mouse', message: { type: msg.kbm, MUCtlCID: id, MUCtlVal: 1 } });
      }
      if (!row.host && !self) {
        row.actions.push({ kind: 'disconnect', label: 'Disconnect', message: { type: msg.disconnect, DiscId: id } });
      }
      return row;
    });
  }

  // Guests waiting for a host's answer, one per guest name and invitation
  // however often the server asks again. now() gives the time in ms.
  class GuestPrompts {
    constructor(now) {
      this.now = now;
      this.waiting = new Map();
    }

    // A confirmation request (144): the guest's prompt when it is new here, else null.
    asked(name, inviteKey) {
      const key = name + '\n' + inviteKey;
      const known = this.waiting.get(key);
      if (known) {
        known.lastAt = this.now();
        return null;
      }
      const prompt = { key, name, inviteKey, lastAt: this.now() };
      this.waiting.set(key, prompt);
      return prompt;
    }

    // A host answered the guest (170, which names the guest only): its
    // prompts go; the ones taken out.
    answered(name) {
      return this.take((prompt) => prompt.name === name);
    }

    // The prompts of guests that stopped asking.
    expire() {
      const now = this.now();
      return this.take((prompt) => now - prompt.lastAt >= promptStaleMs);
    }

    clear() {
      return this.take(() => true);
    }

    take(test) {
      const gone = [...this.waiting.values()].filter(test);
      for (const prompt of gone) this.waiting.delete(prompt.key);
      return gone;
    }

    list() {
      return [...this.waiting.values()];
    }
  }

  // What the server has said to this page about sharing, and the requests
  // the page's controls send. take() returns what the page should say at
  // once: { kind: 'error' | 'hostAudio' | 'prompt' | 'promptGone', ... }.
  class SharingState {
    constructor(now = () => Date.now()) {
      this.clientId = null;
      this.isHost = false;
      this.guestsOffered = false;
      this.list = [];
      // The hosts' pause of the guests: as told (165) on this connection,
      // else as the client ID message and the guests' video say.
      this.pauseTold = null;
      this.pausedAtStart = false;
      // On a guest's page: its own picture and sound paused by a host.
      this.pictureHeld = false;
      this.soundHeld = false;
      // The invitation keys this page created, oldest first: { key, guests
      // (how many it admits, null when not known), admitted (the names of
      // guests a host let in with it) }. They outlive a lost connection (the
      // server keeps them), not the server process that made them.
      this.keys = [];
      // How many guests each invitation asked for and not answered yet
      // admits, in the order asked: the server answers each with its key.
      this.askedCounts = [];
      // The web session the keys belong to (its CSRF token): a session made
      // anew means a new server process.
      this.session = null;
      // How many keys the last server process's end took, until the page
      // makes a new one: the panel says so for as long.
      this.endedKeys = 0;
      this.prompts = new GuestPrompts(now);
    }

    ownKey(key) {
      return this.keys.find((entry) => entry.key === key) || null;
    }

    // Whether an invitation of this page admits nobody more: every guest it
    // was made for was let in, as far as this page saw.
    static usedUp(entry) {
      return entry.guests !== null && entry.admitted.length >= entry.guests;
    }

    // The server process behind the page's keys is gone: they are forgotten.
    forgetKeys() {
      if (this.keys.length) this.endedKeys = this.keys.length;
      this.keys = [];
      this.askedCounts = [];
    }

    // The page's web session, as each connection starts: another one than
    // the keys were made under means the server restarted meanwhile.
    followSession(session) {
      if (this.session !== null && session !== this.session) this.forgetKeys();
      this.session = session;
    }

    rows() {
      return participantRows(this.list, { clientId: this.clientId, isHost: this.isHost });
    }

    // Whether the guests' picture and sound are paused, as this page knows it.
    guestsPaused() {
      if (this.pauseTold !== null) return this.pauseTold;
      return this.pausedAtStart || this.rows().some((row) => !row.host && row.videoPaused);
    }

    take(message) {
      const said = [];
      switch (message.type) {
        case msg.clientId:
          this.clientId = message.ClntID ?? null;
          this.isHost = Number(message.ClntIsHost) === 1;
          this.pauseTold = null;
          this.pausedAtStart = Number(message.Paused) === 1;
          if (!this.isHost) {
            this.pictureHeld = Number(message.Paused) === 1;
            this.soundHeld = Number(message.AudioPaused) === 1;
          }
          break;
        case msg.serverParam:
        case msg.serverInfo:
          this.guestsOffered = (Number(message.SvrPFeatures) & featureGuests) !== 0;
          break;
        case msg.clientStatus:
          this.list = Array.isArray(message.CStatsList) ? message.CStatsList : [];
          break;
        case msg.muError:
          said.push({ kind: 'error', text: errorText(message.MuErrText, this.clientId) });
          break;
        case msg.inviteKey: {
          const guests = this.askedCounts.length ? this.askedCounts.shift() : null;
          if (typeof message.InvSvrUUID === 'string' && message.InvSvrUUID && !this.ownKey(message.InvSvrUUID)) {
            this.keys.push({ key: message.InvSvrUUID, guests, admitted: [] });
            this.endedKeys = 0;
          }
          break;
        }
        case msg.confirmRequest: {
          const name = String(message.InvSvrName ?? '');
          const inviteKey = String(message.InvSvrUUIDConf ?? '');
          const prompt = this.isHost && name ? this.prompts.asked(name, inviteKey) : null;
          if (prompt) said.push({ kind: 'prompt', prompt });
          break;
        }
        case msg.guestSignIn: {
          // The answer names the guest; the prompt its request made names
          // the invitation: a guest let in has used one of its places.
          const accepted = Number(message.CAccpt) === 1;
          for (const prompt of this.prompts.answered(String(message.CName ?? ''))) {
            said.push({ kind: 'promptGone', prompt });
            const entry = accepted ? this.ownKey(prompt.inviteKey) : null;
            if (entry && !entry.admitted.includes(prompt.name)) entry.admitted.push(prompt.name);
          }
          break;
        }
        case msg.disconnect109:
          if (serverEndCodes.has(Number(message.ErrCode))) this.forgetKeys();
          break;
        case msg.guestsPauseState:
          this.pauseTold = Number(message.Paused) === 1;
          break;
        case msg.videoPause:
          if (!this.isHost) this.pictureHeld = Number(message.Paused) === 1;
          break;
        case msg.audioStatus: {
          const status = Number(message.SvrAudioStatus);
          if (status !== audioPausedByHost && status !== audioResumedByHost) break;
          this.soundHeld = status === audioPausedByHost;
          said.push({ kind: 'hostAudio', paused: this.soundHeld,
            text: message.SrvAudioMsg || (this.soundHeld ? 'Audio paused by host' : 'Audio resumed by host') });
          break;
        }
        default:
          break;
      }
      return said;
    }

    // The connection ended: what the server said of it no longer holds;
    // waiting guests ask again on the next one.
    ended() {
      this.list = [];
      this.pauseTold = null;
      // An invitation asked for and not answered on the lost connection is not made.
      this.askedCounts = [];
      return this.prompts.clear().map((prompt) => ({ kind: 'promptGone', prompt }));
    }

    expirePrompts() {
      return this.prompts.expire().map((prompt) => ({ kind: 'promptGone', prompt }));
    }

    // The requests of the host's controls; null where this page may not.
    invite(count) {
      const number = Math.floor(Number(count));
      if (!this.isHost || !this.guestsOffered || !(number >= 1)) return null;
      this.askedCounts.push(number);
      return { type: msg.createInvite, InvCltNum: number };
    }

    cancelInvite(key) {
      if (!this.isHost) return null;
      this.keys = this.keys.filter((entry) => entry.key !== key);
      return { type: msg.removeInvite, InvCltRemoveUUID: key };
    }

    // Cancels every host's invitations, not only this page's.
    cancelAllInvites() {
      if (!this.isHost) return null;
      this.keys = [];
      this.endedKeys = 0;
      return { type: msg.removeAllInvites };
    }

    answer(prompt, accept) {
      if (!this.isHost) return null;
      return { type: msg.confirmInvite, InvCltUUID: prompt.inviteKey, InvCltName: prompt.name, InvCltVal: accept ? 1 : 0 };
    }

    disconnectGuests() {
      return this.isHost ? { type: msg.disconnectGuests } : null;
    }

    pauseGuests(pause) {
      if (!this.isHost) return null;
      return { type: pause ? msg.pauseGuests : msg.startGuests };
    }
  }

  // The panel and its bar control. elements: { toggle, panel, list,
  // hostControls, guestsState, pauseButton, disconnectAll, invitations,
  // inviteForm, inviteCount, guestAddress, keys, cancelAll, pausedMark,
  // displays }. hooks: { send(message), notice(key, text, className, ms)
  // returning the notice's element, removeNotice(key) }. The two requests
  // that reach beyond this page's own doing ask the user first.
  class SharingPanel {
    constructor(elements, hooks) {
      this.el = elements;
      this.hooks = hooks;
      this.state = new SharingState();
      this.shownRows = '';
      this.shownKeys = '';
      // Said in the panel rather than as a notice: a reconnection clears the
      // notices, and this holds until the page makes a new invitation.
      this.keysEnded = document.createElement('p');
      this.keysEnded.className = 'keys-ended';
      this.keysEnded.hidden = true;
      elements.keys.before(this.keysEnded);
      elements.toggle.addEventListener('click', () => {
        const open = elements.panel.hidden;
        elements.panel.hidden = !open;
        elements.toggle.setAttribute('aria-expanded', String(open));
      });
      elements.inviteForm.addEventListener('submit', (event) => {
        event.preventDefault();
        this.send(this.state.invite(elements.inviteCount.value));
      });
      elements.cancelAll.addEventListener('click', () => {
        if (!window.confirm('Cancel every invitation of this server, other hosts\' too? Guests who have not ' +
          'signed in yet can no longer join with them; guests already in stay.')) return;
        this.send(this.state.cancelAllInvites());
        this.render();
      });
      elements.pauseButton.addEventListener('click', () => this.send(this.state.pauseGuests(!this.state.guestsPaused())));
      elements.disconnectAll.addEventListener('click', () => {
        if (!window.confirm('Disconnect every guest? They are signed out and need a new invitation to join again.')) return;
        this.send(this.state.disconnectGuests());
      });
      elements.guestAddress.textContent = window.location.origin + kivUtils.pathPrefix + '/guest-signin.html';
      setInterval(() => this.say(this.state.expirePrompts()), 1000);
    }

    send(message) {
      if (message) this.hooks.send(message);
    }

    // A multi-user message from the server, or null when the connection ended.
    take(message) {
      // Each connection starts with the client ID message; the page's
      // session is the one its last sign-in or renewal gave it.
      if (message && message.type === msg.clientId) this.state.followSession(document.body.dataset.csrfToken);
      this.say(message ? this.state.take(message) : this.state.ended());
      this.render();
    }

    // Whether this page is a guest's, as the server said on a connection.
    isGuestPage() {
      return this.state.clientId !== null && !this.state.isHost;
    }

    say(events) {
      for (const event of events) {
        if (event.kind === 'error') {
          this.hooks.notice('sharing-error', event.text, 'error', 10000);
        } else if (event.kind === 'hostAudio') {
          this.hooks.notice('host-audio', event.text, event.paused ? 'warning' : '', event.paused ? 0 : 6000);
        } else if (event.kind === 'prompt') {
          this.showPrompt(event.prompt);
        } else if (event.kind === 'promptGone') {
          this.hooks.removeNotice(promptNotice(event.prompt));
        }
      }
    }

    // A guest waiting to join: its name and whose invitation it used, with
    // Accept and Reject; answered once, the prompt waits for the server's word.
    showPrompt(prompt) {
      const own = this.state.ownKey(prompt.inviteKey) ? 'an invitation of this page' : 'an invitation';
      const item = this.hooks.notice(promptNotice(prompt), 'Guest ' + prompt.name + ' asks to join through ' + own + '. ',
        'offer guest-waiting', 0);
      item.dataset.guest = prompt.name;
      const buttons = [['Accept', true], ['Reject', false]].map(([label, accept]) => {
        const button = document.createElement('button');
        button.type = 'button';
        button.textContent = label;
        button.className = accept ? 'accept-guest' : 'reject-guest';
        button.addEventListener('click', () => {
          for (const b of buttons) b.disabled = true;
          this.send(this.state.answer(prompt, accept));
        });
        return button;
      });
      item.append(buttons[0], ' ', buttons[1]);
    }

    render() {
      const state = this.state;
      const rows = state.rows();
      this.el.toggle.textContent = 'Participants (' + rows.length + ')';
      const signature = JSON.stringify(rows);
      if (signature !== this.shownRows) {
        this.shownRows = signature;
        this.el.list.replaceChildren(...rows.map((row) => this.rowItem(row)));
      }
      const hostControls = state.isHost && state.clientId !== null;
      this.el.hostControls.hidden = !hostControls;
      const paused = state.guestsPaused();
      this.el.guestsState.textContent = 'Guests\' picture and sound: ' + (paused ? 'paused' : 'running');
      this.el.pauseButton.textContent = paused ? 'Resume guests' : 'Pause guests';
      this.el.pauseButton.dataset.paused = paused ? '1' : '0';
      this.el.invitations.hidden = !hostControls || !(state.guestsOffered || state.keys.length > 0 || state.endedKeys > 0);
      this.keysEnded.hidden = state.endedKeys === 0;
      this.keysEnded.textContent = endedKeysText(state.endedKeys);
      this.el.inviteForm.hidden = !state.guestsOffered;
      const keys = JSON.stringify(state.keys);
      if (keys !== this.shownKeys) {
        this.shownKeys = keys;
        this.el.keys.replaceChildren(...state.keys.map((entry) => this.keyItem(entry)));
      }
      this.el.cancelAll.hidden = !hostControls;
      // A guest's own picture and sound, held by a host.
      const held = [state.pictureHeld && 'picture', state.soundHeld && 'sound'].filter(Boolean);
      const mark = this.el.pausedMark;
      mark.hidden = state.isHost || held.length === 0;
      mark.textContent = held.length ? held.join(' and ').replace(/^./, (c) => c.toUpperCase()) + ' paused by a host' : '';
      this.el.displays.classList.toggle('held', !state.isHost && state.pictureHeld);
    }

    rowItem(row) {
      const item = document.createElement('li');
      item.dataset.clientId = row.id;
      item.classList.toggle('self', row.self);
      const name = document.createElement('strong');
      name.className = 'name';
      name.textContent = row.name;
      // Where a client is, in words that tell apart the clients of one
      // user name (this page's own sign-ins and pages among them); its
      // client id in the tooltip.
      const facts = [row.host ? 'host' : 'guest'];
      const place = row.self ? null : this.placeOf(row);
      if (place) facts.push(place);
      else if (row.address) facts.push(row.address);
      if (row.kbm) facts.push('keyboard and mouse');
      if (row.videoPaused) facts.push('video paused');
      if (row.self) facts.push('this page');
      const about = document.createElement('span');
      about.className = 'facts';
      about.textContent = ' (' + facts.join(', ') + ')';
      item.append(name, about);
      item.title = row.name + ' (' + facts.join(', ') + ', client ' + row.id + ')';
      for (const action of row.actions) {
        const button = document.createElement('button');
        button.type = 'button';
        button.className = action.kind;
        button.textContent = action.label;
        button.addEventListener('click', () => this.send(action.message));
        item.append(' ', button);
      }
      return item;
    }

    placeOf(row) {
      const clients = this.state.list.filter((client) => client && typeof client === 'object').map(kivKbmNotice.entryOf);
      const own = clients.find((client) => client.id === String(this.state.clientId));
      const self = own ? { id: own.id, name: own.name } : null;
      const client = clients.find((c) => c.id === row.id);
      return client ? kivKbmNotice.placeOf(client, self, clients) : null;
    }

    // One of this page's invitations: the key the guest types, never put
    // into an address, who joined with it, and cancel. A key every guest of
    // which is in is marked used and has nothing left to copy.
    keyItem(entry) {
      const key = entry.key;
      const item = document.createElement('li');
      const used = SharingState.usedUp(entry);
      item.classList.toggle('used', used);
      const code = document.createElement('code');
      code.className = 'invite-key';
      code.textContent = key;
      const mark = document.createElement('span');
      mark.className = 'key-use';
      mark.textContent = keyUse(entry);
      const copy = document.createElement('button');
      copy.type = 'button';
      copy.textContent = 'Copy';
      copy.addEventListener('click', () => {
        navigator.clipboard.writeText(key).catch(() => {
          this.hooks.notice('sharing-error', 'This browser does not let the page use its clipboard: select the key instead.',
            'warning', 6000);
        });
      });
      const cancel = document.createElement('button');
      cancel.type = 'button';
      cancel.className = 'cancel-invite';
      cancel.textContent = 'Cancel';
      cancel.addEventListener('click', () => {
        this.send(this.state.cancelInvite(key));
        this.render();
      });
      copy.hidden = used;
      item.append(code, ' ', mark, ' ', copy, ' ', cancel);
      return item;
    }
  }

  // What the panel says of the keys a server's end took.
  function endedKeysText(count) {
    if (count === 0) return '';
    return 'The server restarted, which ended ' + (count === 1 ? 'the invitation' : 'the ' + count + ' invitations') +
      ' this page had made: ' + (count === 1 ? 'its key no longer lets' : 'their keys no longer let') + ' anyone in.';
  }

  // What a key's row says of its use: who joined with it, and whether
  // anyone more may.
  function keyUse(entry) {
    if (!entry.admitted.length) return '';
    const who = entry.admitted.join(', ');
    if (SharingState.usedUp(entry)) return '(used: ' + who + ' joined with it)';
    if (entry.guests === null) return '(' + who + ' joined with it)';
    const left = entry.guests - entry.admitted.length;
    return '(' + who + ' joined with it; ' + left + ' more may)';
  }

  function promptNotice(prompt) {
    return 'guest waiting ' + prompt.name + '\n' + prompt.inviteKey;
  }

  return { SharingPanel, SharingState, GuestPrompts, participantRows, errorText, keyUse, endedKeysText, promptStaleMs };
})();
