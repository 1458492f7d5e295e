// Defined before any page script runs in the desktop window: window.veltranoShell, the page's one
// way to the back end (the bridge), window.open through the shell, and the title bar's drag region.
// Messages go to the script message handler "veltrano" (kMessageHandler in desktop_shell_gtk.cpp).
(() => {
  const post = (message) => window.webkit.messageHandlers.veltrano.postMessage(JSON.stringify(message));
  const pending = new Map();
  const listeners = [];
  let next = 1;
  const answer = (id, ok, value) => {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(value); else call.reject(value);
  };
  const deliver = (name, args) => {
    for (const listener of listeners) {
      try { listener(name, args); } catch (err) { console.error('Event listener failed:', err); }
    }
  };
  Object.defineProperty(window, '__veltranoShellAnswer', { value: answer });
  Object.defineProperty(window, '__veltranoShellEvent', { value: deliver });
  Object.defineProperty(window, 'veltranoShell', {
    value: Object.freeze({
      call(method, args) {
        return new Promise((resolve, reject) => {
          const id = next++;
          pending.set(id, { resolve, reject });
          post({ id, method, args: Array.isArray(args) ? args : [] });
        });
      },
      subscribe(listener) { listeners.push(listener); },
    }),
  });
  // window.open hands the address to the shell, which opens https: and mailto: addresses in the
  // system's browser (and checks them again). The page learns at once: a stand-in window (already
  // closed, as the page has no hold on the browser's) when the address was taken, null when not.
  const openable = /^(?:https|mailto):[^\x00-\x20\x7f]+$/i;
  Object.defineProperty(window, 'open', {
    value: (url) => {
      let address;
      try { address = new URL(String(url), location.href).href; } catch { return null; }
      post({ open: address });
      return openable.test(address) ? { closed: true, opener: null, close() {}, focus() {} } : null;
    },
  });
  document.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    if (!event.target.closest('[data-drag-region]')) return;
    if (event.target.closest('button, a, input, select, textarea, [data-no-drag]')) return;
    event.preventDefault();
    post({ drag: true });
  }, true);
})();
