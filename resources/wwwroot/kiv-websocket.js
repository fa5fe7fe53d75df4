// The server's WebSockets: each needs a one-time resource ticket for its
// path, sent as the first frame once the socket is open.
'use strict';

const kivSockets = (() => {
  const controlPath = kivUtils.pathPrefix + '/ws/desktop/ctrl';

  function screenPath(clientId, display) {
    return kivUtils.pathPrefix + '/ws/desktop/screen/' + encodeURIComponent(clientId) + '/' + display;
  }

  // The client's one audio socket (session 0).
  function audioPath(clientId) {
    return kivUtils.pathPrefix + '/ws/desktop/audio/' + encodeURIComponent(clientId) + '/0';
  }

  // options.timeoutMs: how long the ticket request may take, if limited.
  async function requestTicket(csrfToken, path, options = {}) {
    const signal = options.timeoutMs ? AbortSignal.timeout(options.timeoutMs) : undefined;
    const reply = await kivUtils.postForm('/resource-ticket', { uri: path, CSRFToken: csrfToken }, { signal });
    if (!reply || !reply.success) {
      throw new Error((reply && reply.error) || 'no ticket');
    }
    return reply.token;
  }

  // Resolves with a WebSocket that is opening; the ticket goes first, the
  // server refuses the socket without it. options as requestTicket's.
  async function open(csrfToken, path, options = {}) {
    const token = await requestTicket(csrfToken, path, options);
    const scheme = window.location.protocol === 'https:' ? 'wss://' : 'ws://';
    const socket = new WebSocket(scheme + window.location.host + path);
    socket.binaryType = 'arraybuffer';
    socket.addEventListener('open', () => {
      socket.send(JSON.stringify({ token: token, uri: path }));
    });
    return socket;
  }

  return { open, requestTicket, controlPath, screenPath, audioPath };
})();
