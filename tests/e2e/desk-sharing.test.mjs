// The sharing panel's rules, without a browser: desk-sharing.js run in a
// bare context. The client list (154) becomes one row per client with what
// this page may do to it: a host's page may give keyboard and mouse to a
// client whose video runs, withdraw them from their holder (or let its own
// go) and disconnect a guest; a guest's page may do nothing. A waiting guest
// is prompted once per guest name and invitation however often the server
// asks again (144), until a host's answer names it (170) or it stops asking.
// The page's keys are forgotten when the server process that made them ends
// (109 with a code that says so, or a session made anew), and a key is marked
// used once the guests it admits were let in (144's invitation with 170's
// name). The server's refusals (140) are said without the client ID in front; the
// guests' pause is known from 165, else from the client ID message and the
// guests' video; a guest's page follows its own picture (161) and sound
// (190, statuses 6 and 7) as a host holds them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import vm from 'node:vm';

const script = fs.readFileSync(new URL('../../resources/wwwroot/desk-sharing.js', import.meta.url), 'utf8');
const sharing = vm.runInNewContext(`${script}\nkivSharing;`, {});

// Objects made in the script's own context compare by their JSON.
const plain = (value) => JSON.parse(JSON.stringify(value));

const client = (id, name, { host = 1, kbm = 0, video = 1, address = '10.0.0.9' } = {}) =>
  ({ CSID: id, CSIP: address, CSPort: 50000, CSName: name, CSHost: host, CSCtrl: kbm, CSHasVd: video, CSStatus: 'active' });

const list = [
  client('Client_3', 'visitor', { host: 0, kbm: 1 }),
  client('Client_2', 'quiet', { host: 0, video: 0 }),
  client('Client_1', 'admin', { address: '10.0.0.1' }),
  client('Client_7', 'admin'),
];

const actionsOf = (rows) => Object.fromEntries(rows.map((row) => [row.id, row.actions.map((a) => a.message)]));

test('what a page may do to each participant', () => {
  const rows = [
    {
      name: 'a host\'s page: withdraw from the holder, give to a client whose video runs, disconnect guests',
      self: { clientId: 'Client_7', isHost: true },
      list,
      expected: {
        Client_3: [{ type: 51, MUCtlCID: 'Client_3', MUCtlVal: 0 }, { type: 52, DiscId: 'Client_3' }],
        // A paused guest's video makes the server refuse keyboard and mouse without a word.
        Client_2: [{ type: 52, DiscId: 'Client_2' }],
        Client_1: [{ type: 51, MUCtlCID: 'Client_1', MUCtlVal: 1 }],
        Client_7: [],
      },
    },
    {
      name: 'a host\'s page that holds them may let them go; another host is no guest to disconnect',
      self: { clientId: 'Client_1', isHost: true },
      list: [client('Client_1', 'admin', { kbm: 1 }), client('Client_7', 'admin')],
      expected: {
        Client_1: [{ type: 51, MUCtlCID: 'Client_1', MUCtlVal: 0 }],
        Client_7: [{ type: 51, MUCtlCID: 'Client_7', MUCtlVal: 1 }],
      },
    },
    {
      name: 'a guest\'s page: the same list, no controls',
      self: { clientId: 'Client_3', isHost: false },
      list,
      expected: { Client_3: [], Client_2: [], Client_1: [], Client_7: [] },
    },
    {
      name: 'a page that does not know its client ID yet: no row is its own',
      self: { clientId: null, isHost: true },
      list: [client('Client_1', 'admin', { kbm: 1 })],
      expected: { Client_1: [{ type: 51, MUCtlCID: 'Client_1', MUCtlVal: 0 }] },
    },
  ];
  for (const row of rows) {
    const shown = plain(sharing.participantRows(row.list, row.self));
    assert.deepEqual(actionsOf(shown), row.expected, row.name);
  }
});

