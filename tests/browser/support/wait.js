'use strict';
// Waiting on things that happen in another process (the browser, a server).

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Resolves once `check()` is true; fails naming `what` after `timeoutMs`.
async function waitFor(check, what, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await pause(20);
  }
}

module.exports = { pause, waitFor };
