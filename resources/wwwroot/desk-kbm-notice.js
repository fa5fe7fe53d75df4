// The page's one notice about keyboard and mouse: which of taken, away,
// kept, free, yours or local holds now, its words, and when it goes. Fed
// with what the connection learns (the client list, 154; keyboard and mouse
// moving at this page, 156; the client list's word on nobody holding them);
// the page draws what current() returns. No DOM and no timers here: the page
// asks again at endsAt.
'use strict';

const kivKbmNotice = (() => {
  // How long a page shows that keyboard and mouse came to it, or that a
  // local browser only views.
  const shortMs = 6000;

  // A client id is its sign-in's client name, with letters added for the
  // sign-in's later connections (Client_4, Client_4a, Client_4b, ...).
  const signInOf = (id) => String(id).replace(/[a-z]+$/, '');

  const kindsAboutOthers = new Set(['taken', 'away', 'kept', 'free']);

  class HandsNotice {
    constructor() {
      // This page's own entry of the client list: { id, name }.
      this.self = null;
      // The client other than this page that holds keyboard and mouse, as
      // the latest list shows it, and the last such client, to describe a
      // holder that has gone (the list may come before the word that it
      // went).
      this.holder = null;
      this.lastHolder = null;
      this.notice = null;
    }

    // The client list (154): who holds keyboard and mouse now. A new holder
    // ends what was said of the one before: free ones were taken, kept ones
    // came back to their sign-in or went elsewhere, taken ones moved on.
    listed(list, ownId, now) {
      const entries = Array.isArray(list) ? list.filter((e) => e && e.CSID !== undefined) : [];
      const own = entries.find((e) => String(e.CSID) === String(ownId));
      if (own) this.self = { id: String(own.CSID), name: String(own.CSName ?? '') };
      const holding = entries.filter((e) => Number(e.CSCtrl) === 1).map(entryOf);
      const was = this.holder;
      this.holder = holding.find((e) => e.id !== String(ownId)) ?? null;
      if (this.holder) this.lastHolder = this.holder;
      const next = this.holder;
      const notice = this.current(now);
      if (!next || !notice) return;
      const changed = !was || was.id !== next.id;
      if (notice.kind === 'taken' || notice.kind === 'away') {
        // The notice of this page's loss may come before the list that names its holder.
        if (!notice.holder && next.name === notice.name) notice.holder = next;
        else if (notice.holder ? notice.holder.id !== next.id : changed) this.notice = takenBy(next);
      } else if (changed && notice.kind === 'free') {
        this.notice = takenBy(next);
      } else if (changed && notice.kind === 'kept') {
        const back = notice.holder ? signInOf(notice.holder.id) === signInOf(next.id) : next.name === notice.name;
        this.notice = back ? null : takenBy(next);
      }
    }

    // The list's word on keyboard and mouse that nobody holds: { kind:
    // 'kept', name, until } or { kind: 'free', name, how, canTake, guest },
    // null when it says neither (then neither notice holds).
    hands(note, now) {
      if (note && (note.kind === 'kept' || note.kind === 'free')) {
        const holder = this.lastHolder && this.lastHolder.name === note.name ? this.lastHolder : null;
        this.notice = { ...note, holder, endsAt: note.kind === 'kept' ? note.until : null };
      } else if (this.notice && (this.notice.kind === 'kept' || this.notice.kind === 'free')) {
        this.notice = null;
      }
      this.current(now);
    }

    // Keyboard and mouse moved at this page (156): { kind: 'taken', name,
    // away } from it, { kind: 'yours', after } to it (after: what was said
    // while nobody held them), or null (given while it had them).
    moved(change, now) {
      if (!change) {
        if (this.notice && kindsAboutOthers.has(this.notice.kind)) this.notice = null;
      } else if (change.kind === 'taken') {
        const holder = this.holder && this.holder.name === change.name ? this.holder : null;
        this.notice = { kind: change.away ? 'away' : 'taken', name: change.name, holder, endsAt: null };
      } else if (change.kind === 'yours') {
        const after = change.after && change.after.kind === 'kept' ? change.after : null;
        const kept = this.notice && this.notice.kind === 'kept' ? this.notice : null;
        let holder = null;
        if (after && kept && kept.name === after.name) holder = kept.holder;
        else if (after && this.lastHolder && this.lastHolder.name === after.name) holder = this.lastHolder;
        this.notice = { kind: 'yours', after: after ? { name: after.name, holder } : null, endsAt: now + shortMs };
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
      this.lastHolder = null;
    }

    // The notice that holds at now, or null.
    current(now) {
      if (this.notice && this.notice.endsAt !== null && now >= this.notice.endsAt) this.notice = null;
      return this.notice;
    }

    // What the page shows at now, or null: { kind, text, parts (the text as
    // { text, detail }), offer ('take': the page offers to take free ones, or
    // null), endsAt (null: until another word) }.
    shown(now) {
      const notice = this.current(now);
      if (!notice) return null;
      const offer = notice.kind === 'free' && notice.canTake ? 'take' : null;
      const parts = partsOf(words(notice, this.self));
      return { kind: notice.kind, text: parts.map((p) => p.text).join(''), parts, offer, endsAt: notice.endsAt };
    }
  }

  function entryOf(entry) {
    return { id: String(entry.CSID), name: String(entry.CSName ?? ''), address: String(entry.CSIP ?? '') };
  }

  function takenBy(holder) {
    return { kind: 'taken', name: holder.name, holder, endsAt: null };
  }

  // A user's name, and where the holder is when it is this page's own user
  // name: another page of this sign-in or another sign-in, with its address
  // and client id as the client list gives them. That detail is the part of
  // the words a narrow window cuts first.
  function who(name, holder, self) {
    if (!holder || !self || !self.name || holder.name !== self.name || holder.id === self.id) return [name];
    const where = signInOf(holder.id) === signInOf(self.id) ? 'another page of this sign-in' : 'another sign-in';
    return [name, { detail: ' (' + where + ', ' + holder.address + ', ' + holder.id + ')' }];
  }

  const clock = (ms) => new Date(ms).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit',
    hourCycle: 'h23' });

  // The notice's words: texts, and { detail } for a holder's detail.
  function words(notice, self) {
    const name = who(notice.name, notice.holder, self);
    switch (notice.kind) {
      case 'taken':
        return [...name, ' took keyboard and mouse; this page only views now.'];
      case 'away':
        return ['While this page was away, keyboard and mouse went to ', ...name, '; this page only views now.'];
      case 'kept':
        return ['Keyboard and mouse are kept for ', ...name, ', whose connection was lost, until about ' +
          clock(notice.until) + '.'];
      case 'free': {
        const why = {
          signedOut: [...name, ' signed out'],
          left: [...name, ' left'],
          ended: ['the server ended the connection of ', ...name],
          graceOver: [...name, ' did not come back in time'],
        }[notice.how] || [...name, ' no longer has them'];
        return ['Keyboard and mouse are free: ', ...why, '. ' +
          (!notice.canTake && notice.guest ? 'A host can hand them to this page.' : '')];
      }
      case 'yours':
        return [...(notice.after ? [...who(notice.after.name, notice.after.holder, self), ' did not come back in time: ']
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

  return { HandsNotice, signInOf };
})();
