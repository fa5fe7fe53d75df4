// Keyboard events of the page as key messages (2) on the control WebSocket:
// the browser's code ("C") and key value ("K") with the UTF-16 unit of a
// one-character key value ("KU16"), the client's OS and its modifier bits;
// focus (3) and blur (4), so that the server releases every key it holds
// when the page loses the keyboard.
'use strict';

const kivKeys = (() => {
  const msg = { key: 2, focus: 3, blur: 4 };
  const mods = { alt: 1, ctrl: 2, meta: 4, shift: 8 };

  function clientOS() {
    const platform = (navigator.userAgentData && navigator.userAgentData.platform) || navigator.platform || '';
    if (/mac/i.test(platform)) return 'MacOS';
    if (/win/i.test(platform)) return 'Windows';
    return 'Linux';
  }

  function keyMessage(event, os) {
    const key = event.key || '';
    return {
      type: msg.key,
      Evt: event.type,
      C: event.code || '',
      K: key,
      // One UTF-16 unit for a character; 0 for named keys ("Shift", "Enter").
      KU16: key.length === 1 ? key.charCodeAt(0) : 0,
      OS: os,
      Mods: (event.altKey ? mods.alt : 0) | (event.ctrlKey ? mods.ctrl : 0) |
            (event.metaKey ? mods.meta : 0) | (event.shiftKey ? mods.shift : 0),
    };
  }

  // Sends the target's key events; fields and buttons of the page keep theirs.
  function attach(target, send) {
    const os = clientOS();
    const typing = (event) => {
      const element = event.target;
      return element && (element.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(element.tagName));
    };
    for (const kind of ['keydown', 'keyup']) {
      target.addEventListener(kind, (event) => {
        if (typing(event) || event.isComposing) return;
        send(keyMessage(event, os));
        event.preventDefault();
      });
    }
    target.addEventListener('blur', () => send({ type: msg.blur }));
    target.addEventListener('focus', () => send({ type: msg.focus }));
  }

  return { attach, keyMessage };
})();