test('a row says who the client is, in the server\'s order, and marks this page', () => {
  const rows = plain(sharing.participantRows(list, { clientId: 'Client_7', isHost: true }));
  assert.deepEqual(rows.map(({ actions, ...facts }) => facts), [
    { id: 'Client_3', name: 'visitor', address: '10.0.0.9', host: false, kbm: true, videoPaused: false, self: false },
    { id: 'Client_2', name: 'quiet', address: '10.0.0.9', host: false, kbm: false, videoPaused: true, self: false },
    { id: 'Client_1', name: 'admin', address: '10.0.0.1', host: true, kbm: false, videoPaused: false, self: false },
    { id: 'Client_7', name: 'admin', address: '10.0.0.9', host: true, kbm: false, videoPaused: false, self: true },
  ]);
  assert.deepEqual(plain(sharing.participantRows(undefined, { clientId: 'Client_7', isHost: true })), []);
  assert.deepEqual(plain(sharing.participantRows([null, 3], { clientId: 'Client_7', isHost: true })), []);
});

/** A host's page greeted as Client_7 and offered guests, with a clock the test moves. */
function hostState({ features = 0x1000, host = 1, paused = 0 } = {}) {
  const clock = { now: 0 };
  const state = new sharing.SharingState(() => clock.now);
  state.take({ type: 100, ClntID: 'Client_7', ClntIsHost: host, Paused: paused, AudioPaused: paused });
  state.take({ type: 101, SvrPFeatures: features });
  return { state, clock };
}

const waiting = (name, key) => ({ type: 144, InvSvrName: name, InvSvrUUIDConf: key });
const kinds = (events) => plain(events).map((e) => [e.kind, e.prompt ? e.prompt.name : e.text]);

test('a waiting guest is prompted once per name and invitation until a host answers it', () => {
  const { state, clock } = hostState();
  assert.deepEqual(kinds(state.take(waiting('alice', 'key-1'))), [['prompt', 'alice']]);
  for (let i = 1; i <= 5; i += 1) {
    clock.now = i * 2000;
    assert.deepEqual(kinds(state.take(waiting('alice', 'key-1'))), [], `request ${i + 1} says nothing new`);
    assert.deepEqual(kinds(state.expirePrompts()), [], `asked again at ${clock.now} ms, still waiting`);
  }
  assert.deepEqual(kinds(state.take(waiting('bob', 'key-1'))), [['prompt', 'bob']], 'another guest, its own prompt');
  assert.deepEqual(kinds(state.take(waiting('alice', 'key-2'))), [['prompt', 'alice']], 'another invitation, its own prompt');
  assert.equal(state.prompts.list().length, 3);

  // The answer names the guest only: all of its prompts go, the others stay.
  assert.deepEqual(kinds(state.take({ type: 170, CName: 'alice', CAccpt: 1 })), [['promptGone', 'alice'], ['promptGone', 'alice']]);
  assert.deepEqual(plain(state.prompts.list()).map((p) => p.name), ['bob']);
  assert.deepEqual(kinds(state.take({ type: 170, CName: 'nobody', CAccpt: 0 })), []);

  // The answer the page sends for a prompt.
  const [bob] = state.prompts.list();
  assert.deepEqual(plain(state.answer(bob, false)), { type: 44, InvCltUUID: 'key-1', InvCltName: 'bob', InvCltVal: 0 });
  assert.deepEqual(plain(state.answer(bob, true)), { type: 44, InvCltUUID: 'key-1', InvCltName: 'bob', InvCltVal: 1 });
});

test('a guest that stops asking loses its prompt after a while; a lost connection ends them all', () => {
  const { state, clock } = hostState();
  state.take(waiting('alice', 'key-1'));
  clock.now = 1000;
  state.take(waiting('bob', 'key-1'));
  clock.now = sharing.promptStaleMs - 1;
  state.take(waiting('bob', 'key-1'));
  assert.deepEqual(kinds(state.expirePrompts()), [], 'not yet');
  clock.now = sharing.promptStaleMs;
  assert.deepEqual(kinds(state.expirePrompts()), [['promptGone', 'alice']], 'alice stopped asking');
  assert.deepEqual(kinds(state.expirePrompts()), [], 'said once');
  assert.deepEqual(kinds(state.take(waiting('alice', 'key-1'))), [['prompt', 'alice']], 'asking again prompts again');
  assert.deepEqual(kinds(state.ended()), [['promptGone', 'bob'], ['promptGone', 'alice']]);
  assert.deepEqual(kinds(state.take(waiting('bob', 'key-1'))), [['prompt', 'bob']], 'the next connection prompts anew');
});

