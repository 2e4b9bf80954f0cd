#!/usr/bin/env node
// Drives Debian's headless Chromium (through playwright-core, which downloads no browser) to the API example
// page of docs/, served at an https origin, and reports as JSON on standard output what the page did and
// showed.
//
//   node run-example.js --page FILE --origin https://HOST --mode allowed|refused [options]
//
// allowed: fills in the page's fields, clicks "Find the service", then "Download" and "Upload" together, and
//          waits until both outcome lines say they are done; reports the service line, each transfer's
//          outcome, status line, progress bar and every progress reply the page received.
// refused: clicks "Find the service" and waits for its verdict, then has the page call the service on
//          --service-port directly (GET /echo, POST /request, POST /progress) with the page's own functions;
//          reports what each call gave (a reply the page could read, or the browser's error).
// many:    has the page start --downloads N downloads of --download-url (to --download-path + index + ".bin") and --uploads N
//          uploads of --upload-path (fields from --fields-file, one JSON object per key, keys "many/<index>")
//          at once with the page client (--respond-async true|false), while every fetch of /progress the
//          page makes is timed; then starts one more download of --cancel-url with its own fetch and
//          "Prefer: respond-async", reads its 202, its "preference-applied" header, cancels it and reads its
//          outcome. Reports every transfer's outcome, the poll times and what the cancel gave.
// Options: --service-port N (refused and many modes), --token T, --download-id/-url/-path, --upload-id/-url/-path/-fields,
//          --screenshot FILE (PNG of the page at the end), --timeout MS (default 120000),
//          --chromium PATH (default /usr/bin/chromium), --network-trace FILE (writes Chromium's network events of
//          the page, CORS preflights included, as a JSON list of [event name, event] pairs).
//
// Chromium resolves the origin's host to the page server (every other name fails), trusts exactly the page
// server's throwaway key, counts the page as a public site (as the real pages are) and has the origin's
// loopback permission allowed in its profile's site settings, which is what a user's click on Allow does.
'use strict';
const { chromium } = require('playwright-core');
const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { INSTALL_POLL_TIMER } = require('./in-page');
const { startPageServer } = require('./page-server');
const { writeChromiumProfile } = require('./engines');

const FIELDS = ['token', 'download-id', 'download-url', 'download-path', 'upload-id', 'upload-url', 'upload-path',
  'upload-fields'];

function parseArgs(argv) {
  const o = { mode: null, page: null, origin: null, servicePort: null, screenshot: null, timeout: 120000,
    chromium: '/usr/bin/chromium', fields: {}, downloads: 0, uploads: 0, respondAsync: 'true', fieldsFile: null,
    cancelUrl: null, networkTrace: null };
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i].replace(/^--/, '');
    const value = argv[i + 1];
    if (value === undefined) throw new Error(`option ${argv[i]} needs a value`);
    if (FIELDS.includes(name)) { o.fields[name] = value; continue; }
    const key = name.replace(/-([a-z])/g, (_, c) => c.toUpperCase());
    if (!(key in o) || key === 'fields') throw new Error(`unknown option ${argv[i]}`);
    o[key] = ['timeout', 'servicePort', 'downloads', 'uploads'].includes(key) ? Number(value) : value;
  }
  if (!['allowed', 'refused', 'many'].includes(o.mode)) throw new Error('--mode must be allowed, refused or many');
  if (!o.page || !o.origin) throw new Error('--page and --origin are needed');
  if (o.mode !== 'allowed' && !o.servicePort) throw new Error(`--mode ${o.mode} needs --service-port`);
  const u = new URL(o.origin);
  if (u.protocol !== 'https:' || u.origin !== o.origin) throw new Error(`--origin must be like https://host`);
  o.host = u.hostname;
  return o;
}

