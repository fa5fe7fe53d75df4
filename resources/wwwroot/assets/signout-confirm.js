// The page a sign-out asked for by another site gets: the user is still
// signed in, and its button signs out as the main page's link would, with a
// form post that carries the session's CSRF token. Then the sign-out page
// itself, now asked for by this page, says that the user is signed out.
'use strict';

(() => {
  const button = document.getElementById('signout-button');
  const errorText = document.getElementById('signout-error');
  const ownPage = kivUtils.pathPrefix + '/signout-confirm.html';
  let token = document.body.dataset.csrfToken;

  function showError(text) {
    errorText.textContent = text;
    errorText.hidden = !text;
  }

  // A browser that keeps its cookies from other sites' requests sent none
  // with the request for this page, which then carries no session's token.
  // Asked for by the page itself, it comes with the session's, or is refused
  // when there is no session.
  async function followSession() {
    button.disabled = true;
    try {
      const reply = await fetch(ownPage, { credentials: 'same-origin', cache: 'no-store' });
      if (reply.status === 403) {
        document.getElementById('confirm-title').textContent = 'You are not signed in';
        document.getElementById('confirm-text').textContent = 'This browser has no sign-in to end here.';
        button.hidden = true;
        const link = document.getElementById('confirm-back');
        link.textContent = 'Sign in';
        link.href = kivUtils.pathPrefix + '/';
        return;
      }
      const found = reply.ok ? (await reply.text()).match(/data-csrf-token="([^"]+)"/) : null;
      if (found) token = found[1];
    } catch (e) {
      // The token the page came with is tried.
    }
    button.disabled = false;
  }

  button.addEventListener('click', async () => {
    button.disabled = true;
    showError('');
    try {
      const reply = await kivUtils.postForm('/auth/signout', { CSRFToken: token });
      if (reply && reply.error) throw new Error(reply.error);
      window.location.replace(kivUtils.pathPrefix + '/signout.html');
    } catch (e) {
      showError('Sign-out failed: ' + e.message);
      button.disabled = false;
    }
  });

  followSession();
})();
