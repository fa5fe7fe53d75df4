// Small helpers shared by the pages: cookies and form posts that carry the
// page's CSRF token.
'use strict';

const kivUtils = (() => {
  const pathPrefix = 'XXX_PATH_PREFIX_XXX';

  function getCookie(name) {
    for (const part of document.cookie.split(';')) {
      const [key, ...rest] = part.trim().split('=');
      if (key === name) {
        return decodeURIComponent(rest.join('='));
      }
    }
    return null;
  }

  // Posts fields as an URL-encoded form below the path prefix and returns the
  // parsed JSON reply (or throws with the HTTP status); options.signal may
  // abort the request.
  async function postForm(path, fields, options = {}) {
    const reply = await fetch(pathPrefix + path, {
      method: 'POST',
      signal: options.signal,
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams(fields).toString(),
    });
    let data = null;
    try {
      data = await reply.json();
    } catch (e) {
      throw new Error('HTTP ' + reply.status);
    }
    if (!reply.ok && data && data.error === undefined) {
      throw new Error('HTTP ' + reply.status);
    }
    return data;
  }

  return { pathPrefix, getCookie, postForm };
})();