async function runAllowed(page, o) {
  for (const [name, value] of Object.entries(o.fields)) await page.fill(`#${name}`, value);
  await page.click('#find');
  await page.waitForFunction(() => !/looking|not looked/.test(document.getElementById('service').textContent),
    null, { timeout: o.timeout });
  await page.click('#download');
  await page.click('#upload');
  await page.waitForFunction(() => ['download', 'upload'].every(
    (kind) => document.getElementById(`${kind}-outcome`).dataset.state === 'done'), null, { timeout: o.timeout });
  return page.evaluate(() => {
    const read = (kind) => {
      const outcome = document.getElementById(`${kind}-outcome`);
      const bar = document.getElementById(`${kind}-progress`);
      return {
        outcome: outcome.textContent, status: Number(outcome.dataset.status), statusLine:
          document.getElementById(`${kind}-status`).textContent, bar: { value: bar.value, max: bar.max },
        progress: progressSeen[document.getElementById(`${kind}-id`).value] || [],
      };
    };
    return { service: document.getElementById('service').textContent, download: read('download'),
      upload: read('upload') };
  });
}

async function runRefused(page, o) {
  await page.click('#find');
  await page.waitForFunction(() => !/looking|not looked/.test(document.getElementById('service').textContent),
    null, { timeout: o.timeout });
  const calls = await page.evaluate(async ({ port, fields }) => {
    const attempt = async (f) => {
      try { return { ok: true, value: await f() }; } catch (e) { return { ok: false, error: String(e) }; }
    };
    const request = { id: fields['download-id'], action: 1, url: fields['download-url'],
      path: fields['download-path'], body: '' };
    const client = await import('/clients/js/tessamoor.js');
    return {
      echo: await attempt(async () => (await fetch(`http://127.0.0.1:${port}/echo`)).text()),
      request: await attempt(() => client.download(port, { ...request, token: fields.token })),
      progress: await attempt(() => client.progress(port, request.id)),
      asyncRequest: await attempt(() => fetch(`http://127.0.0.1:${port}/request`, {
        method: 'POST', body: JSON.stringify(request),
        headers: { 'Content-Type': 'application/json', 'Authorization': `Bearer ${fields.token}`, 'Prefer': 'respond-async' },
      }).then((r) => r.status)),
      cancel: await attempt(() => client.cancel(port, request.id, fields.token)),
    };
  }, { port: o.servicePort, fields: o.fields });
  return { service: await page.textContent('#service'), calls };
}

async function runMany(page, o) {
  const uploadFields = o.fieldsFile ? JSON.parse(fs.readFileSync(o.fieldsFile, 'utf8')) : {};
  await page.evaluate(INSTALL_POLL_TIMER);
  return page.evaluate(async ({ port, fields, downloads, uploads, respondAsync, uploadFields, cancelUrl }) => {
    const client = await import('/clients/js/tessamoor.js');
    const polls = window.pollTimer.polls;
    // The page shows progress, so the client polls in either mode.
    const options = { respondAsync, intervalMs: 100, onProgress: () => {} };
    const started = performance.now();
    const jobs = [];
    for (let n = 0; n < downloads; n++) {
      const id = `many-download-${n}`;
      jobs.push(client.download(port, { id, url: fields['download-url'], path: `${fields['download-path']}${n}.bin`,
        token: fields.token }, options).then(() => [id, 'ok'], (e) => [id, `${e.status}: ${e.text ?? e}`]));
    }
    for (let n = 0; n < uploads; n++) {
      const id = `many-upload-${n}`;
      jobs.push(client.upload(port, { id, url: fields['upload-url'], path: fields['upload-path'],
        fields: uploadFields[`many/${n}`], token: fields.token }, options)
        .then(() => [id, 'ok'], (e) => [id, `${e.status}: ${e.text ?? e}`]));
    }
    const outcomes = Object.fromEntries(await Promise.all(jobs));
    const elapsed = performance.now() - started;
    window.pollTimer.restore();
    let cancelled = null;
    if (cancelUrl) {
      const id = 'many-cancelled';
      const reply = await fetch(`http://127.0.0.1:${port}/request`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'Authorization': `Bearer ${fields.token}`,
          'Prefer': 'respond-async' },
        body: JSON.stringify({ id, url: cancelUrl, path: `${fields['download-path']}cancelled.bin`, body: '', action: 1 }),
      });
      const accepted = { status: reply.status, applied: reply.headers.get('preference-applied'), body: await reply.json() };
      for (let i = 0; i < 500 && (await client.progress(port, id)).status !== 'Active'; i++) {
        await new Promise((r) => setTimeout(r, 10));
      }
      const cancelReply = await client.cancel(port, id, fields.token);
      let outcome = null;
      for (let i = 0; i < 500; i++) {
        outcome = await client.progress(port, id);
        if (outcome.ended) break;
        await new Promise((r) => setTimeout(r, 10));
      }
      cancelled = { accepted, cancel: cancelReply, outcome };
    }
    return { outcomes, polls, elapsed, cancelled };
  }, { port: o.servicePort, fields: o.fields, downloads: o.downloads, uploads: o.uploads,
    respondAsync: o.respondAsync === 'true', uploadFields, cancelUrl: o.cancelUrl });
}

