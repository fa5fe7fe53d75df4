// The browser client's connection rules, without a browser: desk-client.js
// run in a bare context with scripted sockets, display views, timers and
// page hooks.
//
// A disconnect code that asks the page to come back (a restart, a change of
// displays, video that could not be captured or connected for now) makes it
// say why in its own words, never the server's "try again later", with
// "reconnecting", and connect again after a wait that grows while attempts
// fail; every attempt says its number. A code that sends it away for good
// signs it out with the server's text. The server's word that a display's
// capture stalled goes to that display's view, which says it until its
// picture moves. Where one display of several ends
// alone, that display is set up again and the connection stays. A host's
// page without keyboard and mouse may take them by naming itself (51); a
// guest's page, and a local page of a server that keeps local browsers to
// viewing, may not. The multi-user exchange goes to the sharing panel, and
// the end of the connection with it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import vm from 'node:vm';

const script = fs.readFileSync(new URL('../../resources/wwwroot/desk-client.js', import.meta.url), 'utf8');

const controlPath = '/ws/desktop/ctrl';

class ScriptedSocket {
  constructor(path) {
    this.path = path;
    this.readyState = 0;
    this.sent = [];
    this.listeners = new Map();
  }
  addEventListener(kind, run) {
    if (!this.listeners.has(kind)) this.listeners.set(kind, []);
    this.listeners.get(kind).push(run);
  }
  emit(kind, event = {}) {
    for (const run of this.listeners.get(kind) ?? []) run(event);
  }
  send(text) { this.sent.push(JSON.parse(text)); }
  open() {
    this.readyState = 1;
    this.emit('open');
  }
  receive(message) { this.emit('message', { data: JSON.stringify(message) }); }
  close() {
    if (this.readyState === 3) return;
    this.readyState = 3;
    this.emit('close');
  }
}

/** Lets the page's awaited steps run. */
const settle = () => new Promise((resolve) => setImmediate(resolve));

/**
 * A DeskConnection in a fresh context: { desk, sockets, controls(), views,
 * ui, timers, runTimers(), options }. ui lists what the page was told, by
 * hook; options.refuseControl makes opening the control socket fail, and
 * options.mainPage answers the main-page request of a reconnect.
 */