test('a guest\'s page is never prompted and sends no host request', () => {
  const { state } = hostState({ host: 0 });
  assert.deepEqual(kinds(state.take(waiting('alice', 'key-1'))), []);
  assert.equal(state.prompts.list().length, 0);
  assert.equal(state.invite(1), null);
  assert.equal(state.cancelInvite('key-1'), null);
  assert.equal(state.cancelAllInvites(), null);
  assert.equal(state.answer({ name: 'alice', inviteKey: 'key-1' }, true), null);
  assert.equal(state.disconnectGuests(), null);
  assert.equal(state.pauseGuests(true), null);
});

test('invitations: offered by the feature bit, the page\'s keys listed until cancelled', () => {
  const cases = [
    { name: 'offered, one guest', features: 0x1000, count: '1', sent: { type: 41, InvCltNum: 1 } },
    { name: 'offered, three guests', features: 0x1000 | 0x8, count: '3', sent: { type: 41, InvCltNum: 3 } },
    { name: 'offered, no guest', features: 0x1000, count: '0', sent: null },
    { name: 'offered, not a number', features: 0x1000, count: 'x', sent: null },
    { name: 'not offered', features: 0x400, count: '1', sent: null },
  ];
  for (const row of cases) {
    const { state } = hostState({ features: row.features });
    assert.deepEqual(plain(state.invite(row.count)), row.sent, row.name);
  }
  const { state } = hostState();
  for (const key of ['key-1', 'key-2', 'key-1', 'key-3']) state.take({ type: 141, InvSvrUUID: key });
  assert.deepEqual(keysOf(state), ['key-1', 'key-2', 'key-3'], 'each key once, oldest first');
  assert.deepEqual(plain(state.cancelInvite('key-2')), { type: 42, InvCltRemoveUUID: 'key-2' });
  assert.deepEqual(keysOf(state), ['key-1', 'key-3']);
  state.ended();
  assert.deepEqual(keysOf(state), ['key-1', 'key-3'], 'the server keeps them over a lost connection');
  assert.deepEqual(plain(state.cancelAllInvites()), { type: 43 });
  assert.deepEqual(keysOf(state), []);
});

const keysOf = (state) => plain(state.keys).map((entry) => entry.key);
const accepted = (name, yes = 1) => ({ type: 170, CName: name, CAccpt: yes });

test('the page\'s list of keys starts afresh when its server process ends or its session is made anew', () => {
  const cases = [
    // [what happens, messages after two keys were made, keys left]
    ['a restart from the administration page (115)', [{ type: 109, ErrCode: 115 }], []],
    ['a restart (111)', [{ type: 109, ErrCode: 111 }], []],
    ['a shutdown (110)', [{ type: 109, ErrCode: 110 }], []],
    ['a failing server (117)', [{ type: 109, ErrCode: 117 }], []],
    ['displays changing: the same server', [{ type: 109, ErrCode: 81 }], ['key-1', 'key-2']],
    ['sent away for good: the same server', [{ type: 109, ErrCode: 212 }], ['key-1', 'key-2']],
    ['a lost connection, the same session', [null, { session: 'token-1' }], ['key-1', 'key-2']],
    ['a lost connection, a session made anew', [null, { session: 'token-2' }], []],
  ];
  for (const [name, messages, left] of cases) {
    const { state } = hostState();
    state.followSession('token-1');
    for (const key of ['key-1', 'key-2']) state.take({ type: 141, InvSvrUUID: key });
    for (const message of messages) {
      if (message === null) state.ended();
      else if (message.session) state.followSession(message.session);
      else state.take(message);
    }
    assert.deepEqual(keysOf(state), left, name);
    assert.equal(state.endedKeys, left.length ? 0 : 2, name + ': what the panel says of the ended keys');
  }
  // Said for as long as the page makes no new invitation; a page without keys has nothing to say.
  const { state } = hostState();
  state.followSession('token-1');
  state.take({ type: 141, InvSvrUUID: 'key-old' });
  state.take({ type: 109, ErrCode: 115 });
  state.followSession('token-2');
  assert.equal(state.endedKeys, 1, 'the renewal after the 115 finds nothing more to forget');
  assert.equal(sharing.endedKeysText(1),
    'The server restarted, which ended the invitation this page had made: its key no longer lets anyone in.');
  assert.equal(sharing.endedKeysText(3),
    'The server restarted, which ended the 3 invitations this page had made: their keys no longer let anyone in.');
  assert.equal(sharing.endedKeysText(0), '');
  state.take({ type: 141, InvSvrUUID: 'key-new' });
  assert.deepEqual(keysOf(state), ['key-new']);
  assert.equal(state.endedKeys, 0, 'a new key ends the word on the old ones');
  const fresh = hostState().state;
  fresh.take({ type: 109, ErrCode: 115 });
  assert.equal(fresh.endedKeys, 0, 'no keys, nothing ended');
});