async function main() {
  const o = parseArgs(process.argv.slice(2));
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'browser-example-'));
  let server = null;
  let browser = null;
  try {
    execFileSync('sh', [path.join(__dirname, 'make-certs.sh'), tmp, o.host]);
    // Any free port, but never one of the service's range.
    for (let i = 0; i < 5 && !server; i++) {
      // The page imports the page client from the repository's clients/js, relative to docs/.
      const client = path.join(path.dirname(path.resolve(o.page)), '..', 'clients', 'js', 'tessamoor.js');
      server = await startPageServer({ page: o.page, certDir: tmp,
        scripts: { '/clients/js/tessamoor.js': client } });
      const p = server.address().port;
      if (p >= 63368 && p <= 63378) { await new Promise((r) => server.close(r)); server = null; }
    }
    if (!server) throw new Error('no page-server port outside 63368..63378');
    const pagePort = server.address().port;
    const spki = fs.readFileSync(path.join(tmp, 'server.spki'), 'utf8').trim();
    const args = [
      '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
      `--host-resolver-rules=MAP ${o.host} 127.0.0.1:${pagePort}, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost`,
      `--ignore-certificate-errors-spki-list=${spki}`,
      `--ip-address-space-overrides=127.0.0.1:${pagePort}=public`,
    ];
    // The origin's permission to reach loopback is the profile's site setting, as the user's Allow on
    // Chromium's prompt stores it (not the automation protocol's grant, which skips a frame's permissions
    // policy).
    const profile = path.join(tmp, 'profile');
    writeChromiumProfile(profile, { [o.origin]: 'granted' });
    const context = await chromium.launchPersistentContext(profile, { executablePath: o.chromium, headless: true,
      chromiumSandbox: false, args, viewport: { width: 960, height: 760 } });
    browser = context;
    const page = await context.newPage();
    const network = [];
    if (o.networkTrace) {
      // Every request the page's network stack sends (CORS preflights included) with Chromium's own timing.
      const cdp = await context.newCDPSession(page);
      for (const name of ['Network.requestWillBeSent', 'Network.responseReceived', 'Network.loadingFinished',
        'Network.loadingFailed', 'Network.requestWillBeSentExtraInfo']) {
        cdp.on(name, (event) => network.push([name, event]));
      }
      await cdp.send('Network.enable');
    }
    const console_ = [];
    page.on('console', (m) => console_.push(`${m.type()}: ${m.text()}`));
    page.on('pageerror', (e) => console_.push(`pageerror: ${e}`));
    await page.goto(`${o.origin}/`, { timeout: 30000 });
    const run = { allowed: runAllowed, refused: runRefused, many: runMany }[o.mode];
    if (o.mode === 'many') {
      await page.click('#find');
      await page.waitForFunction(() => !/looking|not looked/.test(document.getElementById('service').textContent),
        null, { timeout: o.timeout });
    }
    const result = await run(page, o);
    if (o.networkTrace) fs.writeFileSync(o.networkTrace, JSON.stringify(network));
    if (o.screenshot) {
      fs.mkdirSync(path.dirname(path.resolve(o.screenshot)), { recursive: true });
      await page.screenshot({ path: o.screenshot, fullPage: true });
    }
    console.log(JSON.stringify({ chromium: context.browser()?.version() ?? '', origin: o.origin, mode: o.mode, ...result,
      console: console_ }));
    return 0;
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (server) { server.closeAllConnections(); await new Promise((r) => server.close(r)); }
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

main().then((code) => { process.exitCode = code; },
  (e) => { console.error(String((e && e.stack) || e)); process.exitCode = 2; });