function deskPage({ hostname = 'desk.example' } = {}) {
  const sockets = [];
  const views = [];
  const options = { refuseControl: false, mainPage: { status: 503, text: '' } };
  const timers = new Map();
  let nextTimer = 1;
  const later = (run, ms) => {
    const id = nextTimer++;
    timers.set(id, { run, ms });
    return id;
  };
  class ScriptedView {
    constructor(screen, host, onProblem, hooks) {
      this.display = screen.ScrId;
      this.screen = screen;
      this.hooks = hooks;
      this.closed = false;
      this.canvas = { style: {}, addEventListener() {} };
      this.stallsTold = [];
      views.push(this);
    }
    followCaptureStalled(set, text) { this.stallsTold.push([set, text]); }
    setHidden() {}
    attachSocket(socket) { this.socket = socket; }
    configure() {}
    close() {
      this.closed = true;
      if (this.socket) this.socket.close();
    }
  }
  // The sound's player: what the page told it, in order.
  class ScriptedPlayer {
    constructor() {
      this.heldByHost = false;
      this.told = [];
      players.push(this);
    }
    setMuted() {}
    setOnline() {}
    setHeldByHost(held) {
      this.heldByHost = held;
      this.told.push(held);
    }
    attachSocket() {}
    close() {}
  }
  const players = [];
  const context = {
    kivUtils: { pathPrefix: '' },
    kivKeys: { attach() {}, keyMessage() { return {}; } },
    kivVideo: { DisplayView: ScriptedView },
    kivAudio: { AudioPlayer: ScriptedPlayer },
    kivSockets: {
      controlPath,
      screenPath: (id, display) => `/ws/desktop/screen/${id}/${display}`,
      audioPath: (id) => `/ws/desktop/audio/${id}/0`,
      open: async (csrfToken, path) => {
        if (path === controlPath && options.refuseControl) throw new Error('no ticket');
        const socket = new ScriptedSocket(path);
        sockets.push(socket);
        return socket;
      },
    },
    document: { visibilityState: 'visible', addEventListener() {}, body: { dataset: {} } },
    window: { location: { hostname }, screen: { width: 1920, height: 1080 }, addEventListener() {} },
    navigator: { userAgent: 'Mozilla/5.0 Chrome/120.0', platform: 'Linux x86_64' },
    performance: { now: () => 0 },
    WebSocket: { OPEN: 1, CLOSED: 3 },
    AbortSignal: { timeout: () => undefined },
    fetch: async () => ({
      ok: options.mainPage.status === 200, status: options.mainPage.status, text: async () => options.mainPage.text,
    }),
    setTimeout: later,
    clearTimeout: (id) => timers.delete(id),
    setInterval: later,
    clearInterval: (id) => timers.delete(id),
  };
  const { DeskConnection } = vm.runInNewContext(`${script}\nkivDesk;`, context);
  const ui = {};
  const record = (name) => (...args) => {
    if (!ui[name]) ui[name] = [];
    ui[name].push(args);
  };
  const hooks = {};
  for (const name of ['onState', 'onMessage', 'onWarning', 'onError', 'onProblem', 'onAudioState', 'onControl',
    'onDesktopPointer', 'onReconnecting', 'onReconnectAttempt', 'onReconnected', 'onSignedOut',
    'onDisplayReconnecting', 'onClipboardFeatures', 'onCopied', 'onPasted', 'onDownloadOffer', 'onFeatures']) {
    hooks[name] = record(name);
  }
  // What the page is told of keyboard and mouse changing hands.
  for (const name of ['onHands', 'onHandsMoved', 'onClientList']) hooks[name] = record(name);
  // What goes to the sharing panel.
  hooks.onSharing = record('onSharing');
  hooks.onUploadFeature = record('onUploadFeature');
  hooks.host = {};
  const desk = new DeskConnection('csrf-1', hooks);
  const controls = () => sockets.filter((s) => s.path === controlPath);
  // Runs the timers of at least ms (the page's waits), not its watches.
  const runTimers = (ms) => {
    for (const [id, timer] of [...timers]) {
      if (timer.ms === ms) {
        timers.delete(id);
        timer.run();
      }
    }
  };
  return { desk, sockets, controls, views, ui, timers, runTimers, options, players };
}

const screen = (id) => ({ ScrId: id, ScrWdh: 1280, ScrHgt: 800 });

/** A page started and greeted as client Client_7, with the server information's displays. */
async function connectedPage({ displays = 1, host = 1, warningsDisabled = 0, kbm = 1, hostname } = {}) {
  const page = deskPage({ hostname });
  await page.desk.start();
  const control = page.controls().at(-1);
  control.open();
  control.receive({ type: 100, ClntID: 'Client_7', ClntIsHost: host, SrvWarningsDisabled: warningsDisabled });
  control.receive({ type: 101, SvrScreens: Array.from({ length: displays }, (_, i) => screen(i)), SvrPKBM: kbm,
    SvrPFeatures: 0 });
  await settle();
  return page;
}

const lastState = (ui) => ui.onState.at(-1)[0];

// What the page says when the server ends its connection with a code it
// comes back after; the server's own texts ask the user to try again.
const pageWords = {
  80: 'The desktop is switching to several displays.',
  81: 'The desktop is switching to a single display.',
  82: 'The desktop\'s displays have changed.',
  90: 'The server could not connect the video.',
  91: 'The server cannot capture the desktop\'s video at the moment.',
  92: 'The server could not connect the video.',
  94: 'The server has no resources for the video at the moment.',
  95: 'The server is busy.',
  101: 'The server could not connect the video.',
  110: 'The server is shutting down.',
  111: 'The server is restarting.',
  112: 'The server is restarting: its video capture was blocked.',
  113: 'The server is restarting: it has been very slow.',
  114: 'The desktop session changed.',
  115: 'The desktop session is being reset.',
  116: 'The desktop\'s user is signing out.',
  130: 'The display is waking up.',
};
const comeBack = Object.keys(pageWords).map(Number);
const sentAway = [70, 71, 63, 73, 211, 212];

