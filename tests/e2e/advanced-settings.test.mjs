// The administration page's own rules, without a browser or server:
// advanced-settings.js run in a bare context. Each setting gets the input its
// type code asks for (a choice wherever allowed values are listed); whole
// numbers take the k, m and g suffixes as the server converts them and
// nothing else; a secret is kept masked until a new value is typed; the
// listing is grouped by path in byte order; expert settings and a filter
// hide rows; the server's answers read as done or refused with its reason;
// the log links follow the log viewer's setting in each listing, and a page
// loaded again after a restart knows it from its mark.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import vm from 'node:vm';

const script = fs.readFileSync(new URL('../../resources/wwwroot/advanced-settings.js', import.meta.url), 'utf8');
const admin = vm.runInNewContext(`${script}\nkivAdmin;`, {});
// What the page's functions return, as plain values of this realm.
const plain = (value) => JSON.parse(JSON.stringify(value));

const entry = (type, more = {}) => ({ path: 'Server', value: '', defaultValue: '', expertSetting: false, type, ...more });

test('each type code gets its input; allowed values make a choice whatever the type', () => {
  const cases = [
    [entry(0), 'text'],
    [entry(1), 'integer'],
    [entry(2), 'number'],
    [entry(3), 'onoff'],
    [entry(4, { elements: ['true', 'false', 'auto'] }), 'choice'],
    [entry(4), 'choice'],
    [entry(0, { elements: ['fast', 'slow'] }), 'choice'],
    [entry(1, { elements: ['1', '2'] }), 'choice'],
    [entry(0, { value: '********', defaultValue: '********' }), 'secret'],
    // A masked value alone is no secret: a secret's default is masked too.
    [entry(0, { value: '********', defaultValue: 'x' }), 'text'],
    [entry(7), 'text'],
  ];
  for (const [given, kind] of cases) assert.equal(admin.inputKind(given), kind, JSON.stringify(given));
});

test('whole numbers take k, m and g as powers of 1024, sent in lower case; other text is refused', () => {
  const accepted = [
    ['2k', '2k', 2048],
    ['2K', '2k', 2048],
    [' 3 m ', '3m', 3 * 1048576],
    ['1g', '1g', 1073741824],
    ['1.5k', '1.5k', 1536],
    ['100', '100', 100],
    ['-1', '-1', -1],
    ['+7', '+7', 7],
  ];
  for (const [text, value, number] of accepted) {
    const parsed = admin.parseSize(text);
    assert.equal(parsed.ok, true, text);
    assert.equal(parsed.value, value, text);
    assert.equal(parsed.number, number, text);
  }
  for (const text of ['', 'k', '2kb', '2 x', '0x10', '1e3', '2k2', 'twelve', '1,000']) {
    const parsed = admin.parseSize(text);
    assert.equal(parsed.ok, false, text);
    assert.match(parsed.reason, /whole number/);
  }
});

test('values are checked by kind before they are sent; the range stays with the server', () => {
  const integer = entry(1, { value: '104857600' });
  assert.deepEqual(plain(admin.checkValue(integer, '2k')), { ok: true, value: '2k', hint: '= 2048' });
  assert.deepEqual(plain(admin.checkValue(integer, '2048')), { ok: true, value: '2048', hint: '' });
  assert.equal(admin.checkValue(integer, '-99999999999').ok, true, 'out of range is the server\'s to say');
  assert.equal(admin.checkValue(integer, 'lots').ok, false);
  assert.equal(admin.checkValue(entry(2), '0.75').value, '0.75');
  assert.equal(admin.checkValue(entry(2), 'abc').ok, false);
  assert.equal(admin.checkValue(entry(2), ' ').ok, false);
  assert.equal(admin.checkValue(entry(3), 'on').value, 'true');
  assert.equal(admin.checkValue(entry(3), 'false').value, 'false');
  const choice = entry(4, { elements: ['true', 'false', 'auto'] });
  assert.equal(admin.checkValue(choice, 'auto').ok, true);
  assert.equal(admin.checkValue(choice, 'maybe').ok, false);
  assert.equal(admin.checkValue(entry(0), ' keep spaces ').value, ' keep spaces ');
});

test('a secret counts as changed only once something other than the mask is typed', () => {
  const secret = entry(0, { value: '********', defaultValue: '********' });
  assert.equal(admin.differs(secret, '********'), false);
  assert.equal(admin.differs(secret, 'new-key'), true);
  assert.equal(admin.differs(secret, ''), true, 'emptying a secret is a change');
  const onoff = entry(3, { value: 'true', defaultValue: 'false' });
  assert.equal(admin.differs(onoff, 'true'), false);
  assert.equal(admin.differs(onoff, 'false'), true);
  assert.equal(admin.atDefault(onoff), false);
  assert.equal(admin.atDefault(entry(1, { value: '5', defaultValue: '5' })), true);
});

