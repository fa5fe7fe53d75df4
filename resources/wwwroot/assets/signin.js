// The sign-in pages (user and guest): posts the form with its CSRF token and
// goes on to the main page when the server accepts it.
'use strict';

(() => {
  const body = document.body;
  const form = document.getElementById('signin-form');
  const errorText = document.getElementById('signin-error');
  const button = document.getElementById('signin-button');
  const endpoint = body.dataset.endpoint;
  const retryMs = 2000;

  // The sign-out page is this page once the sign-out is done: it says so.
  const status = document.getElementById('signin-status');
  if (status && window.location.pathname.endsWith('/signout.html')) {
    status.textContent = 'You are signed out.';
    status.hidden = false;
  }

  function showError(text) {
    errorText.textContent = text;
    errorText.hidden = !text;
  }

  async function submit() {
    const fields = {};
    for (const [key, value] of new FormData(form)) {
      fields[key] = value;
    }
    button.disabled = true;
    try {
      const reply = await kivUtils.postForm(endpoint, fields);
      if (reply && reply.success) {
        window.location.assign(kivUtils.pathPrefix + '/tessel-desk.html');
        return;
      }
      const text = (reply && reply.error) || 'Sign-in failed';
      showError(text);
      // A guest waits until a host has answered.
      if (text === 'Waiting for host approval') {
        window.setTimeout(submit, retryMs);
        return;
      }
    } catch (e) {
      showError('Sign-in failed: ' + e.message);
    }
    button.disabled = false;
  }

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    showError('');
    submit();
  });
})();