for (const code of [...comeBack, ...sentAway]) {
  const again = comeBack.includes(code);
  test(`code ${code} ends the connection and ${again ? 'the page comes back' : 'signs the page out'}`, async () => {
    const page = await connectedPage();
    const serverText = `text of ${code}.  Please try again later.`;
    const text = again ? pageWords[code] : serverText;
    page.controls()[0].receive({ type: 109, session: -1, ErrMsg: serverText, ErrCode: code, ErrTimeout: 0 });
    page.controls()[0].close();
    await settle();
    if (!again) {
      assert.equal(lastState(page.ui), 'signed out');
      assert.deepEqual(page.ui.onError, [[text]]);
      assert.equal(page.ui.onReconnecting, undefined);
      assert.equal(page.timers.size, 0, 'nothing more is planned');
      return;
    }
    assert.equal(lastState(page.ui), 'reconnecting');
    assert.equal(page.ui.onError, undefined, 'no error');
    assert.deepEqual(page.ui.onReconnecting, [[text, 500, 1]], 'the page\'s words, the wait and the attempt');
    page.runTimers(500);
    assert.deepEqual(page.ui.onReconnectAttempt, [[text, 1]]);
    await settle();
    assert.equal(page.controls().length, 2, 'a new control socket');
    page.controls()[1].open();
    page.controls()[1].receive({ type: 100, ClntID: 'Client_8', ClntIsHost: 1 });
    assert.equal(page.ui.onReconnected.length, 1);
    assert.notEqual(lastState(page.ui), 'reconnecting');
    assert.ok(!page.ui.onState.some(([state]) => state === 'signed out'), 'never signed out');
  });
}

test('failed attempts wait longer, keep the reason and count on; a greeting starts the count again', async () => {
  const page = await connectedPage();
  const text = pageWords[90];
  page.controls()[0].receive({ type: 109, session: -1, ErrMsg: 'Couldn\'t connect to video stream.  Please try again later.',
    ErrCode: 90, ErrTimeout: 0 });
  page.controls()[0].close();
  page.options.refuseControl = true;
  for (const wait of [500, 1000, 2000]) {
    page.runTimers(wait);
    await settle();
  }
  assert.deepEqual(page.ui.onReconnecting, [[text, 500, 1], [text, 1000, 2], [text, 2000, 3], [text, 4000, 4]]);
  assert.deepEqual(page.ui.onReconnectAttempt, [[text, 1], [text, 2], [text, 3]]);
  assert.equal(lastState(page.ui), 'reconnecting');
  page.options.refuseControl = false;
  page.runTimers(4000);
  await settle();
  const control = page.controls().at(-1);
  control.open();
  control.receive({ type: 100, ClntID: 'Client_9', ClntIsHost: 1 });
  control.close();
  await settle();
  assert.deepEqual(page.ui.onReconnecting.at(-1), ['', 500, 1], 'a new loss starts from the first wait');
});

test('a server that knows no session of the page any more signs it out', async () => {
  const page = await connectedPage();
  page.controls()[0].close();
  page.options.refuseControl = true;
  page.options.mainPage = { status: 200, text: '<body id="signin-page">' };
  page.runTimers(500);
  await settle();
  assert.equal(lastState(page.ui), 'signed out');
  assert.equal(page.ui.onSignedOut.length, 1);
});

test('one display of several that ends alone is set up again; the connection stays', async () => {
  const page = await connectedPage({ displays: 2 });
  const control = page.controls()[0];
  const videoOf = (display) => page.sockets.filter((s) => s.path === `/ws/desktop/screen/Client_7/${display}`);
  assert.equal(videoOf(1).length, 1);
  const text = pageWords[101];
  control.receive({ type: 109, session: 1, ErrMsg: 'Couldn\'t connect video stream.  Please try again later.',
    ErrCode: 101, ErrTimeout: 8400 });
  videoOf(1)[0].close();
  assert.deepEqual(page.ui.onDisplayReconnecting, [[1, text, 500]]);
  assert.equal(page.ui.onError, undefined);
  assert.ok(!page.ui.onState.some(([state]) => state === 'reconnecting'), 'the connection is not given up');
  const setupsBefore = control.sent.filter((m) => m.type === 12 && m.session === 1).length;
  page.runTimers(500);
  await settle();
  assert.equal(videoOf(1).length, 2, 'a new video socket for display 1');
  assert.equal(control.sent.filter((m) => m.type === 12 && m.session === 1).length, setupsBefore + 1,
    'display 1 is set up again');
  assert.equal(videoOf(0)[0].readyState, 0, 'display 0 keeps its socket');
  assert.equal(page.controls().length, 1, 'the same control connection');

  // Ended again before a picture: a longer wait. A code that does not ask it
  // back leaves the display closed.
  videoOf(1)[1].close();
  assert.deepEqual(page.ui.onDisplayReconnecting.at(-1), [1, '', 1000]);
  page.runTimers(1000);
  await settle();
  const sentAwayText = 'Can\'t connect video.  Encoding format not supported.';
  control.receive({ type: 109, session: 0, ErrMsg: sentAwayText, ErrCode: 93, ErrTimeout: 0 });
  videoOf(0)[0].close();
  assert.deepEqual(page.ui.onProblem, [[sentAwayText]]);
  assert.equal(page.ui.onDisplayReconnecting.length, 2, 'display 0 is not set up again');
  assert.equal(page.controls()[0].readyState, 1, 'the control connection stays');
});

