// The main page: shows that the session works and the control connection's
// state and messages.
'use strict';

(() => {
  const csrfToken = document.body.dataset.csrfToken;
  const state = document.getElementById('connection-state');
  const messages = document.getElementById('messages');
  const maxMessages = 50;

  function addMessage(text) {
    const item = document.createElement('li');
    item.textContent = text;
    messages.prepend(item);
    while (messages.children.length > maxMessages) {
      messages.lastElementChild.remove();
    }
  }

  kivControl
    .connect(csrfToken, {
      onState: (text) => { state.textContent = text; },
      onMessage: addMessage,
    })
    .catch((e) => {
      state.textContent = 'failed: ' + e.message;
    });
})();