test('a key is marked used once a host let in as many guests with it as it admits', () => {
  const { state } = hostState();
  // Each request is answered with its key, in the order asked.
  state.invite('1');
  state.invite('2');
  state.take({ type: 141, InvSvrUUID: 'key-one' });
  state.take({ type: 141, InvSvrUUID: 'key-two' });
  const uses = () => Object.fromEntries(plain(state.keys).map((entry) => [entry.key, sharing.keyUse(entry)]));
  assert.deepEqual(plain(state.keys).map((entry) => [entry.key, entry.guests]), [['key-one', 1], ['key-two', 2]],
    'each key knows how many guests it was asked for');
  assert.deepEqual(uses(), { 'key-one': '', 'key-two': '' });

  const steps = [
    // [messages, uses afterwards, why]
    [[waiting('alice', 'key-one'), accepted('alice', 0)], { 'key-one': '', 'key-two': '' }, 'a declined guest used nothing'],
    [[waiting('bob', 'key-one'), accepted('bob')], { 'key-one': '(used: bob joined with it)', 'key-two': '' },
      'the invitation named by the prompt, the guest named by the answer'],
    [[waiting('carol', 'key-two'), waiting('carol', 'key-two'), accepted('carol')],
      { 'key-one': '(used: bob joined with it)', 'key-two': '(carol joined with it; 1 more may)' }, 'one of two places'],
    [[waiting('dave', 'key-other-host'), accepted('dave')],
      { 'key-one': '(used: bob joined with it)', 'key-two': '(carol joined with it; 1 more may)' }, 'another host\'s key'],
    // An answer without this page's prompt (the guest had stopped asking) tells nothing.
    [[accepted('erin')], { 'key-one': '(used: bob joined with it)', 'key-two': '(carol joined with it; 1 more may)' },
      'no prompt, no invitation known'],
    [[waiting('erin', 'key-two'), accepted('erin')],
      { 'key-one': '(used: bob joined with it)', 'key-two': '(used: carol, erin joined with it)' }, 'both places'],
  ];
  for (const [messages, expected, why] of steps) {
    for (const message of messages) state.take(message);
    assert.deepEqual(uses(), expected, why);
  }
  assert.equal(sharing.SharingState.usedUp(plain(state.keys)[0]), true);

  // A key whose invitation this page did not see asked for (its request was
  // on a connection lost before the answer) names its guests, never "used".
  const other = hostState().state;
  other.invite('1');
  other.ended();
  other.take({ type: 141, InvSvrUUID: 'key-late' });
  other.take(waiting('fay', 'key-late'));
  other.take(accepted('fay'));
  assert.deepEqual(plain(other.keys), [{ key: 'key-late', guests: null, admitted: ['fay'] }]);
  assert.equal(sharing.keyUse(plain(other.keys)[0]), '(fay joined with it)');
});