test('a page with one display takes a code for display 0 as the end of its connection', async () => {
  const page = await connectedPage({ displays: 1 });
  page.controls()[0].receive({ type: 109, session: 0, ErrMsg: 'x', ErrCode: 90, ErrTimeout: 0 });
  page.sockets.find((s) => s.path.startsWith('/ws/desktop/screen/')).close();
  assert.equal(page.ui.onDisplayReconnecting, undefined);
  page.controls()[0].close();
  await settle();
  assert.equal(lastState(page.ui), 'reconnecting');
});

test('who may take keyboard and mouse', async () => {
  const rows = [
    { name: 'a host', host: 1, canTake: true, localWarning: false },
    { name: 'a guest', host: 0, canTake: false, localWarning: false },
    { name: 'a local host page, local browsers kept to viewing', host: 1, hostname: '127.0.0.1', canTake: false,
      localWarning: true },
    { name: 'a local host page, local browsers not limited', host: 1, hostname: '127.0.0.1', warningsDisabled: 2,
      canTake: true, localWarning: false },
  ];
  for (const row of rows) {
    const page = await connectedPage({ host: row.host, hostname: row.hostname, warningsDisabled: row.warningsDisabled,
      kbm: 0 });
    const [shown] = page.ui.onControl.at(-1);
    assert.equal(shown.kbm, false, row.name);
    assert.equal(shown.canTake, row.canTake, row.name);
    assert.equal(shown.localWarning, row.localWarning, row.name);
    page.desk.takeControl();
    const asked = page.controls()[0].sent.filter((m) => m.type === 51);
    assert.deepEqual(asked, row.host ? [{ type: 51, MUCtlCID: 'Client_7', MUCtlVal: 1 }] : [], row.name);
    page.controls()[0].receive({ type: 156, KBMCtrlVal: 1 });
    assert.equal(page.ui.onControl.at(-1)[0].canTake, false, `${row.name}: given them, nothing to take`);
  }
});

test('a stalled capture is told to the view of its display only; other warnings go to the page', async () => {
  const page = await connectedPage({ displays: 2 });
  const control = page.controls()[0];
  const stalled = 'Capture of video stream has stalled.';
  control.receive({ type: 108, session: 1, WarnCode: 22, WarnDispTime: 0, WarnMsg: stalled, WarnSet: 1 });
  control.receive({ type: 108, session: 1, WarnCode: 22, WarnDispTime: 0, WarnMsg: stalled, WarnSet: 1 });
  control.receive({ type: 108, session: 1, WarnCode: 22, WarnDispTime: 0, WarnMsg: stalled, WarnSet: 0 });
  // A display the page does not show has no picture to speak of.
  control.receive({ type: 108, session: 5, WarnCode: 22, WarnDispTime: 0, WarnMsg: stalled, WarnSet: 1 });
  control.receive({ type: 108, session: 0, WarnCode: 19, WarnDispTime: 6000, WarnMsg: 'slow', WarnSet: 1 });
  const [first, second] = page.views;
  assert.deepEqual(second.stallsTold, [[true, stalled], [true, stalled], [false, stalled]], 'every stall, and its clear');
  assert.deepEqual(first.stallsTold, []);
  assert.deepEqual(page.ui.onWarning, [['19/0', 'slow', true, 6000]]);
  // The view's own notices keep the page's usual time unless they name one.
  second.hooks.onNotice('capture-stalled 1', stalled, 0);
  second.hooks.onNotice('frame-rate 1', 'rate');
  second.hooks.onNotice('capture-stalled 1', null, 0);
  assert.deepEqual(page.ui.onWarning.slice(1), [['capture-stalled 1', stalled, true, 0], ['frame-rate 1', 'rate', true, 15000],
    ['capture-stalled 1', '', false, 0]]);
});

