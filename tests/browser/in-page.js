// Source text that the runners evaluate inside a page.

// Times every fetch of /progress the page makes from now on: window.pollTimer.polls gets one
// [start ms, duration ms] a fetch, and window.pollTimer.restore() puts the page's own fetch back.
const INSTALL_POLL_TIMER = `(() => {
  const polls = [];
  const realFetch = window.fetch;
  window.fetch = async (url, init) => {
    const started = performance.now();
    try {
      return await realFetch(url, init);
    } finally {
      if (String(url).endsWith('/progress')) polls.push([started, performance.now() - started]);
    }
  };
  window.pollTimer = { polls, restore: () => { window.fetch = realFetch; } };
})()`;

module.exports = { INSTALL_POLL_TIMER };
