// The sign-in pages (user and guest): posts the form with its CSRF token and
// goes on to the main page when the server accepts it. A guest whom a host
// has still to let in waits, asking again, until a host answers or the guest
// stops waiting.
'use strict';

(() => {
  const body = document.body;
  const form = document.getElementById('signin-form');
  const errorText = document.getElementById('signin-error');
  const button = document.getElementById('signin-button');
  const waiting = document.getElementById('signin-waiting');
  const stopWaiting = document.getElementById('stop-waiting');
  const endpoint = body.dataset.endpoint;
  const guestPage = body.id === 'guest-signin-page';
  const retryMs = 2000;
  // The server's answer while a host has not yet let the guest in.
  const waitingReply = 'Waiting for host approval';

  const status = document.getElementById('signin-status');
  function showStatus(text) {
    if (!status) return;
    status.textContent = text;
    status.hidden = !text;
  }

  // The sign-out page is this page once the sign-out is done: it says so, to
  // a guest with the way back.
  if (window.location.pathname.endsWith('/signout.html')) {
    showStatus(guestPage ? 'You have left the desktop. To join again, sign in here with an invitation key from a host.'
      : 'You are signed out.');
  }

  function showError(text) {
    errorText.textContent = text;
    errorText.hidden = !text;
  }

  // A guest who waits is told so, not shown an error, and may give up. Each
  // sign-in asked for, and each stop, starts a new round: an answer to an
  // earlier round's request is not acted on.
  let round = 0;
  let retryTimer = null;
  function setWaiting(on) {
    if (waiting) waiting.hidden = !on;
    for (const input of form.querySelectorAll('input')) input.readOnly = on;
    if (!on) {
      clearTimeout(retryTimer);
      retryTimer = null;
    }
  }

  if (stopWaiting) {
    stopWaiting.addEventListener('click', () => {
      round += 1;
      setWaiting(false);
      button.disabled = false;
      showStatus('You stopped waiting: the hosts are no longer asked. Sign in again to ask once more.');
    });
  }

  async function submit(mine) {
    const fields = {};
    for (const [key, value] of new FormData(form)) {
      fields[key] = value;
    }
    button.disabled = true;
    try {
      const reply = await kivUtils.postForm(endpoint, fields);
      if (mine !== round) return;
      if (reply && reply.success) {
        window.location.assign(kivUtils.pathPrefix + '/tessel-desk.html');
        return;
      }
      const text = (reply && reply.error) || 'Sign-in failed';
      if (text === waitingReply && waiting) {
        setWaiting(true);
        retryTimer = window.setTimeout(() => submit(mine), retryMs);
        return;
      }
      setWaiting(false);
      showError(text);
    } catch (e) {
      if (mine !== round) return;
      setWaiting(false);
      showError('Sign-in failed: ' + e.message);
    }
    button.disabled = false;
  }

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    showError('');
    showStatus('');
    round += 1;
    submit(round);
  });
})();