test('what the page is told of keyboard and mouse changing hands', async () => {
  const rows = [
    { name: 'a host', host: 1, canTake: true },
    { name: 'a guest', host: 0, canTake: false },
    { name: 'a local host page, local browsers kept to viewing', host: 1, hostname: '127.0.0.1', canTake: false },
  ];
  for (const row of rows) {
    const page = await connectedPage({ host: row.host, hostname: row.hostname, kbm: 0 });
    const control = page.controls()[0];
    const list = (more) => control.receive({ type: 154, CStatsList: [{ CSID: 'Client_7', CSCtrl: 0 }], ...more });

    // Kept for a holder whose connection was lost: for whom, until when; said once.
    const before = Date.now();
    list({ CSKbmKeptFor: 'alice', CSKbmKeptMs: 30000 });
    list({ CSKbmKeptFor: 'alice', CSKbmKeptMs: 29000 });
    assert.equal(page.ui.onHands.length, 1, `${row.name}: a list that says the same says nothing new`);
    const [kept] = page.ui.onHands[0];
    assert.equal(kept.kind, 'kept', row.name);
    assert.equal(kept.name, 'alice', row.name);
    assert.ok(kept.until >= before + 30000 && kept.until <= Date.now() + 30000, `${row.name}: ${kept.until}`);

    // Free since their holder's end: who, how, and whether this page may take them.
    list({ CSKbmFreedFrom: 'alice', CSKbmFreedHow: 'graceOver' });
    const [free] = page.ui.onHands.at(-1);
    assert.deepEqual({ ...free }, { kind: 'free', name: 'alice', how: 'graceOver', canTake: row.canTake,
      guest: !row.host }, row.name);
    list({});
    assert.equal(page.ui.onHands.at(-1)[0], null, `${row.name}: a plain list clears it`);

    // The list itself, with this page's client id, for the page's notice.
    assert.deepEqual(JSON.parse(JSON.stringify(page.ui.onClientList.at(-1))),
      [[{ CSID: 'Client_7', CSCtrl: 0 }], 'Client_7'], row.name);

    // Given them after having been without: yours, after what was said last.
    list({ CSKbmKeptFor: 'alice', CSKbmKeptMs: 1000 });
    list({});
    control.receive({ type: 156, KBMCtrlVal: 1 });
    const [yours] = page.ui.onHandsMoved.at(-1);
    assert.equal(yours.kind, 'yours', row.name);
    assert.equal(yours.after.kind, 'kept', row.name);
    assert.equal(yours.after.name, 'alice', row.name);

    // Asked for by this page: no wait ran out, whatever was said before.
    if (row.canTake) {
      control.receive({ type: 156, KBMCtrlVal: 0, KBMCtrlBy: 'bob' });
      list({ CSKbmKeptFor: 'bob', CSKbmKeptMs: 5000 });
      page.desk.takeControl();
      control.receive({ type: 156, KBMCtrlVal: 1 });
      const [asked] = page.ui.onHandsMoved.at(-1);
      assert.equal(asked.kind, 'yours', row.name);
      assert.equal(asked.after, null, `${row.name}: taken, not waited for`);
      list({});
    }

    // Taken by another client, with the page there or away at the time.
    control.receive({ type: 156, KBMCtrlVal: 0, KBMCtrlBy: 'bob' });
    assert.deepEqual({ ...page.ui.onHandsMoved.at(-1)[0] }, { kind: 'taken', name: 'bob', away: false }, row.name);
    control.receive({ type: 156, KBMCtrlVal: 0, KBMCtrlBy: 'carol', KBMCtrlAway: 1 });
    assert.deepEqual({ ...page.ui.onHandsMoved.at(-1)[0] }, { kind: 'taken', name: 'carol', away: true }, row.name);

    // A free word does not outlive the connection it was said on.
    list({ CSKbmFreedFrom: 'bob', CSKbmFreedHow: 'signedOut' });
    assert.equal(page.ui.onHands.at(-1)[0].kind, 'free', row.name);
    control.close();
    await settle();
    assert.equal(page.ui.onHands.at(-1)[0], null, `${row.name}: cleared with the connection`);
  }
});

