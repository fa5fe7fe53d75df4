// The page's one notice about keyboard and mouse, without a browser:
// desk-kbm-notice.js run in a bare context and fed what a connection
// learns, step by step. Each row is what one page sees; after every step
// exactly the notice it names holds (or none), with its words and its offer.
// A newer word replaces the older; the kept notice goes when the grace ends;
// the away notice goes when keyboard and mouse change hands again, when the
// page is told they are free, or when it gets them. A holder with this
// page's user name is told apart: another page of this sign-in or another
// sign-in, with its address and client id, a part of the words of its own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import vm from 'node:vm';

const script = fs.readFileSync(new URL('../../resources/wwwroot/desk-kbm-notice.js', import.meta.url), 'utf8');
const { HandsNotice, signInOf } = vm.runInNewContext(`${script}\nkivKbmNotice;`, {});

const entry = (id, name, address, ctrl = 0) => ({ CSID: id, CSName: name, CSIP: address, CSCtrl: ctrl });
const clock = (ms) => new Date(ms).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit',
  hourCycle: 'h23' });

const start = 1_000_000;
const graceEnd = start + 8000;
const took = (who) => `${who} took keyboard and mouse; this page only views now.`;
const away = (who) => `While this page was away, keyboard and mouse went to ${who}; this page only views now.`;
const free = (why) => `Keyboard and mouse are free: ${why}. `;
const kept = (who) => `Keyboard and mouse are kept for ${who}, whose connection was lost, until about ${clock(graceEnd)}.`;
const yours = 'Keyboard and mouse are yours now.';

// This page is Client_1 of admin; Client_1b is another page of its sign-in,
// Client_2 and Client_2a are another sign-in of admin, Client_3 is bob's.
const me = entry('Client_1', 'admin', '127.0.0.1');
const mine = (ctrl) => entry('Client_1', 'admin', '127.0.0.1', ctrl);
const sameSignIn = entry('Client_1b', 'admin', '127.0.0.1', 1);
const otherSignIn = entry('Client_2', 'admin', '10.0.0.7', 1);
const otherSignInBack = entry('Client_2a', 'admin', '10.0.0.7', 1);
const bob = entry('Client_3', 'bob', '10.0.0.9', 1);
const ofSameSignIn = 'admin (another page of this sign-in, 127.0.0.1, Client_1b)';
const ofOtherSignIn = 'admin (another sign-in, 10.0.0.7, Client_2)';

// Steps: [what the page is told, the notice then: text or null, its offer].
const listed = (...list) => (n, at) => n.listed(list, 'Client_1', at);
const keptFor = (name) => (n, at) => n.hands({ kind: 'kept', name, until: graceEnd }, at);
const freeFrom = (name, how, { canTake = true, guest = false } = {}) => (n, at) =>
  n.hands({ kind: 'free', name, how, canTake, guest }, at);
const nobodySaid = (n, at) => n.hands(null, at);
const takenBy = (name, away = false) => (n, at) => n.moved({ kind: 'taken', name, away }, at);
const given = (after = null) => (n, at) => n.moved({ kind: 'yours', after }, at);
const control = (kbm, localWarning = false) => (n, at) => n.control(kbm, localWarning, at);
const wait = () => () => {};

