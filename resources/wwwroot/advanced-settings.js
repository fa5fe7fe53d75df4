// The administration page, opened beside the desktop's page: the server's
// settings grouped by their path (expert ones behind a switch), each with an
// input fit for its type, its default and a way back to it; who is using the
// machine; a restart with a confirmation; the logs where the server offers
// them. Every change goes to the server with the session's CSRF token, and
// the server's answer, a refusal with its reason included, is shown as it is.
'use strict';

const kivAdmin = (() => {
  // What the server lists a secret's value (and default) as; posted back it
  // means "unchanged".
  const mask = '********';
  // The setting that switches the log viewer, whose links this page offers.
  const logViewerKey = 'Server.LogViewer.Enabled';
  const sizeFactors = { k: 1024, m: 1024 * 1024, g: 1024 * 1024 * 1024 };
  const sizePattern = /^([+-]?\d+(?:\.\d+)?)\s*([kmg])?$/i;
  const usersRefreshMs = 10000;
  const restartPollMs = 1000;
  const restartWaitMs = 120000;

  function isSecret(entry) {
    return Number(entry.type) === 0 && entry.value === mask && entry.defaultValue === mask;
  }

  // The input for an entry: a choice for any entry with allowed values (type
  // 4 always has them), then by type code: 1 a whole number with size
  // suffixes, 2 a number, 3 on/off, else text (a secret's kept masked).
  function inputKind(entry) {
    if (Array.isArray(entry.elements) || Number(entry.type) === 4) return 'choice';
    switch (Number(entry.type)) {
      case 1: return 'integer';
      case 2: return 'number';
      case 3: return 'onoff';
      default: return isSecret(entry) ? 'secret' : 'text';
    }
  }

  function boolOf(text) {
    return /^(true|yes|on|1)$/i.test(String(text).trim());
  }

  // A whole number as the server reads it: digits with an optional fraction
  // and one of the suffixes k, m, g (powers of 1024). Returns { ok, value:
  // the text to send, number } or { ok: false, reason }. The server takes an
  // upper-case K as no suffix at all, so every suffix is sent in lower case.
  function parseSize(text) {
    const trimmed = String(text).trim();
    const found = sizePattern.exec(trimmed);
    if (!found) {
      return { ok: false, reason: 'Not a whole number: digits, optionally followed by k, m or g.' };
    }
    const suffix = (found[2] || '').toLowerCase();
    const base = Number(found[1]);
    const number = suffix ? Math.floor(base * sizeFactors[suffix] + 0.5) : base;
    return { ok: true, value: found[1] + suffix, number };
  }

  // Whether text may be sent for the entry; { ok, value (to send), hint } or
  // { ok: false, reason }. The range is the server's to check.
  function checkValue(entry, text) {
    switch (inputKind(entry)) {
      case 'integer': {
        const size = parseSize(text);
        if (!size.ok) return size;
        return { ok: true, value: size.value, hint: size.value === String(size.number) ? '' : '= ' + size.number };
      }
      case 'number': {
        const trimmed = String(text).trim();
        if (trimmed === '' || !Number.isFinite(Number(trimmed))) return { ok: false, reason: 'Not a number.' };
        return { ok: true, value: trimmed, hint: '' };
      }
      case 'onoff':
        return { ok: true, value: boolOf(text) ? 'true' : 'false', hint: '' };
      case 'choice': {
        const allowed = Array.isArray(entry.elements) ? entry.elements : [];
        if (allowed.length && !allowed.includes(text)) return { ok: false, reason: 'Not one of the allowed values.' };
        return { ok: true, value: text, hint: '' };
      }
      default:
        return { ok: true, value: String(text), hint: '' };
    }
  }

  // Whether the text in an entry's input differs from the entry's value.
  function differs(entry, text) {
    const kind = inputKind(entry);
    if (kind === 'onoff') return boolOf(text) !== boolOf(entry.value);
    if (kind === 'secret') return text !== mask;
    return String(text) !== entry.value;
  }

  function atDefault(entry) {
    return inputKind(entry) === 'onoff' ? boolOf(entry.value) === boolOf(entry.defaultValue)
      : entry.value === entry.defaultValue;
  }

  const byCodeUnits = (a, b) => (a < b ? -1 : a > b ? 1 : 0);

  // The listing's settings by their path: [{ path, keys }], paths and keys
  // in byte order, as the server lists them.
  function groupSettings(settings) {
    const groups = new Map();
    for (const key of Object.keys(settings || {})) {
      const entry = settings[key];
      const path = typeof entry.path === 'string' ? entry.path : key.slice(0, Math.max(0, key.lastIndexOf('.')));
      if (!groups.has(path)) groups.set(path, []);
      groups.get(path).push(key);
    }
    return [...groups.keys()].sort(byCodeUnits).map((path) => ({ path, keys: groups.get(path).sort(byCodeUnits) }));
  }

  function isVisible(key, entry, { expert, filter }) {
    if (entry.expertSetting === true && !expert) return false;
    const wanted = String(filter || '').trim().toLowerCase();
    return !wanted || key.toLowerCase().includes(wanted);
  }

  // The server's reason for a refused request ({ status, data }): its
  // message (with the title in front when asked for), else what the HTTP
  // answer says.
  function refusalText(reply, withTitle) {
    const data = reply.data;
    if (data && typeof data === 'object' && data.success !== true) {
      const parts = withTitle ? [data.error, data.message] : [data.message || data.error];
      const text = parts.filter((part) => part).join(' ');
      if (text) return text;
    }
    if (reply.status === 0) return 'No answer from the server.';
    return 'HTTP ' + reply.status;
  }

  // What a change's answer means for the user: { ok, text, restart }.
  function answerText(reply) {
    const data = reply.data;
    if (!data || data.success !== true) return { ok: false, text: 'Refused: ' + refusalText(reply, false), restart: false };
    let text = 'Done.';
    if (data.restartRequired) text += ' Takes effect after a restart of the server.';
    if (data.newSessionRequired) text += ' Takes effect in new sessions: sign in again.';
    return { ok: true, text, restart: data.restartRequired === true };
  }

  // Whether the server offers its logs, as a settings listing says: true or
  // false, null where the listing does not tell. The listing is read again
  // after every change, so a switch shows at once; the address the page was
  // opened with says only how things were then.
  function logViewerOn(settings) {
    const entry = settings && typeof settings === 'object' ? settings[logViewerKey] : null;
    return entry && typeof entry === 'object' ? boolOf(entry.value) : null;
  }

  // The mark of a page that loaded itself again after the server restarted.
  const restartedMark = 'restarted';

  function restartedFrom(hash) {
    return String(hash || '').replace(/^#/, '') === restartedMark;
  }

  function startPage() {
    const prefix = kivUtils.pathPrefix;
    const token = document.body.dataset.csrfToken;
    const byId = (id) => document.getElementById(id);
    const pageStatus = byId('page-status');
    const settingsHost = byId('settings');
    const showExpert = byId('show-expert');
    const filter = byId('filter');
    const rows = new Map();
    const groups = [];
    const restartKeys = new Set();

    function say(element, text, kind) {
      element.textContent = text;
      element.className = 'result' + (kind ? ' ' + kind : '');
    }

    function showPageStatus(text, kind) {
      pageStatus.textContent = text;
      pageStatus.className = 'status' + (kind ? ' ' + kind : '');
      pageStatus.hidden = !text;
    }

    // One request below the path prefix: { status (0 without an answer),
    // data (the parsed JSON, or null) }.
    async function request(path, options = {}) {
      let reply;
      try {
        reply = await fetch(prefix + path, { credentials: 'same-origin', cache: 'no-store', ...options });
      } catch (e) {
        return { status: 0, data: null };
      }
      let data = null;
      try {
        data = await reply.json();
      } catch (e) {
        data = null;
      }
      return { status: reply.status, data };
    }

    function post(path, fields) {
      return request(path, {
        method: 'POST',
        headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
        body: new URLSearchParams({ ...fields, CSRFToken: token }).toString(),
      });
    }

    const wait = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

    // --- settings ---

    function readInput(row) {
      return row.kind === 'onoff' ? (row.input.checked ? 'true' : 'false') : row.input.value;
    }

    function writeInput(row, value) {
      if (row.kind === 'onoff') {
        row.input.checked = boolOf(value);
        return;
      }
      if (row.kind === 'choice' && ![...row.input.options].some((option) => option.value === value)) {
        // A value outside the list (as the file may hold it) is still shown.
        row.input.append(new Option(value === '' ? '(empty)' : value, value));
      }
      row.input.value = value;
    }

    function defaultLabel(row) {
      if (row.kind === 'secret') return 'Default: not shown';
      if (row.kind === 'onoff') return 'Default: ' + (boolOf(row.entry.defaultValue) ? 'on' : 'off');
      return 'Default: ' + (row.entry.defaultValue === '' ? '(empty)' : row.entry.defaultValue);
    }

    function follow(row) {
      const text = readInput(row);
      const check = checkValue(row.entry, text);
      const changed = differs(row.entry, text);
      row.apply.disabled = row.busy || !changed || !check.ok;
      row.reset.disabled = row.busy || row.kind === 'secret' || atDefault(row.entry);
      row.hint.textContent = check.ok ? check.hint : check.reason;
      row.hint.className = 'hint' + (check.ok ? '' : ' error');
      row.element.classList.toggle('edited', changed);
      row.defaultText.textContent = defaultLabel(row);
    }

    function makeInput(kind, entry) {
      if (kind === 'choice') {
        const select = document.createElement('select');
        for (const value of Array.isArray(entry.elements) ? entry.elements : []) {
          select.append(new Option(value === '' ? '(empty)' : value, value));
        }
        return select;
      }
      const input = document.createElement('input');
      if (kind === 'onoff') {
        input.type = 'checkbox';
        return input;
      }
      input.type = kind === 'secret' ? 'password' : 'text';
      input.autocomplete = kind === 'secret' ? 'new-password' : 'off';
      input.spellcheck = false;
      if (kind === 'integer' || kind === 'number') input.inputMode = 'decimal';
      return input;
    }

    async function change(row, value) {
      row.busy = true;
      follow(row);
      say(row.result, 'Applying\u2026', 'busy');
      const answer = answerText(await post('/api/advanced-settings', { key: row.key, value }));
      row.busy = false;
      say(row.result, answer.text, answer.ok ? 'done' : 'error');
      if (answer.restart) {
        restartKeys.add(row.key);
        byId('restart-keys').textContent = [...restartKeys].join(', ');
        byId('restart-pending').hidden = false;
      }
      // The server's own reading of the value (2k is stored as 2048).
      if (answer.ok) await loadSettings(row.key);
      else follow(row);
    }

    function buildRow(key, entry) {
      const kind = inputKind(entry);
      const element = document.createElement('div');
      element.className = 'setting' + (entry.expertSetting === true ? ' expert' : '');
      element.dataset.key = key;
      element.dataset.kind = kind;
      const id = 'setting-' + rows.size;
      const label = document.createElement('label');
      label.htmlFor = id;
      label.textContent = key.slice(key.lastIndexOf('.') + 1);
      label.title = key;
      const input = makeInput(kind, entry);
      input.id = id;
      input.className = 'value';
      const apply = document.createElement('button');
      apply.type = 'button';
      apply.className = 'apply';
      apply.textContent = 'Apply';
      const reset = document.createElement('button');
      reset.type = 'button';
      reset.className = 'default';
      reset.textContent = 'Use default';
      const defaultText = document.createElement('span');
      defaultText.className = 'default-value';
      const hint = document.createElement('span');
      hint.className = 'hint';
      const result = document.createElement('span');
      result.className = 'result';
      result.setAttribute('role', 'status');
      element.append(label, input, apply, reset, defaultText, hint, result);
      const row = { key, entry, kind, element, input, apply, reset, defaultText, hint, result, busy: false };
      writeInput(row, kind === 'secret' ? mask : entry.value);
      // An answer concerns the value it was given for, not the one typed since.
      input.addEventListener(kind === 'onoff' || kind === 'choice' ? 'change' : 'input', () => {
        say(row.result, '');
        follow(row);
      });
      if (kind === 'secret') input.addEventListener('focus', () => input.select());
      apply.addEventListener('click', () => {
        const check = checkValue(row.entry, readInput(row));
        if (!check.ok) {
          say(row.result, check.reason, 'error');
          return;
        }
        change(row, check.value);
      });
      input.addEventListener('keydown', (event) => {
        if (event.key === 'Enter' && !apply.disabled) apply.click();
      });
      reset.addEventListener('click', () => {
        writeInput(row, row.entry.defaultValue);
        change(row, row.entry.defaultValue);
      });
      rows.set(key, row);
      follow(row);
      return element;
    }

    function applyVisibility() {
      const options = { expert: showExpert.checked, filter: filter.value };
      for (const row of rows.values()) row.element.hidden = !isVisible(row.key, row.entry, options);
      for (const group of groups) group.element.hidden = group.keys.every((key) => rows.get(key).element.hidden);
    }

    function buildSettings(settings) {
      settingsHost.replaceChildren();
      rows.clear();
      groups.length = 0;
      for (const { path, keys } of groupSettings(settings)) {
        const element = document.createElement('section');
        element.className = 'group';
        element.dataset.path = path;
        const title = document.createElement('h3');
        title.textContent = path || '(top level)';
        element.append(title);
        for (const key of keys) element.append(buildRow(key, settings[key]));
        settingsHost.append(element);
        groups.push({ element, keys });
      }
      applyVisibility();
    }

    // Reads the listing; after a change (changedKey) the rows take the
    // server's values, except where the user has typed something not yet
    // applied.
    async function loadSettings(changedKey) {
      const reply = await request('/api/advanced-settings');
      if (!reply.data || reply.data.success !== true || typeof reply.data.settings !== 'object') {
        showPageStatus('The server refused the settings: ' + refusalText(reply, true), 'error');
        for (const row of rows.values()) follow(row);
        return;
      }
      const settings = reply.data.settings;
      followLogViewer(settings);
      if (!changedKey || [...Object.keys(settings)].some((key) => !rows.has(key))) {
        buildSettings(settings);
        return;
      }
      for (const [key, row] of rows) {
        const entry = settings[key];
        if (!entry) continue;
        const edited = differs(row.entry, readInput(row));
        row.entry = entry;
        if (key === changedKey || !edited) writeInput(row, row.kind === 'secret' ? mask : entry.value);
        follow(row);
      }
    }

    showExpert.addEventListener('change', applyVisibility);
    filter.addEventListener('input', applyVisibility);

    // --- users ---

    const serviceUsers = byId('service-users');
    async function loadUsers() {
      const reply = await request('/api/users');
      const status = byId('users-status');
      if (!reply.data || reply.data.success !== true) {
        say(status, 'The server refused the list: ' + refusalText(reply, true), 'error');
        return;
      }
      const service = Array.isArray(reply.data.service) ? reply.data.service : [];
      const consoleUsers = Array.isArray(reply.data.console) ? reply.data.console : [];
      serviceUsers.replaceChildren(...service.map((user) => {
        const item = document.createElement('li');
        item.textContent = String(user.username);
        return item;
      }));
      byId('service-count').textContent = String(service.length);
      byId('console-user').textContent = consoleUsers.length ? String(consoleUsers[0].username)
        : 'nobody is signed in at the console';
      say(status, 'As of ' + new Date().toLocaleTimeString());
    }
    byId('users-refresh').addEventListener('click', loadUsers);
    setInterval(() => { if (document.visibilityState === 'visible') loadUsers(); }, usersRefreshMs);

    // --- restart ---

    const restartButton = byId('restart');
    const confirmBox = byId('restart-confirm');
    const restartStatus = byId('restart-status');

    // Which server process answers: its id and start time, or null.
    async function serverIdentity() {
      const reply = await request('/svrinfo.html?type=1201&NetProtVer=4.3&ClntVer=14.0.0');
      const data = reply.data;
      return data && data.SvrInfoPID !== undefined ? data.SvrInfoPID + '@' + data.SvrInfoStartTime : null;
    }

    async function restart() {
      confirmBox.hidden = true;
      restartButton.disabled = true;
      const before = await serverIdentity();
      const reply = await post('/api/service/restart', {});
      if (!reply.data || reply.data.success !== true) {
        say(restartStatus, 'Refused: ' + refusalText(reply, true), 'error');
        restartButton.disabled = false;
        return;
      }
      say(restartStatus, 'Restarting\u2026', 'busy');
      showPageStatus('The server is restarting. This page loads again once the server runs again.', 'busy');
      const started = Date.now();
      let gone = false;
      for (;;) {
        await wait(restartPollMs);
        const now = await serverIdentity();
        if (!now) gone = true;
        if (now && (before ? now !== before : gone)) break;
        // A slow start is said, and waited for all the same.
        if (Date.now() - started > restartWaitMs) {
          showPageStatus('The server has not come back within ' + restartWaitMs / 60000 +
            ' minutes; this page keeps waiting for it.', 'error');
        }
      }
      await renewSession();
      // Loaded again, the page shows the new server's settings with a token
      // of the new session, and stays this page.
      window.history.replaceState(null, '', '#' + restartedMark);
      window.location.reload();
    }

    // A new server process knows no session of this browser until the
    // desktop's page is asked for with the browser's reconnect cookie: the
    // desktop's own tab may have done so already, else this page does, taking
    // the new session's cookie and not the page (which would count as a
    // client coming). Whatever the answer, the reload shows where the browser
    // stands.
    async function renewSession() {
      const listing = await request('/api/advanced-settings');
      if (listing.data && listing.data.success === true) return;
      try {
        await fetch(prefix + '/tessel-desk.html', { credentials: 'same-origin', cache: 'no-store', redirect: 'manual' });
      } catch (e) {
        // The reload says what is wrong.
      }
    }

    restartButton.addEventListener('click', () => {
      confirmBox.hidden = false;
      byId('restart-no').focus();
    });
    byId('restart-no').addEventListener('click', () => {
      confirmBox.hidden = true;
      restartButton.focus();
    });
    byId('restart-yes').addEventListener('click', restart);

    // --- logs ---

    function followLogViewer(settings) {
      const on = logViewerOn(settings);
      if (on !== null) byId('logs').hidden = !on;
    }

    if (restartedFrom(window.location.hash)) {
      showPageStatus('The server has restarted: this page shows its settings now.', 'done');
      window.history.replaceState(null, '', window.location.pathname + window.location.search);
    }

    loadSettings();
    loadUsers();
  }

  return {
    mask, inputKind, isSecret, boolOf, parseSize, checkValue, differs, atDefault, groupSettings, isVisible,
    refusalText, answerText, logViewerOn, restartedFrom, startPage,
  };
})();

if (typeof document !== 'undefined' && document.body && document.body.id === 'admin-page') kivAdmin.startPage();