test('the multi-user exchange goes to the sharing panel, and the end of the connection with it', async () => {
  const page = await connectedPage();
  const control = page.controls()[0];
  const told = () => (page.ui.onSharing ?? []).map(([message]) => (message ? message.type : null));
  assert.deepEqual(told(), [100, 101], 'who the page is and what it is offered');
  const panel = [140, 141, 144, 154, 161, 165, 170, 190];
  for (const type of [...panel, 108, 156, 206]) control.receive({ type });
  assert.deepEqual(told().slice(2), panel);
  control.close();
  await settle();
  assert.equal(told().at(-1), null, 'the connection ended');
});

test('every server information tells the page the feature bits it offers this sign-in', async () => {
  const page = await connectedPage();
  const control = page.controls()[0];
  control.receive({ type: 101, SvrScreens: [screen(0)], SvrPKBM: 1, SvrPFeatures: 0x400 | 0x800 });
  control.receive({ type: 103, SvrScreens: [screen(0)], SvrPKBM: 1, SvrPFeatures: 0x100 });
  await settle();
  assert.deepEqual(page.ui.onFeatures.map(([bits]) => bits), [0, 0xc00, 0x100]);
});

test('after a restart, keyboard and mouse go back to the host\'s page that held them; the page back first says nothing of having them', async () => {
  const rows = [
    { name: 'a host that held them, back second', host: 1, held: 1, backWith: 0, asks: true },
    { name: 'a host that held them, back first', host: 1, held: 1, backWith: 1, asks: false },
    { name: 'a local host page of a server that keeps local browsers to viewing', host: 1, held: 1, backWith: 0,
      hostname: '127.0.0.1', asks: false },
    { name: 'a host that held them, ended by a change of displays (the server keeps them for it)', host: 1, held: 1,
      backWith: 0, code: 82, asks: false },
  ];
  /** Ends the page's connection with the code; its next control socket, greeted as Client_9. */
  const endedAndBack = async (page, code, host) => {
    page.controls()[0].receive({ type: 109, session: -1, ErrMsg: 'reset', ErrCode: code });
    page.controls()[0].close();
    await settle();
    page.runTimers(500);
    await settle();
    const control = page.controls()[1];
    control.open();
    control.receive({ type: 100, ClntID: 'Client_9', ClntIsHost: host });
    return control;
  };
  for (const row of rows) {
    const page = await connectedPage({ host: row.host, kbm: row.held, hostname: row.hostname });
    const control = await endedAndBack(page, row.code ?? 115, row.host);
    control.receive({ type: 101, SvrScreens: [screen(0)], SvrPKBM: row.backWith, SvrPFeatures: 0 });
    const asked = control.sent.filter((m) => m.type === 51);
    assert.deepEqual(asked, row.asks ? [{ type: 51, MUCtlCID: 'Client_9', MUCtlVal: 1 }] : [], row.name);
    if (!row.asks) continue;
    control.receive({ type: 156, KBMCtrlVal: 1 });
    assert.deepEqual({ ...page.ui.onHandsMoved.at(-1)[0] }, { kind: 'yours', after: null, back: true }, row.name);
    // Asked once: a later loss and return are no restart's.
    control.receive({ type: 101, SvrScreens: [screen(0)], SvrPKBM: 0, SvrPFeatures: 0 });
    assert.equal(control.sent.filter((m) => m.type === 51).length, 1, row.name);
  }

  // The page that had not held them: back first, it holds them for that moment only.
  const other = await connectedPage({ kbm: 0 });
  other.controls()[0].receive({ type: 154, CStatsList: [{ CSID: 'Client_7', CSName: 'admin', CSCtrl: 0 },
    { CSID: 'Client_6', CSName: 'admin', CSCtrl: 1 }] });
  const control = await endedAndBack(other, 115, 1);
  control.receive({ type: 156, KBMCtrlVal: 1 });
  control.receive({ type: 101, SvrScreens: [screen(0)], SvrPKBM: 1, SvrPFeatures: 0 });
  assert.equal(other.ui.onHandsMoved.at(-1)[0], null, 'nothing said of having them');
  assert.deepEqual(control.sent.filter((m) => m.type === 51), []);
  control.receive({ type: 156, KBMCtrlVal: 0, KBMCtrlBy: 'admin' });
  assert.deepEqual({ ...other.ui.onHandsMoved.at(-1)[0] }, { kind: 'taken', name: 'admin', away: false, back: true });
  // Once back with their holder, a later taking is an ordinary one.
  control.receive({ type: 156, KBMCtrlVal: 1 });
  control.receive({ type: 156, KBMCtrlVal: 0, KBMCtrlBy: 'admin' });
  assert.deepEqual({ ...other.ui.onHandsMoved.at(-1)[0] }, { kind: 'taken', name: 'admin', away: false });
});