test('the listing is grouped by path, paths and keys in byte order', () => {
  const settings = {
    'openSSL.server.certificateFile': entry(0, { path: 'openSSL.server' }),
    'Server.Port': entry(1, { path: 'Server' }),
    'Server.Auth.Enabled': entry(3, { path: 'Server.Auth' }),
    'Server.AutoLock': entry(3, { path: 'Server' }),
    'Server.Auth.DefaultTimeout': entry(1, { path: 'Server.Auth', expertSetting: true }),
    Lonely: entry(0, { path: '' }),
  };
  const groups = plain(admin.groupSettings(settings)).map((g) => [g.path, g.keys]);
  assert.deepEqual(groups, [
    ['', ['Lonely']],
    ['Server', ['Server.AutoLock', 'Server.Port']],
    ['Server.Auth', ['Server.Auth.DefaultTimeout', 'Server.Auth.Enabled']],
    ['openSSL.server', ['openSSL.server.certificateFile']],
  ]);
  assert.deepEqual(plain(admin.groupSettings({})), []);
});

test('expert settings show only behind the switch; the filter matches any part of the key', () => {
  const expert = entry(1, { expertSetting: true });
  const plain = entry(1);
  const cases = [
    ['Server.Auth.DefaultTimeout', expert, { expert: false, filter: '' }, false],
    ['Server.Auth.DefaultTimeout', expert, { expert: true, filter: '' }, true],
    ['Server.FileUpload.MaxFileSize', plain, { expert: false, filter: 'upload.max' }, true],
    ['Server.FileUpload.MaxFileSize', plain, { expert: false, filter: 'audio' }, false],
    ['Server.Auth.DefaultTimeout', expert, { expert: false, filter: 'auth' }, false],
  ];
  for (const [key, given, options, shown] of cases) assert.equal(admin.isVisible(key, given, options), shown, key);
});

test('the server\'s answers read as done, with what they need, or refused with the server\'s reason', () => {
  const cases = [
    [{ status: 200, data: { success: true, restartRequired: false, newSessionRequired: false } }, true, 'Done.'],
    [{ status: 200, data: { success: true, restartRequired: true, newSessionRequired: false } }, true,
      'Done. Takes effect after a restart of the server.'],
    [{ status: 200, data: { success: true, restartRequired: false, newSessionRequired: true } }, true,
      'Done. Takes effect in new sessions: sign in again.'],
    [{ status: 200, data: { success: false, error: 'Can\'t change advanced settings.', message: 'Config key \'x\' is y' } },
      false, 'Refused: Config key \'x\' is y'],
    [{ status: 500, data: { success: false, error: 'ServerAPI Exception',
      message: 'Value \'-1\' is too low for \'Server.FileUpload.MaxFileSize\', min. allowed value is 0' } },
    false, 'Refused: Value \'-1\' is too low for \'Server.FileUpload.MaxFileSize\', min. allowed value is 0'],
    [{ status: 403, data: { success: false, error: 'CSRFToken is invalid' } }, false, 'Refused: CSRFToken is invalid'],
    [{ status: 404, data: null }, false, 'Refused: HTTP 404'],
    [{ status: 0, data: null }, false, 'Refused: No answer from the server.'],
  ];
  for (const [reply, ok, text] of cases) {
    const answer = admin.answerText(reply);
    assert.equal(answer.ok, ok, text);
    assert.equal(answer.text, text);
  }
  assert.equal(admin.answerText(cases[1][0]).restart, true);
  assert.equal(admin.refusalText({ status: 200, data: { success: false, error: 'Can\'t view advanced settings.',
    message: '\'Advanced Settings\' tool has been disabled in the configuration file.' } }, true),
  'Can\'t view advanced settings. \'Advanced Settings\' tool has been disabled in the configuration file.');
});

test('the log links follow the log viewer\'s setting in each listing, not the page\'s address', () => {
  const listing = (value) => ({ 'Server.LogViewer.Enabled': entry(3, { value, defaultValue: 'false' }) });
  const cases = [
    ['switched on', listing('true'), true],
    ['switched off', listing('false'), false],
    ['on as the file may write it', listing('Yes'), true],
    // A listing without the entry (an older server, a filtered answer) keeps what the page showed.
    ['not in the listing', { 'Server.Port': entry(1, { value: '8443' }) }, null],
    ['no listing', null, null],
  ];
  for (const [name, settings, on] of cases) assert.equal(admin.logViewerOn(settings), on, name);
  assert.equal(admin.featuresFrom, undefined, 'the address no longer says what the page offers');
});

test('a page loaded again after a restart knows it by its mark alone', () => {
  const cases = [['#restarted', true], ['restarted', true], ['', false], ['#features=32520', false], ['#restarted&x', false]];
  for (const [hash, restarted] of cases) assert.equal(admin.restartedFrom(hash), restarted, hash);
});
