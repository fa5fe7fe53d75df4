// The page's one notice about keyboard and mouse, without a browser:
// desk-kbm-notice.js run in a bare context and fed what a connection
// learns, and what the page itself asked for, step by step. Each row is
// what one page sees; after every step exactly the notice it names holds
// (or none), with its words and its offer. A newer word replaces the older;
// the kept notice goes when the grace ends; the away notice goes when
// keyboard and mouse change hands again, when the page is told they are
// free, or when it gets them. A client with a name that others share is
// told apart (this page, another page of this browser's sign-in, another
// sign-in with its address and port), in a part of the words of its own,
// with its client id only in the tooltip's text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import vm from 'node:vm';

const script = fs.readFileSync(new URL('../../resources/wwwroot/desk-kbm-notice.js', import.meta.url), 'utf8');
const { HandsNotice, signInOf, placeOf, entryOf } = vm.runInNewContext(`${script}\nkivKbmNotice;`, {});

const entry = (id, name, address, ctrl = 0, port = 0) => ({ CSID: id, CSName: name, CSIP: address, CSCtrl: ctrl,
  CSPort: port });
const clock = (ms) => new Date(ms).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit',
  hourCycle: 'h23' });

const start = 1_000_000;
const graceEnd = start + 8000;
const took = (who) => `${who} took keyboard and mouse; this page only views now.`;
const gave = (who) => `This page gave keyboard and mouse to ${who}; it only views now.`;
const went = (who) => `Keyboard and mouse went to ${who}.`;
const away = (who) => `While this page was away, keyboard and mouse went to ${who}; this page only views now.`;
const back = (who) => `Keyboard and mouse went back to ${who}, which held them before the server restarted; ` +
  'this page only views now.';
const free = (why) => `Keyboard and mouse are free: ${why}. `;
const kept = (who) => `Keyboard and mouse are kept for ${who}, whose connection was lost, until about ${clock(graceEnd)}.`;
const yours = 'Keyboard and mouse are yours now.';
const backHere = 'Keyboard and mouse are back with this page, as before the server restarted.';

// This page is Client_1 of admin; Client_1b is another page of its sign-in,
// Client_2 and Client_2a are another sign-in of admin, Client_3 is bob's,
// Client_6 is the guest Gwen's.
const me = entry('Client_1', 'admin', '127.0.0.1', 0, 40001);
const mine = (ctrl) => entry('Client_1', 'admin', '127.0.0.1', ctrl, 40001);
const sameSignIn = entry('Client_1b', 'admin', '127.0.0.1', 1, 40002);
const otherSignIn = entry('Client_2', 'admin', '10.0.0.7', 1, 50001);
const otherSignInBack = entry('Client_2a', 'admin', '10.0.0.7', 1, 50002);
const bob = entry('Client_3', 'bob', '10.0.0.9', 1, 60001);
const gwen = (ctrl) => entry('Client_6', 'Gwen', '10.0.0.5', ctrl, 55555);
const ofSameSignIn = 'admin (another page of this browser\'s sign-in)';
const ofOtherSignIn = 'admin (another sign-in from 10.0.0.7, port 50001)';

// Steps: [what the page is told, the notice then: text or null, its offer].
const listed = (...list) => (n, at) => n.listed(list, 'Client_1', at);
const keptFor = (name) => (n, at) => n.hands({ kind: 'kept', name, until: graceEnd }, at);
const freeFrom = (name, how, { canTake = true, guest = false, releasedBy, from } = {}) => (n, at) =>
  n.hands({ kind: 'free', name, how, canTake, guest, releasedBy, from }, at);
const nobodySaid = (n, at) => n.hands(null, at);
const takenBy = (name, away = false, more = {}) => (n, at) => n.moved({ kind: 'taken', name, away, ...more }, at);
const given = (after = null, back = false) => (n, at) => n.moved({ kind: 'yours', after, back }, at);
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
      // Free ones taken elsewhere: this page hears it from the list alone,
      // and is told who has them, not that it lost them.
      [listed(mine(0), otherSignIn), went(ofOtherSignIn)],
      [nobodySaid, went(ofOtherSignIn)],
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
      [listed(mine(0), bob), went('bob')],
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
      [listed(mine(0), bob), went('bob')],
      [nobodySaid, went('bob')],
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