test('what follows this page\'s own requests about keyboard and mouse is named from them', async () => {
  const page = await connectedPage({ kbm: 1 });
  const control = page.controls()[0];
  const list = (holder, more = {}) => control.receive({ type: 154, CStatsList: [
    { CSID: 'Client_7', CSName: 'admin', CSCtrl: holder === 'Client_7' ? 1 : 0 },
    { CSID: 'Client_8', CSName: 'Gwen', CSCtrl: holder === 'Client_8' ? 1 : 0 }], ...more });
  // Given to a guest: the loss names to whom.
  list('Client_7');
  page.desk.send({ type: 51, MUCtlCID: 'Client_8', MUCtlVal: 1 });
  control.receive({ type: 156, KBMCtrlVal: 0, KBMCtrlBy: 'Gwen' });
  assert.deepEqual({ ...page.ui.onHandsMoved.at(-1)[0] }, { kind: 'taken', name: 'Gwen', away: false, to: 'Client_8' });
  // Withdrawn from it: the free word says this page did it, and from whom;
  // a list still in flight that shows the guest holding them changes nothing.
  list('Client_8');
  page.desk.send({ type: 51, MUCtlCID: 'Client_8', MUCtlVal: 0 });
  list('Client_8');
  list(null, { CSKbmFreedFrom: 'Gwen', CSKbmFreedHow: 'released' });
  assert.deepEqual({ ...page.ui.onHands.at(-1)[0] }, { kind: 'free', name: 'Gwen', how: 'released', canTake: true,
    guest: false, releasedBy: 'this page', from: 'Client_8' });
  list(null, { CSKbmFreedFrom: 'Gwen', CSKbmFreedHow: 'released' });
  assert.equal(page.ui.onHands.at(-1)[0].releasedBy, 'this page', 'said again the same');
  // The request had its answer: a later release of another's is not this page's.
  list('Client_8');
  list(null, { CSKbmFreedFrom: 'Gwen', CSKbmFreedHow: 'released' });
  assert.deepEqual({ ...page.ui.onHands.at(-1)[0] }, { kind: 'free', name: 'Gwen', how: 'released', canTake: true,
    guest: false });
  // This page lets its own go: the list may come before the word that it lost them.
  list('Client_7');
  control.receive({ type: 156, KBMCtrlVal: 1 });
  page.desk.send({ type: 51, MUCtlCID: 'Client_7', MUCtlVal: 0 });
  list(null, { CSKbmFreedFrom: 'admin', CSKbmFreedHow: 'released' });
  control.receive({ type: 156, KBMCtrlVal: 0 });
  assert.deepEqual({ ...page.ui.onHands.at(-1)[0] }, { kind: 'free', name: 'admin', how: 'released', canTake: true,
    guest: false, releasedBy: 'this page', from: 'Client_7' });
});

// Server feature bits of the clipboard, the upload and the sound.
const pasteBit = 0x100;
const copyBit = 0x200;
const uploadBit = 0x2000;
const audioBit = 0x8;

