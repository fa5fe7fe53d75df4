// The page's one notice about keyboard and mouse: which of taken, given,
// away, back, went, kept, free, yours or local holds now, its words, and
// when it goes. Fed with what the connection learns (the client list, 154;
// keyboard and mouse moving at this page, 156; the client list's word on
// nobody holding them) and with what this page itself asked for (51); the
// page draws what current() returns. No DOM and no timers here: the page
// asks again at endsAt.
'use strict';

const kivKbmNotice = (() => {
  // How long a page shows that keyboard and mouse came to it, or that a
  // local browser only views.
  const shortMs = 6000;

  // A client id is its sign-in's client name, with letters added for the
  // sign-in's later connections (Client_4, Client_4a, Client_4b, ...): the
  // pages of one browser share its sign-in.
  const signInOf = (id) => String(id).replace(/[a-z]+$/, '');

  const kindsAboutOthers = new Set(['taken', 'given', 'away', 'back', 'went', 'kept', 'free']);
  const kindsOfLoss = new Set(['taken', 'given', 'away', 'back']);

  function entryOf(entry) {
    return { id: String(entry.CSID), name: String(entry.CSName ?? ''), address: String(entry.CSIP ?? ''),
      port: Number(entry.CSPort) > 0 ? String(entry.CSPort) : '' };
  }

  // Where a client is, in words a person can use to tell apart the clients
  // of one user name: this page, another page of this browser's sign-in,
  // another sign-in (of this page's user) with its address and port, or,
  // for a name that several clients share, its address and port. Null when
  // the name alone says who it is. self: { id, name } or null; list: the
  // clients as entryOf gives them.
  function placeOf(client, self, list) {
    const from = 'from ' + client.address + (client.port ? ', port ' + client.port : '');
    if (self && client.id === self.id) return 'this page';
    if (self && self.name && client.name === self.name) {
      return signInOf(client.id) === signInOf(self.id) ? 'another page of this browser\'s sign-in' : 'another sign-in ' + from;
    }
    const shared = (list || []).some((other) => other.id !== client.id && other.name === client.name);
    return shared ? from : null;
  }

  class HandsNotice {
    constructor() {
      // This page's own entry of the client list: { id, name }.
      this.self = null;
      // The latest client list, to name clients by it.
      this.entries = [];
      // The client other than this page that holds keyboard and mouse, as
      // the latest list shows it.
      this.holder = null;
      // Whoever held them (this page too) in the latest list that showed a
      // holder: the one a word that they came free speaks of (the list
      // comes before that word, without the holder).
      this.lastHolding = null;
      // The last holder other than this page, for the word that the wait
      // for it ran out (by then this page may hold them).
      this.lastOther = null;
      this.notice = null;
    }

    // The client list (154): who holds keyboard and mouse now. A new holder
    // ends what was said of the one before: free ones went to it, kept ones
    // came back to their sign-in or went elsewhere, lost ones moved on.
    listed(list, ownId, now) {
      const raw = Array.isArray(list) ? list.filter((e) => e && e.CSID !== undefined) : [];
      this.entries = raw.map(entryOf);
      const own = this.entries.find((e) => e.id === String(ownId));
      if (own) this.self = { id: own.id, name: own.name };
      const holding = raw.filter((e) => Number(e.CSCtrl) === 1).map(entryOf);
      const was = this.holder;
      this.holder = holding.find((e) => e.id !== String(ownId)) ?? null;
      if (holding.length > 0) this.lastHolding = holding.find((e) => e.id === String(ownId)) ?? this.holder;
      if (this.holder) this.lastOther = this.holder;
      const next = this.holder;
      const notice = this.current(now);
      if (!next || !notice) return;
      const changed = !was || was.id !== next.id;
      if (kindsOfLoss.has(notice.kind)) {
        // The word of this page's loss may come before the list that names its holder.
        const same = notice.kind === 'given' ? next.id === notice.to : next.name === notice.name;
        if (!notice.holder && same) notice.holder = next;
        else if (notice.holder ? notice.holder.id !== next.id : changed) this.notice = wentTo(next);
      } else if (changed && (notice.kind === 'free' || notice.kind === 'went')) {
        this.notice = wentTo(next);
      } else if (changed && notice.kind === 'kept') {
        const back = notice.holder ? signInOf(notice.holder.id) === signInOf(next.id) : next.name === notice.name;
        this.notice = back ? null : wentTo(next);
      }
    }

    // The list's word on keyboard and mouse that nobody holds: { kind:
    // 'kept', name, until } or { kind: 'free', name, how, canTake, guest,
    // releasedBy ('this page' when this page let them go or withdrew them),
    // from (the client it asked that of) }, null when it says neither (then
    // neither notice holds). The holder it names is the one the lists
    // showed last, this page included; a client this page released is
    // named from its own request.
    hands(note, now) {
      if (note && (note.kind === 'kept' || note.kind === 'free')) {
        let holder = this.lastHolding && this.lastHolding.name === note.name ? this.lastHolding : null;
        if (note.releasedBy === 'this page') {
          const asked = this.self && note.from === this.self.id ? { ...this.self, address: '', port: '' }
            : this.entries.find((e) => e.id === note.from);
          if (asked) holder = asked;
        }
        this.notice = { ...note, holder, endsAt: note.kind === 'kept' ? note.until : null };
      } else if (this.notice && (this.notice.kind === 'kept' || this.notice.kind === 'free')) {
        this.notice = null;
      }
      this.current(now);
    }

    // Keyboard and mouse moved at this page (156): { kind: 'taken', name,
    // away, to (the client this page gave them to), back (they went back to
    // the page that held them before the server restarted) } from it,
    // { kind: 'yours', after, back } to it (after: what was said while
    // nobody held them; back: this page held them before the restart), or
    // null (given while it had them, or nothing to say).
    moved(change, now) {
      if (!change) {
        if (this.notice && kindsAboutOthers.has(this.notice.kind)) this.notice = null;
      } else if (change.kind === 'taken' && change.to !== undefined && change.to !== null) {
        const holder = this.entries.find((e) => e.id === String(change.to)) ?? null;
        this.notice = { kind: 'given', name: change.name, to: String(change.to), holder, endsAt: null };
      } else if (change.kind === 'taken') {
        const holder = this.holder && this.holder.name === change.name ? this.holder : null;
        const kind = change.back ? 'back' : change.away ? 'away' : 'taken';
        this.notice = { kind, name: change.name, holder, endsAt: null };
      } else if (change.kind === 'yours') {
        const after = change.after && change.after.kind === 'kept' ? change.after : null;
        const kept = this.notice && this.notice.kind === 'kept' ? this.notice : null;
        let holder = null;
        if (after && kept && kept.name === after.name) holder = kept.holder;
        else if (after && this.lastOther && this.lastOther.name === after.name) holder = this.lastOther;
        this.notice = { kind: 'yours', back: Boolean(change.back), after: after ? { name: after.name, holder } : null,
          endsAt: now + shortMs };
      }
    }

    // Whether this page's keyboard and mouse reach the desktop, and whether
    // a local browser is told that it only views (said only when nothing
    // else is). Holding them ends every word about others.
    control(kbm, localWarning, now) {
      const notice = this.current(now);
      if (kbm) {
        if (notice && notice.kind !== 'yours') this.notice = null;
      } else if (localWarning) {
        if (!notice || notice.kind === 'local') this.notice = { kind: 'local', endsAt: now + shortMs };
      } else if (notice && notice.kind === 'local') {
        this.notice = null;
      }
    }

    // A new connection: what was said on the old one no longer holds.
    reconnected() {
      this.notice = null;
      this.holder = null;
      this.lastHolding = null;
      this.lastOther = null;
      this.entries = [];
    }

    // The notice that holds at now, or null.
    current(now) {
      if (this.notice && this.notice.endsAt !== null && now >= this.notice.endsAt) this.notice = null;
      return this.notice;
    }

    // What the page shows at now, or null: { kind, text, title (the text
    // with the client ids of the clients it names), parts (the text as
    // { text, detail }: a detail tells a client apart from others of its
    // name), offer ('take': the page offers to take free ones, or null),
    // endsAt (null: until another word) }.
    shown(now) {
      const notice = this.current(now);
      if (!notice) return null;
      const offer = notice.kind === 'free' && notice.canTake ? 'take' : null;
      const list = words(notice, { self: this.self, entries: this.entries });
      const parts = partsOf(list);
      const title = list.map((item) => (typeof item === 'string' ? item : item.full)).join('');
      return { kind: notice.kind, text: parts.map((p) => p.text).join(''), title, parts, offer, endsAt: notice.endsAt };
    }
  }

  function wentTo(holder) {
    return { kind: 'went', name: holder.name, holder, endsAt: null };
  }

  // A user's name, and where the client is when the name alone does not
  // say it (see placeOf); its client id only in the full text.
  function who(name, holder, { self, entries }) {
    const place = holder ? placeOf(holder, self, entries) : null;
    if (!place) return [name];
    return [name, { detail: ' (' + place + ')', full: ' (' + place + ', ' + holder.id + ')' }];
  }

  const clock = (ms) => new Date(ms).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit',
    hourCycle: 'h23' });

  const isThisPage = (holder, self) => Boolean(holder && self && holder.id === self.id);

  // Why free ones are free, in words.
  function freedWords(notice, at) {
    const name = who(notice.name, notice.holder, at);
    const own = isThisPage(notice.holder, at.self);
    if (notice.releasedBy === 'this page') {
      return own ? ['this page let them go'] : ['this page withdrew them from ', ...name];
    }
    if (own && notice.how === 'released') return ['a host withdrew them from this page'];
    if (own) return ['this page no longer has them'];
    return {
      signedOut: [...name, ' signed out'],
      left: [...name, ' left'],
      ended: ['the server ended the connection of ', ...name],
      graceOver: [...name, ' did not come back in time'],
    }[notice.how] || [...name, ' no longer has them'];
  }

  // The notice's words: texts, and { detail, full } for a client's place.
  function words(notice, at) {
    const name = who(notice.name, notice.holder, at);
    switch (notice.kind) {
      case 'taken':
        return [...name, ' took keyboard and mouse; this page only views now.'];
      case 'given':
        return ['This page gave keyboard and mouse to ', ...name, '; it only views now.'];
      case 'away':
        return ['While this page was away, keyboard and mouse went to ', ...name, '; this page only views now.'];
      case 'back':
        return ['Keyboard and mouse went back to ', ...name, ', which held them before the server restarted; ' +
          'this page only views now.'];
      case 'went':
        return ['Keyboard and mouse went to ', ...name, '.'];
      case 'kept':
        return ['Keyboard and mouse are kept for ', ...name, ', whose connection was lost, until about ' +
          clock(notice.until) + '.'];
      case 'free':
        return ['Keyboard and mouse are free: ', ...freedWords(notice, at), '. ' +
          (!notice.canTake && notice.guest ? 'A host can hand them to this page.' : '')];
      case 'yours':
        if (notice.back) return ['Keyboard and mouse are back with this page, as before the server restarted.'];
        return [...(notice.after ? [...who(notice.after.name, notice.after.holder, at), ' did not come back in time: ']
          : []), 'Keyboard and mouse are yours now.'];
      case 'local':
        return ['Localhost, no KBM: a browser on the server\'s own machine only views the desktop.'];
      default:
        return [];
    }
  }

  // The words as parts { text, detail }, plain texts joined.
  function partsOf(list) {
    const parts = [];
    for (const item of list) {
      const detail = typeof item !== 'string';
      const text = detail ? item.detail : item;
      const last = parts.at(-1);
      if (last && !last.detail && !detail) last.text += text;
      else parts.push({ text, detail });
    }
    return parts;
  }

  return { HandsNotice, signInOf, placeOf, entryOf };
})();