rows.push(
  {
    name: 'this page gives them to a guest: it says to whom; then withdraws them, and says so',
    steps: [
      [listed(mine(1), gwen(0)), null],
      [takenBy('Gwen', false, { to: 'Client_6' }), gave('Gwen')],
      [control(false), gave('Gwen')],
      [listed(mine(0), gwen(1)), gave('Gwen')],
      [freeFrom('Gwen', 'released', { releasedBy: 'this page', from: 'Client_6' }),
        free('this page withdrew them from Gwen'), 'take'],
      [listed(mine(0), gwen(0)), free('this page withdrew them from Gwen'), 'take'],
    ],
  },
  {
    name: 'this page gives them to another sign-in of its user, who is named apart',
    steps: [
      [listed(mine(1), { ...otherSignIn, CSCtrl: 0 }), null],
      [takenBy('admin', false, { to: 'Client_2' }), gave(ofOtherSignIn)],
      [listed(mine(0), otherSignIn), gave(ofOtherSignIn)],
      // Moved on from there: this page is told who has them now.
      [listed(mine(0), { ...otherSignIn, CSCtrl: 0 }, bob), went('bob')],
    ],
  },
  {
    name: 'a page that never held them is told who has them; two sign-ins of one name are told apart',
    self: gwen(0),
    own: 'Client_6',
    steps: [
      [(n, at) => n.listed([gwen(0), entry('Client_1', 'admin', '127.0.0.1', 0, 40001),
        entry('Client_2', 'admin', '127.0.0.1', 0, 40007)], 'Client_6', at), null],
      [freeFrom('admin', 'left', { canTake: false, guest: true }),
        `${free('admin left')}A host can hand them to this page.`],
      [(n, at) => n.listed([gwen(0), entry('Client_1', 'admin', '127.0.0.1', 0, 40001),
        entry('Client_2', 'admin', '127.0.0.1', 1, 40007)], 'Client_6', at),
      went('admin (from 127.0.0.1, port 40007)')],
    ],
  },
  {
    // A page closed long ago is not named for what this page did since.
    name: 'this page lets them go: it says so, and names no client that has gone',
    steps: [
      [listed(mine(0), sameSignIn), null],
      [listed(mine(0)), null],
      [freeFrom('admin', 'left'), free(`${ofSameSignIn} left`), 'take'],
      [given(), yours],
      [control(true), yours],
      [listed(mine(1)), yours],
      [wait(), null, null, 6000],
      [listed(mine(0)), null, null, 6000],
      [control(false), null, null, 6000],
      [freeFrom('admin', 'released', { releasedBy: 'this page', from: 'Client_1' }), free('this page let them go'),
        'take', 6000],
    ],
  },
  {
    name: 'a host withdraws them from this page; the word of a release names the last holder the lists showed',
    steps: [
      [listed(mine(1), { ...sameSignIn, CSCtrl: 0 }), null],
      [listed(mine(0), { ...sameSignIn, CSCtrl: 0 }), null],
      [freeFrom('admin', 'released'), free('a host withdrew them from this page'), 'take'],
      [listed(mine(0), sameSignIn), went(ofSameSignIn)],
      [listed(mine(0)), went(ofSameSignIn)],
      [freeFrom('admin', 'released'), free(`${ofSameSignIn} no longer has them`), 'take'],
    ],
  },
  {
    name: 'back from a restart, first: they go back to the page that held them, and this page never said it had them',
    steps: [
      [(n) => n.reconnected(), null],
      [listed(mine(1)), null],
      [control(true), null],
      [takenBy('admin', false, { back: true }), back('admin')],
      [control(false), back('admin')],
      [listed(mine(0), sameSignIn), back(ofSameSignIn)],
    ],
  },
  {
    name: 'back from a restart, second: the page that held them has them back',
    steps: [
      [(n) => n.reconnected(), null],
      [listed(mine(0), sameSignIn), null],
      [control(false), null],
      [given(null, true), backHere],
      [control(true), backHere],
      [listed(mine(1)), backHere],
      [wait(), null, null, 6000],
    ],
  },
);

test('one notice of keyboard and mouse at a time, with its words', () => {
  for (const row of rows) {
    const notice = new HandsNotice();
    notice.listed([row.self ?? me], row.own ?? 'Client_1', start);
    row.steps.forEach(([step, text, offer = null, after = 0], i) => {
      const at = start + after;
      step(notice, at);
      const shown = notice.shown(at);
      const where = `${row.name}, step ${i + 1}`;
      assert.equal(shown ? shown.text : null, text, where);
      if (!shown) return;
      assert.equal(shown.offer, offer, where);
      // A client's place is a part of its own; the tooltip adds its client id.
      assert.equal(shown.parts.map((p) => p.text).join(''), text, where);
      const places = [...text.matchAll(/ \((?:another|from) [^)]*\)/g)].map((m) => m[0]);
      assert.deepEqual([...shown.parts.filter((p) => p.detail).map((p) => p.text)], places, where);
      assert.equal(shown.title.replace(/, Client_\w+\)/g, ')'), text, where);
      assert.equal((shown.title.match(/, Client_\w+\)/g) ?? []).length, places.length, where);
    });
  }
});

test('a client id\'s sign-in is its name without the letters of later connections', () => {
  const rows = [['Client_4', 'Client_4'], ['Client_4a', 'Client_4'], ['Client_4ab', 'Client_4'],
    ['Client_41', 'Client_41'], ['Broker_2c', 'Broker_2']];
  for (const [id, signIn] of rows) assert.equal(signInOf(id), signIn, id);
});

test('a client is told apart from others of its user name in words a person can use', () => {
  const self = { id: 'Client_4a', name: 'admin' };
  const list = [
    entry('Client_4a', 'admin', '127.0.0.1', 0, 40001), entry('Client_4', 'admin', '127.0.0.1', 0, 40000),
    entry('Client_5', 'admin', '127.0.0.1', 0, 40009), entry('Client_6', 'Gwen', '10.0.0.5', 0, 41000),
    entry('Client_7', 'bob', '10.0.0.8', 0, 42000), entry('Client_8', 'bob', '10.0.0.9', 0, 0),
  ].map(entryOf);
  const rows = [
    ['Client_4a', 'this page'],
    ['Client_4', 'another page of this browser\'s sign-in'],
    ['Client_5', 'another sign-in from 127.0.0.1, port 40009'],
    ['Client_6', null],
    ['Client_7', 'from 10.0.0.8, port 42000'],
    ['Client_8', 'from 10.0.0.9'],
  ];
  for (const [id, place] of rows) assert.equal(placeOf(list.find((c) => c.id === id), self, list), place, id);
  // A page that does not know itself yet tells only shared names apart.
  assert.equal(placeOf(list[2], null, list), 'from 127.0.0.1, port 40009');
});
