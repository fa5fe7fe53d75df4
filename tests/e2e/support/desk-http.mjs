// The server's web API spoken from node without a browser: sign-in, the main
// page's CSRF token, resource tickets, and connections that send a request
// slowly. Each may come from a source address of its own on 127.0.0.0/8, so
// one process can stand for many machines.
import https from 'node:https';
import tls from 'node:tls';

/**
 * One HTTPS request to 127.0.0.1:port; resolves with { status, headers, body,
 * ms } or rejects on a network error or after timeoutMs.
 */
export function httpsRequest(port, { method = 'GET', path = '/', headers = {}, body = null, localAddress, timeoutMs = 30_000 }) {
  const started = Date.now();
  return new Promise((resolve, reject) => {
    const request = https.request({
      host: '127.0.0.1', port, method, path, localAddress, rejectUnauthorized: false, agent: false,
      headers: { Origin: `https://127.0.0.1:${port}`, ...headers, ...(body ? { 'Content-Length': Buffer.byteLength(body) } : {}) },
    }, (reply) => {
      let text = '';
      reply.setEncoding('utf8');
      reply.on('data', (chunk) => { text += chunk; });
      reply.on('end', () => resolve({ status: reply.statusCode, headers: reply.headers, body: text, ms: Date.now() - started }));
      reply.on('error', reject);
    });
    request.setTimeout(timeoutMs, () => request.destroy(new Error(`no reply to ${method} ${path} within ${timeoutMs} ms`)));
    request.on('error', reject);
    if (body) request.write(body);
    request.end();
  });
}

/** The "name=value" parts of a reply's Set-Cookie headers. */
export function replyCookies(reply) {
  return (reply.headers['set-cookie'] ?? []).map((c) => c.split(';')[0]);
}

/**
 * Signs in through the sign-in form's endpoint; resolves with { ok, error,
 * cookie (the SID cookie's "name=value" or null), cookies (all set), ms }.
 */
export async function signInOverHttps(port, username, password, { localAddress, timeoutMs } = {}) {
  const reply = await httpsRequest(port, {
    method: 'POST', path: '/auth/signin', localAddress, timeoutMs,
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ inputUsername: username, inputPassword: password }).toString(),
  });
  let answer = {};
  try {
    answer = JSON.parse(reply.body);
  } catch {
    // not JSON: left as no success
  }
  const cookies = replyCookies(reply);
  const sid = cookies.find((c) => c.startsWith('SID='));
  return { ok: reply.status === 200 && answer.success === true && !!sid, error: answer.error ?? null, cookie: sid ?? null, cookies,
    ms: reply.ms };
}

/** The process id in the server information, or null while no server answers. */
export async function serverPid(port) {
  try {
    const reply = await httpsRequest(port, { path: '/svrinfo.html?type=1201&NetProtVer=4.3&ClntVer=14.0.0', timeoutMs: 3000 });
    return JSON.parse(reply.body).SvrInfoPID ?? null;
  } catch {
    return null;
  }
}

/**
 * A signed-in web session in node: { cookie, ticket(path) }, where ticket
 * asks for a resource ticket with the main page's CSRF token.
 */
export async function httpsSession(port, username, password, options = {}) {
  const signIn = await signInOverHttps(port, username, password, options);
  if (!signIn.ok) throw new Error(`sign-in refused: ${signIn.error}`);
  return sessionOf(port, signIn.cookie, options);
}

/** The same for a session cookie ("SID=..."); rejects when the main page is not served. */
export async function sessionOf(port, cookie, options = {}) {
  const page = await httpsRequest(port, { path: '/tessel-desk.html', headers: { Cookie: cookie }, ...options });
  const csrf = /data-csrf-token="([^"]+)"/.exec(page.body)?.[1];
  if (!csrf) throw new Error(`no CSRF token on the main page (HTTP ${page.status})`);
  return {
    cookie,
    csrf,
    async ticket(path) {
      const reply = await httpsRequest(port, {
        method: 'POST', path: '/resource-ticket', ...options,
        headers: { Cookie: cookie, 'Content-Type': 'application/x-www-form-urlencoded' },
        body: new URLSearchParams({ uri: path, CSRFToken: csrf }).toString(),
      });
      const token = reply.status === 200 ? JSON.parse(reply.body).token : null;
      if (!token) throw new Error(`no ticket for ${path}: HTTP ${reply.status} ${reply.body.slice(0, 200)}`);
      return token;
    },
  };
}

/**
 * A TLS connection that sends `text` one byte every intervalMs and never
 * finishes sooner; resolves once connected with { sent(), closed(),
 * closedAfterMs() (from the connection to its close, or null), stop() }.
 */
export function slowRequest(port, text, { intervalMs = 1000, localAddress } = {}) {
  return new Promise((resolve, reject) => {
    const socket = tls.connect({ host: '127.0.0.1', port, localAddress, rejectUnauthorized: false });
    let sent = 0;
    let closed = false;
    let timer = null;
    let connectedAt = 0;
    let closedAt = 0;
    socket.on('close', () => {
      closed = true;
      closedAt = Date.now();
      clearInterval(timer);
    });
    socket.on('data', () => {});
    socket.once('error', (e) => {
      if (!timer) reject(e);
    });
    socket.once('secureConnect', () => {
      connectedAt = Date.now();
      timer = setInterval(() => {
        if (sent < text.length && !closed) socket.write(text[sent++]);
      }, intervalMs);
      resolve({
        sent: () => sent,
        closed: () => closed,
        closedAfterMs: () => (closed ? closedAt - connectedAt : null),
        stop: () => socket.destroy(),
      });
    });
  });
}

/** The n-th address (0-based) of a block of 127.0.0.0/8 that starts at 127.<block>.0.1. */
export function loopbackAddress(block, n) {
  const host = n + 1;
  return `127.${block}.${Math.floor(host / 250)}.${(host % 250) + 1}`;
}
