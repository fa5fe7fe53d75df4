// The control connection: asks for a one-time resource ticket, opens the
// control WebSocket with it and reports what arrives.
'use strict';

const kivControl = (() => {
  const controlPath = kivUtils.pathPrefix + '/ws/desktop/ctrl';

  async function requestTicket(csrfToken, path) {
    const reply = await kivUtils.postForm('/resource-ticket', { uri: path, CSRFToken: csrfToken });
    if (!reply || !reply.success) {
      throw new Error((reply && reply.error) || 'no ticket');
    }
    return reply.token;
  }

  // handlers: { onState(text), onMessage(text) }
  async function connect(csrfToken, handlers) {
    handlers.onState('requesting ticket');
    const token = await requestTicket(csrfToken, controlPath);
    const scheme = window.location.protocol === 'https:' ? 'wss://' : 'ws://';
    const socket = new WebSocket(scheme + window.location.host + controlPath);
    socket.binaryType = 'arraybuffer';
    socket.addEventListener('open', () => {
      // The ticket goes first; the server refuses the socket without it.
      socket.send(JSON.stringify({ token: token, uri: controlPath }));
      handlers.onState('connected');
    });
    socket.addEventListener('message', (event) => {
      if (typeof event.data === 'string') {
        handlers.onMessage(event.data);
      } else {
        handlers.onMessage('(' + event.data.byteLength + ' bytes)');
      }
    });
    socket.addEventListener('close', (event) => {
      handlers.onState('closed (' + event.code + ')');
    });
    socket.addEventListener('error', () => {
      handlers.onState('error');
    });
    return socket;
  }

  return { connect, requestTicket, controlPath };
})();