const rows = [
  {
    name: 'taken by another page of this sign-in, free when it left, taken by another sign-in',
    steps: [
      [listed(mine(1)), null],
      [takenBy('admin'), took('admin')],
      [control(false), took('admin')],
      // The list that names the holder comes after the word of the loss.
      [listed(mine(0), sameSignIn), took(ofSameSignIn)],
      [listed(mine(0)), took(ofSameSignIn)],
      [freeFrom('admin', 'left'), free(`${ofSameSignIn} left`), 'take'],
      // Free ones taken elsewhere: this page hears it from the list alone.
      [listed(mine(0), otherSignIn), took(ofOtherSignIn)],
      [nobodySaid, took(ofOtherSignIn)],
    ],
  },
  {
    name: 'away, then the holder signs out',
    steps: [
      [(n) => n.reconnected(), null],
      [listed(mine(0), otherSignIn), null],
      [takenBy('admin', true), away(ofOtherSignIn)],
      [listed(mine(0)), away(ofOtherSignIn)],
      [freeFrom('admin', 'signedOut'), free(`${ofOtherSignIn} signed out`), 'take'],
      [listed(mine(0)), free(`${ofOtherSignIn} signed out`), 'take'],
      [given(), yours],
      [control(true), yours],
      [nobodySaid, yours],
      [wait(), null, null, 6000],
    ],
  },
  {
    name: 'away, then keyboard and mouse change hands again',
    steps: [
      [takenBy('admin', true), away('admin')],
      [listed(mine(0), otherSignIn), away(ofOtherSignIn)],
      [listed(mine(0), bob), took('bob')],
    ],
  },
  {
    name: 'away, then this page gets them, and after a while says nothing',
    steps: [
      [listed(mine(0), bob), null],
      [takenBy('bob', true), away('bob')],
      [given(), yours],
      [control(true), yours],
      [listed(mine(1)), yours],
      [wait(), yours, null, 5999],
      [wait(), null, null, 6000],
    ],
  },
  {
    name: 'kept until the grace ends',
    steps: [
      [listed(mine(0), otherSignIn), null],
      [listed(mine(0)), null],
      [keptFor('admin'), kept(ofOtherSignIn)],
      [keptFor('admin'), kept(ofOtherSignIn)],
      [wait(), kept(ofOtherSignIn), null, 7999],
      [wait(), null, null, 8000],
    ],
  },
  {
    name: 'kept, then the holder\'s sign-in comes back',
    steps: [
      [listed(mine(0), otherSignIn), null],
      [listed(mine(0)), null],
      [keptFor('admin'), kept(ofOtherSignIn)],
      [listed(mine(0), otherSignInBack), null],
      [nobodySaid, null],
    ],
  },
  {
    name: 'kept, then given to another sign-in',
    steps: [
      [listed(mine(0), otherSignIn), null],
      [listed(mine(0)), null],
      [keptFor('admin'), kept(ofOtherSignIn)],
      [listed(mine(0), bob), took('bob')],
      [nobodySaid, took('bob')],
    ],
  },
  {
    name: 'kept, then this page gets them when the grace is over',
    steps: [
      [listed(mine(0), otherSignIn), null],
      [listed(mine(0)), null],
      [keptFor('admin'), kept(ofOtherSignIn)],
      [given({ kind: 'kept', name: 'admin', until: graceEnd }), `${ofOtherSignIn} did not come back in time: ${yours}`],
      [control(true), `${ofOtherSignIn} did not come back in time: ${yours}`],
    ],
  },
  {
    // The server's list often comes before its word to this page.
    name: 'taken, the list first',
    steps: [
      [listed(mine(1)), null],
      [listed(mine(0), otherSignIn), null],
      [takenBy('admin'), took(ofOtherSignIn)],
      [control(false), took(ofOtherSignIn)],
    ],
  },
  {
    name: 'kept, then this page gets them when the grace is over, the list first',
    steps: [
      [listed(mine(0), otherSignIn), null],
      [listed(mine(0)), null],
      [keptFor('admin'), kept(ofOtherSignIn)],
      [listed(mine(1)), kept(ofOtherSignIn)],
      [nobodySaid, null],
      [given({ kind: 'kept', name: 'admin', until: graceEnd }), `${ofOtherSignIn} did not come back in time: ${yours}`],
    ],
  },
  {
    name: 'taken, then kept for the taker, then free',
    steps: [
      [takenBy('bob'), took('bob')],
      [listed(mine(0), bob), took('bob')],
      [listed(mine(0)), took('bob')],
      [keptFor('bob'), kept('bob')],
      [freeFrom('bob', 'graceOver'), free('bob did not come back in time'), 'take'],
    ],
  },
  {
    name: 'a guest\'s page is told that a host can hand free ones over; other ways they came free',
    steps: [
      [freeFrom('bob', 'ended', { canTake: false, guest: true }),
        `${free('the server ended the connection of bob')}A host can hand them to this page.`],
      [freeFrom('bob', 'released', { canTake: false }), free('bob no longer has them')],
      [nobodySaid, null],
    ],
  },
  {
    name: 'a local browser is told it only views, unless something else is said',
    steps: [
      [control(false, true), 'Localhost, no KBM: a browser on the server\'s own machine only views the desktop.'],
      [wait(), null, null, 6000],
      [takenBy('bob'), took('bob')],
      [control(false, true), took('bob')],
      [control(true), null],
      [control(false, true), 'Localhost, no KBM: a browser on the server\'s own machine only views the desktop.'],
      [control(false, false), null],
    ],
  },
  {
    name: 'a new connection forgets what was said on the old one',
    steps: [
      [listed(mine(0), otherSignIn), null],
      [takenBy('admin'), took(ofOtherSignIn)],
      [(n) => n.reconnected(), null],
      [(n, at) => n.listed([entry('Client_1a', 'admin', '127.0.0.1')], 'Client_1a', at), null],
      [keptFor('admin'), kept('admin')],
    ],
  },
];

test('one notice of keyboard and mouse at a time, with its words', () => {
  for (const row of rows) {
    const notice = new HandsNotice();
    notice.listed([me], 'Client_1', start);
    row.steps.forEach(([step, text, offer = null, after = 0], i) => {
      const at = start + after;
      step(notice, at);
      const shown = notice.shown(at);
      const where = `${row.name}, step ${i + 1}`;
      assert.equal(shown ? shown.text : null, text, where);
      if (!shown) return;
      assert.equal(shown.offer, offer, where);
      // A holder's detail is a part of its own, which a narrow window cuts first.
      assert.equal(shown.parts.map((p) => p.text).join(''), text, where);
      assert.deepEqual([...shown.parts.filter((p) => p.detail).map((p) => p.text)],
        [...text.matchAll(/ \(another [^)]*\)/g)].map((m) => m[0]), where);
    });
  }
});

test('a client id\'s sign-in is its name without the letters of later connections', () => {
  const rows = [['Client_4', 'Client_4'], ['Client_4a', 'Client_4'], ['Client_4ab', 'Client_4'],
    ['Client_41', 'Client_41'], ['Broker_2c', 'Broker_2']];
  for (const [id, signIn] of rows) assert.equal(signInOf(id), signIn, id);
});