test('copy and paste are offered only while the server offers them and the page holds keyboard and mouse', async () => {
  const rows = [
    { name: 'both offered, keyboard and mouse held', features: copyBit | pasteBit, kbm: 1, shown: [true, true] },
    { name: 'both offered, view only', features: copyBit | pasteBit, kbm: 0, shown: [false, false] },
    { name: 'copy only, held', features: copyBit, kbm: 1, shown: [true, false] },
    { name: 'paste only, held', features: pasteBit, kbm: 1, shown: [false, true] },
    { name: 'neither, held', features: 0, kbm: 1, shown: [false, false] },
  ];
  for (const row of rows) {
    const page = await connectedPage({ kbm: row.kbm });
    const control = page.controls()[0];
    control.receive({ type: 101, SvrScreens: [screen(0)], SvrPKBM: row.kbm, SvrPFeatures: row.features });
    const shown = () => { const { copy, paste } = page.ui.onClipboardFeatures.at(-1)[0]; return [copy, paste]; };
    assert.deepEqual(shown(), row.shown, row.name);
    // What the page sends for its buttons and Ctrl+V's text: nothing that the server would drop.
    page.desk.requestCopy();
    page.desk.pasteText('text');
    assert.deepEqual(control.sent.filter((m) => m.type === 106 || m.type === 105).map((m) => m.type),
      [...(row.shown[0] ? [106] : []), ...(row.shown[1] ? [105] : [])], row.name);
  }
});

test('copy and paste come and go with keyboard and mouse', async () => {
  const page = await connectedPage({ kbm: 1 });
  const control = page.controls()[0];
  control.receive({ type: 101, SvrScreens: [screen(0)], SvrPKBM: 1, SvrPFeatures: copyBit | pasteBit });
  const shown = () => { const { copy, paste } = page.ui.onClipboardFeatures.at(-1)[0]; return [copy, paste]; };
  assert.deepEqual(shown(), [true, true]);
  control.receive({ type: 156, KBMCtrlVal: 0, KBMCtrlBy: 'Gwen' });
  assert.deepEqual(shown(), [false, false], 'taken by another client');
  page.desk.requestCopy();
  assert.deepEqual(control.sent.filter((m) => m.type === 106), [], 'no copy request without them');
  control.receive({ type: 156, KBMCtrlVal: 1 });
  assert.deepEqual(shown(), [true, true], 'given back');
});

test('the upload control follows the server\'s upload bit and names its limit', async () => {
  const page = await connectedPage();
  const control = page.controls()[0];
  control.receive({ type: 101, SvrScreens: [screen(0)], SvrPKBM: 1, SvrPFeatures: uploadBit, SvrUploadLimit: 104857600 });
  control.receive({ type: 103, SvrScreens: [screen(0)], SvrPKBM: 1, SvrPFeatures: 0, SvrUploadLimit: 'x' });
  assert.deepEqual(page.ui.onUploadFeature.slice(-2).map(([told]) => ({ ...told })),
    [{ offered: true, limit: 104857600 }, { offered: false, limit: 0 }]);
});

test('a guest\'s sound paused by a host says so, from the greeting and from the audio state', async () => {
  const rows = [
    { name: 'a guest paused before it joined', host: 0, pausedAtStart: 1, after: [[6, true], [7, false]] },
    { name: 'a guest paused and resumed later', host: 0, pausedAtStart: 0, after: [[6, true], [1, true], [7, false]] },
    { name: 'a host is never paused', host: 1, pausedAtStart: 1, after: [[6, false], [7, false]] },
  ];
  for (const row of rows) {
    const page = deskPage();
    await page.desk.start();
    const control = page.controls().at(-1);
    control.open();
    control.receive({ type: 100, ClntID: 'Client_7', ClntIsHost: row.host, AudioPaused: row.pausedAtStart });
    control.receive({ type: 101, SvrScreens: [screen(0)], SvrPKBM: 0, SvrPFeatures: audioBit, SvrPAudioOn: 1 });
    await settle();
    const [player] = page.players;
    assert.ok(player, row.name);
    assert.equal(player.heldByHost, row.host === 0 && row.pausedAtStart === 1, `${row.name}: at the start`);
    for (const [status, held] of row.after) {
      control.receive({ type: 190, SvrAudioStatus: status, SrvAudioMsg: '' });
      assert.equal(player.heldByHost, held, `${row.name}: after ${status}`);
    }
  }
});