test('the server\'s refusals are said without the client ID in front', () => {
  const { state } = hostState();
  const cases = [
    ['Client_7 Can\'t cancel invite.  Invite does not exist.', 'Can\'t cancel invite.  Invite does not exist.'],
    ['Client_7 Can\'t kick client, id Client_1: it\'s a host.', 'Can\'t kick client, id Client_1: it\'s a host.'],
    // Another client's ID is not this page's to take off.
    ['Client_70 Can\'t create invite: Invalid parameters.', 'Client_70 Can\'t create invite: Invalid parameters.'],
    ['Client_7', 'Client_7'],
  ];
  for (const [said, shown] of cases) {
    assert.deepEqual(plain(state.take({ type: 140, MuErrText: said })), [{ kind: 'error', text: shown }], said);
  }
  assert.equal(sharing.errorText('Client_7 x', null), 'Client_7 x', 'no client ID known yet');
});

test('the guests\' pause: from 165, else from the client ID message and the guests\' video', () => {
  const guestPaused = { type: 154, CStatsList: [client('Client_3', 'visitor', { host: 0, video: 0 }), client('Client_7', 'admin')] };
  const guestRuns = { type: 154, CStatsList: [client('Client_3', 'visitor', { host: 0 }), client('Client_7', 'admin')] };
  const cases = [
    { name: 'nothing said', messages: [], paused: false },
    { name: 'paused when the page connected', start: 1, messages: [], paused: true },
    { name: 'a guest\'s video paused in the list', messages: [guestPaused], paused: true },
    { name: 'a host\'s paused video is not the guests\' pause',
      messages: [{ type: 154, CStatsList: [client('Client_1', 'admin', { video: 0 })] }], paused: false },
    { name: 'paused by 165', messages: [guestRuns, { type: 165, Paused: 1 }], paused: true },
    { name: 'resumed by 165, whatever the list said', start: 1, messages: [guestPaused, { type: 165, Paused: 0 }], paused: false },
  ];
  for (const row of cases) {
    const { state } = hostState({ paused: row.start ?? 0 });
    for (const message of row.messages) state.take(message);
    assert.equal(state.guestsPaused(), row.paused, row.name);
  }
  const { state } = hostState();
  state.take({ type: 165, Paused: 1 });
  state.ended();
  state.take({ type: 100, ClntID: 'Client_9', ClntIsHost: 1, Paused: 0 });
  state.take(guestRuns);
  assert.equal(state.guestsPaused(), false, 'a new connection goes by what it is told');
  assert.deepEqual(plain(state.pauseGuests(true)), { type: 61 });
  assert.deepEqual(plain(state.pauseGuests(false)), { type: 63 });
  assert.deepEqual(plain(state.disconnectGuests()), { type: 53 });
});

test('a guest\'s page follows its picture and sound as a host holds them', () => {
  const { state } = hostState({ host: 0, paused: 1 });
  assert.deepEqual([state.pictureHeld, state.soundHeld], [true, true], 'held when it connected');
  state.take({ type: 161, Paused: 0 });
  assert.equal(state.pictureHeld, false);
  assert.deepEqual(plain(state.take({ type: 190, SvrAudioStatus: 7, SrvAudioMsg: 'Audio resumed by host' })),
    [{ kind: 'hostAudio', paused: false, text: 'Audio resumed by host' }]);
  assert.equal(state.soundHeld, false);
  state.take({ type: 161, Paused: 1 });
  assert.equal(state.pictureHeld, true);
  assert.deepEqual(plain(state.take({ type: 190, SvrAudioStatus: 6, SrvAudioMsg: 'Audio paused by host' })),
    [{ kind: 'hostAudio', paused: true, text: 'Audio paused by host' }]);
  assert.equal(state.soundHeld, true);
  // The sound's other states are the player's, not a host's doing.
  for (const status of [0, 1, 2, 3, 4, 5]) {
    assert.deepEqual(plain(state.take({ type: 190, SvrAudioStatus: status, SrvAudioMsg: 'x' })), [], `status ${status}`);
  }
  assert.equal(state.soundHeld, true);
});
