// What the browser tests do on the server's pages: sign in through the
// sign-in page's own form, and record every WebSocket the page opens with
// every frame in both directions.

/** Fills the sign-in form and clicks its button; the server's reply. */
export async function submitSignIn(page, username, secret, timeout) {
  await page.locator('#inputUsername').fill(username);
  await page.locator('#inputPassword').fill(secret);
  // Both waits are awaited together: a click that fails must not leave the
  // response's wait to reject later, unheard, when the page is gone.
  const [reply] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === '/auth/signin' && r.request().method() === 'POST', { timeout }),
    page.locator('#signin-button').click(),
  ]);
  return reply;
}

/**
 * Records the page's WebSockets from now on: a list of
 * { ws, url, sent, received, closedAt }, frames as { at, payload }, kept in order.
 */
export function recordSockets(page) {
  const sockets = [];
  page.on('websocket', (ws) => {
    const record = { ws, url: ws.url(), sent: [], received: [], closedAt: null };
    ws.on('framesent', (f) => record.sent.push({ at: Date.now(), payload: f.payload }));
    ws.on('framereceived', (f) => record.received.push({ at: Date.now(), payload: f.payload }));
    ws.on('close', () => { record.closedAt = Date.now(); });
    sockets.push(record);
  });
  return sockets;
}

/** The JSON text frames of a list of frames, parsed; binary and unreadable frames left out. */
export function jsonFrames(frames) {
  const out = [];
  for (const frame of frames) {
    if (typeof frame.payload !== 'string') continue;
    try {
      out.push({ at: frame.at, text: frame.payload, message: JSON.parse(frame.payload) });
    } catch {
      // not JSON: the ticket frame is, anything else is not ours to judge here
    }
  }
  return out;
}

/**
 * Starts Chromium (with browserArgs) on the world's server, signs in and
 * waits for the main page; resolves with { context, page, sockets } (sockets
 * as recordSockets).
 */
export async function openDesk(world, playwright, { username, password, viewport, timeout, browserArgs = [] }) {
  const context = await world.launchBrowser(playwright, browserArgs);
  const page = context.pages()[0] ?? (await context.newPage());
  if (viewport) await page.setViewportSize(viewport);
  page.on('console', (m) => world.consoleLines.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => world.consoleLines.push(`pageerror: ${e.message}`));
  const sockets = recordSockets(page);
  await page.goto(`https://127.0.0.1:${world.port}/`);
  await page.locator('#signin-form').waitFor({ timeout });
  const accepted = await submitSignIn(page, username, password, timeout);
  if (accepted.status() !== 200) throw new Error(`sign-in refused: HTTP ${accepted.status()}`);
  await page.locator('body#desk-page').waitFor({ timeout });
  return { context, page, sockets };
}

/** Uploads one file through a FormData built on the page from the bytes of a file of the test. */
export async function uploadFromPage(page, filePath, formName) {
  await page.evaluate(() => {
    if (!document.getElementById('e2e-upload')) {
      const input = document.createElement('input');
      input.type = 'file';
      input.id = 'e2e-upload';
      document.body.appendChild(input);
    }
  });
  await page.setInputFiles('#e2e-upload', filePath);
  return page.evaluate(async (asName) => {
    const file = document.getElementById('e2e-upload').files[0];
    const form = new FormData();
    form.append('CSRFToken', document.body.dataset.csrfToken);
    form.append('file', file, asName ?? file.name);
    const reply = await fetch('/api/filetransfer/upload', { method: 'POST', body: form, credentials: 'same-origin' });
    return { status: reply.status, body: await reply.text() };
  }, formName ?? null);
}

/** Asks the server for a restart through the web API from the page; { status, body } of the reply. */
export function requestRestart(page) {
  return page.evaluate(async () => {
    const form = new URLSearchParams({ CSRFToken: document.body.dataset.csrfToken });
    const answer = await fetch('/api/service/restart', { method: 'POST', body: form, credentials: 'same-origin' });
    return { status: answer.status, body: await answer.text() };
  });
}

/**
 * What the main page shows: its notices, the connection state, the painted
 * frames of display 0, and whether the document carries the mark a test set
 * (window.e2eSamePage), which a reload would lose.
 */
export function pageState(page) {
  return page.evaluate(() => ({
    notices: [...document.querySelectorAll('#notices li')].map((li) => li.textContent),
    state: document.getElementById('connection-state').textContent,
    frames: Number(document.querySelector('canvas.display[data-display="0"]')?.dataset.frames ?? 0),
    mark: window.e2eSamePage === true,
  }));
}

/** Opens the page's participants panel. */
export async function openPanel(page, timeout) {
  if (await page.locator('#sharing').isHidden()) await page.locator('#sharing-toggle').click();
  await page.locator('#sharing').waitFor({ state: 'visible', timeout });
}

/** The panel's row of a client, once it offers the action (a class of its button). */
export async function rowButton(page, clientId, kind, timeout) {
  const button = page.locator(`#participants li[data-client-id="${clientId}"] button.${kind}`);
  await button.waitFor({ state: 'visible', timeout });
  return button;
}
