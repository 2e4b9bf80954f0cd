// Tests of the page client against the real service (TESSAMOOR_BINARY), run by `node --test` inside a
// private network namespace whose /etc/hosts maps the maker's download host to 127.0.0.1 (CTest starts it
// through tests/integration/netns-run). The peers are small node servers on loopback.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, readdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomUUID } from 'node:crypto';

import {
  findService, forgetService, locateService, download, upload, progress, cancel, compareVersions, TessamoorError,
  ServiceUnavailableError, AuthorizationError, TransferError, RequestError, TransferLostError,
} from './tessamoor.js';

const BINARY = process.env.TESSAMOOR_BINARY;
const HOST = process.env.TESSAMOOR_TEST_HOST ?? 'files.vestrel.com';
const TOKEN = 'token-for-tests';

let service;      // the child process
let work;         // a scratch folder
let web;          // the download source on port 80
let form;         // the form-POST endpoint
const uploads = [];

function listen(server, port = 0) {
  return new Promise((resolve) => server.listen(port, '127.0.0.1', () => resolve(server.address().port)));
}

function startService() {
  const child = spawn(BINARY, [], { stdio: ['ignore', 'pipe', 'pipe'] });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the service did not start')), 10000);
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      if (out.includes(' Configuration VERSION=')) { clearTimeout(timer); resolve(child); }
    });
    child.on('exit', (code) => reject(new Error(`the service exited with ${code}: ${out}`)));
  });
}

function stopService(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    child.once('exit', resolve);
    child.kill('SIGTERM');
  });
}

before(async () => {
  assert.ok(BINARY, 'set TESSAMOOR_BINARY');
  work = mkdtempSync(join(tmpdir(), 'js-client-'));
  const content = Buffer.alloc(3 * 1024 * 1024 + 7, 'tessamoor');
  web = createServer((req, res) => {
    if (req.headers.authorization !== `Bearer ${TOKEN}`) { res.writeHead(401); return res.end(); }
    if (req.url === '/file.bin') { res.writeHead(200, { 'Content-Length': content.length }); return res.end(content); }
    if (req.url === '/slow.bin') {
      // 64 KiB, then nothing more until the client goes away.
      res.writeHead(200, { 'Content-Length': content.length });
      res.write(content.subarray(0, 65536));
      return undefined;
    }
    res.writeHead(404, { 'Content-Length': 0 });
    res.end();
  });
  web.content = content;
  await listen(web, 80);
  form = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      uploads.push({ headers: req.headers, body: Buffer.concat(chunks).toString('latin1') });
      res.writeHead(204);
      res.end();
    });
  });
  form.port = await listen(form);
  service = await startService();
});

after(async () => {
  if (service) await stopService(service);
  web?.close();
  form?.close();
  rmSync(work, { recursive: true, force: true });
});

test('findService finds the first port, caches it, and compares versions', async () => {
  const found = await findService();
  assert.deepEqual(found, { port: 63368, version: process.env.TESSAMOOR_TEST_VERSION, scheme: 'http',
    base: 'http://127.0.0.1:63368' });
  assert.equal(await findService(), found);
  assert.ok(compareVersions(found.version, '2.1.9') > 0);
  assert.ok(compareVersions(found.version, '2.10.0') < 0);
  assert.equal(compareVersions('2.2', '2.2.0'), 0);
});

test('download writes the file and reports progress up to Complete', async () => {
  const target = join(work, 'dl', 'file.bin');
  const seen = [];
  const id = randomUUID();
  const outcome = await download(63368, { id, url: `http://${HOST}/file.bin`, path: target, token: TOKEN },
    { onProgress: (p) => seen.push(p), intervalMs: 5 });
  assert.deepEqual(outcome, { body: '', success: true });
  assert.ok(readFileSync(target).equals(web.content));
  assert.deepEqual(seen.at(-1), { total: web.content.length, downloaded: web.content.length, status: 'Complete' });
  assert.ok(seen.every((p) => ['Queued', 'Active', 'Complete', 'Unknown'].includes(p.status)));
  assert.deepEqual(await progress({ port: 63368 }, randomUUID()),
    { total: null, downloaded: null, status: 'Unknown' });
});

test('upload sends the fields and the file to the form endpoint', async () => {
  const source = join(work, 'note.txt');
  writeFileSync(source, 'hello from the page client\n');
  const outcome = await upload(63368, {
    id: randomUUID(), url: `http://127.0.0.1:${form.port}/bucket`, path: source, token: TOKEN,
    fields: { key: 'uploads/note.txt', policy: 'cG9saWN5' },
  });
  assert.deepEqual(outcome, { body: '', success: true });
  const sent = uploads.at(-1);
  assert.match(sent.headers['content-type'], /^multipart\/form-data; boundary=/);
  assert.match(sent.body, /name="key"\r\n\r\nuploads\/note\.txt\r\n/);
  assert.match(sent.body, /hello from the page client\n/);
});

test('every failure is a typed error with its status and text, whatever the reply form', async () => {
  const cases = [
    // 417 with JSON {"error": ...}
    [() => download(63368, { id: randomUUID(), url: 'https://example.org/a', path: join(work, 'x'), token: TOKEN }),
      TransferError, 417, /^Downloads are only allowed if they originate from /],
    [() => download(63368, { id: randomUUID(), url: `http://${HOST}/missing.bin`, path: join(work, 'y'), token: TOKEN }),
      TransferError, 417, /^Failed to download file\. 404 Not Found$/],
    [() => upload(63368, { id: randomUUID(), url: `http://127.0.0.1:${form.port}/b`, path: join(work, 'none.txt'),
      token: TOKEN, fields: {} }),
      TransferError, 417, /^Error opening upload file: No such file or directory \(os error 2\), /],
    // 401 with JSON
    [() => download(63368, { id: randomUUID(), url: `http://${HOST}/file.bin`, path: join(work, 'z'), token: 't\u00f6k' }),
      AuthorizationError, 401, /^Missing or invalid authorization header$/],
    // 422 with a plain-text body
    [() => progress(63368, 5), RequestError, 422, /\S/],
    // nothing listening
    [() => progress(63379, 'x'), ServiceUnavailableError, 0, /No tessamoor service answers/],
  ];
  for (const [run, Kind, status, text] of cases) {
    const error = await run().then(() => null, (e) => e);
    assert.ok(error instanceof Kind, `${Kind.name} expected, got ${error}`);
    assert.ok(error instanceof TessamoorError);
    assert.equal(error.status, status, error.message);
    assert.match(error.text, text);
    assert.equal(error.message, error.text);
  }
  // An empty 404 from something else on a port: the status line stands for the text.
  const other = createServer((req, res) => { res.writeHead(404); res.end(); });
  const port = await listen(other);
  try {
    const error = await progress(port, 'x').then(() => null, (e) => e);
    assert.ok(error instanceof RequestError);
    assert.equal(error.status, 404);
    assert.equal(error.text, '404 Not Found');
  } finally {
    other.close();
  }
  // No temporary file is left by the failed downloads.
  assert.deepEqual(readdirSync(work).filter((n) => n.startsWith('.')), []);
});

test('transfers run asynchronously: several at once, each followed to its outcome', async () => {
  const ids = Array.from({ length: 8 }, () => randomUUID());
  const targets = ids.map((id, n) => join(work, 'many', `${n}.bin`));
  const outcomes = await Promise.all(ids.map((id, n) => download(63368,
    { id, url: `http://${HOST}/file.bin`, path: targets[n], token: TOKEN }, { intervalMs: 5 })));
  assert.deepEqual(outcomes, ids.map(() => ({ body: '', success: true })));
  for (const target of targets) assert.ok(readFileSync(target).equals(web.content));
  assert.deepEqual(await progress(63368, ids[0]),
    { total: web.content.length, downloaded: web.content.length, status: 'Complete', ended: true, error: null });
});

test('cancel stops a transfer in either mode with "Transfer cancelled", and an abort cancels too', async () => {
  for (const respondAsync of [true, false]) {
    const id = randomUUID();
    const target = join(work, 'cancelled', `${respondAsync}.bin`);
    const running = download(63368, { id, url: `http://${HOST}/slow.bin`, path: target, token: TOKEN },
      { respondAsync, intervalMs: 5 }).then(() => null, (e) => e);
    let p;
    for (let i = 0; i < 400; i++) {
      p = await progress(63368, id);
      if (p.status === 'Active') break;
      await new Promise((r) => setTimeout(r, 10));
    }
    assert.equal(p.status, 'Active');
    assert.deepEqual(await cancel(63368, id, TOKEN), { cancelled: 1 });
    const error = await running;
    assert.ok(error instanceof TransferError, `${error}`);
    assert.equal(error.text, 'Transfer cancelled');
    assert.deepEqual(readdirSync(join(work, 'cancelled')), []);
  }
  assert.deepEqual(await cancel(63368, randomUUID(), TOKEN), { cancelled: 0 });
  const id = randomUUID();
  const controller = new AbortController();
  const running = download(63368, { id, url: `http://${HOST}/slow.bin`, path: join(work, 'aborted.bin'), token: TOKEN },
    { signal: controller.signal, intervalMs: 5 }).then(() => null, (e) => e);
  await new Promise((r) => setTimeout(r, 200));
  controller.abort();
  assert.ok(await running);
  for (let i = 0; i < 200 && (await progress(63368, id)).ended !== true; i++) await new Promise((r) => setTimeout(r, 10));
  assert.deepEqual((await progress(63368, id)).error, 'Transfer cancelled');
});

test('a service that answers 200 (it ignores the preference) is followed the one-call way', async () => {
  // An older service: it runs the transfer inside the call and knows nothing of "ended".
  const seenPrefer = [];
  const old = createServer((req, res) => {
    seenPrefer.push(req.headers.prefer);
    const body = req.url === '/request' ? '{"body":"","success":true}'
      : '{"total":10,"downloaded":10,"status":"Complete"}';
    setTimeout(() => { res.writeHead(200, { 'Content-Type': 'application/json' }); res.end(body); },
      req.url === '/request' ? 100 : 0);
  });
  const port = await listen(old);
  try {
    const seen = [];
    const outcome = await download(port, { id: 'x', url: `http://${HOST}/file.bin`, path: join(work, 'o'), token: TOKEN },
      { onProgress: (p) => seen.push(p), intervalMs: 5 });
    assert.deepEqual(outcome, { body: '', success: true });
    assert.equal(seenPrefer[0], 'respond-async');
    assert.deepEqual(seen.at(-1), { total: 10, downloaded: 10, status: 'Complete' });
  } finally {
    old.close();
  }
});

test('polls start once the start is answered, or while a call the service keeps open lasts', async () => {
  // A stand-in whose answer to "/request" comes late: 202 (it runs the transfer on its own) or 200 (it ran
  // the transfer inside the call). Records when each request arrived and when "/request" was answered.
  const cases = [
    // [name, status of the start, its delay in ms, respondAsync, polls expected while the start is open]
    ['asynchronous start answered late', 202, 300, true, false],
    ['older service, call open past the grace', 200, 1500, true, true],
    ['one-call mode', 200, 300, false, true],
  ];
  for (const [name, status, delay, respondAsync, pollsWhileOpen] of cases) {
    const seen = [];
    let answeredAt = Infinity;
    const peer = createServer((req, res) => {
      seen.push({ url: req.url, at: performance.now() });
      req.resume();
      if (req.url === '/request') {
        setTimeout(() => {
          answeredAt = performance.now();
          res.writeHead(status, { 'Content-Type': 'application/json' });
          res.end(status === 202 ? '{"id":"x"}' : '{"body":"","success":true}');
        }, delay);
        return;
      }
      const ended = status === 202 && answeredAt !== Infinity;
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ total: 10, downloaded: 10, status: 'Complete',
        ...(ended ? { ended, error: null } : {}) }));
    });
    const port = await listen(peer);
    try {
      const outcome = await download(port,
        { id: 'x', url: `http://${HOST}/file.bin`, path: join(work, 'p'), token: TOKEN },
        { onProgress: () => {}, intervalMs: 5, respondAsync });
      assert.deepEqual(outcome, { body: '', success: true }, name);
      const early = seen.filter((r) => r.url === '/progress' && r.at < answeredAt);
      assert.equal(early.length > 0, pollsWhileOpen, `${name}: ${early.length} polls before the answer`);
      if (!pollsWhileOpen) assert.ok(seen.some((r) => r.url === '/progress' && r.at >= answeredAt), name);
    } finally {
      peer.closeAllConnections();
      peer.close();
    }
  }
});

test('following ends with TransferLostError when the service no longer knows the transfer', async () => {
  // A stand-in that accepts the start and then answers for the id as for one it never started.
  const peer = createServer((req, res) => {
    req.resume();
    res.writeHead(req.url === '/request' ? 202 : 200, { 'Content-Type': 'application/json' });
    res.end(req.url === '/request' ? '{"id":"x"}' : '{"total":null,"downloaded":null,"status":"Unknown"}');
  });
  const port = await listen(peer);
  try {
    // Bounded, so that a follow that never ends fails here with the abort instead of hanging.
    const error = await download(port, { id: 'x', url: `http://${HOST}/file.bin`, path: join(work, 'q'), token: TOKEN },
      { intervalMs: 5, signal: AbortSignal.timeout(10000) }).then(() => null, (e) => e);
    assert.ok(error instanceof TransferLostError, `${error}`);
    assert.match(error.text, /^The service no longer knows transfer x: it restarted or forgot it/);
  } finally {
    peer.closeAllConnections();
    peer.close();
  }
  // The real service, restarted on its port while a transfer of its own runs: the new one answers for the
  // id as for one it never started.
  const id = randomUUID();
  const running = download(63368, { id, url: `http://${HOST}/slow.bin`, path: join(work, 'restart.bin'), token: TOKEN },
    { intervalMs: 1000, signal: AbortSignal.timeout(30000) }).then(() => null, (e) => e);
  for (let i = 0; i < 400 && (await progress(63368, id)).status !== 'Active'; i++) await new Promise((r) => setTimeout(r, 10));
  await stopService(service);
  service = await startService();
  const error = await running;
  assert.ok(error instanceof TransferLostError, `${error}`);
});

test('findService answers null when no service runs, and finds it again on another port', async () => {
  await stopService(service);
  forgetService();
  assert.equal(await findService({ timeoutMs: 500 }), null);
  const blocker = createServer((req, res) => { res.writeHead(404); res.end(); });
  await listen(blocker, 63368);
  try {
    service = await startService();
    assert.deepEqual(await findService({ refresh: true }), { port: 63369, version: process.env.TESSAMOOR_TEST_VERSION,
      scheme: 'http', base: 'http://127.0.0.1:63369' });
  } finally {
    blocker.close();
  }
});

test('locateService tells why it found nothing, and waits while the browser asks', async () => {
  await stopService(service);
  service = null;
  // The browser as the page sees it: a location, and a Permissions API that knows some names. A "holder" on
  // a port of the range takes /echo and answers only once the permission is granted, as a browser holds a
  // call to loopback while it asks the user.
  const held = [];
  const answer = (res) => {
    res.writeHead(200, { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': '*' });
    res.end('{"version":"9.9.9"}');
  };
  let letThrough = false;  // answer new calls at once, keep holding the old ones
  const holder = createServer((req, res) => {
    req.resume();
    if (letThrough) answer(res); else held.push(res);
  });
  await listen(holder, 63370);
  const answerHeld = () => { for (const res of held.splice(0)) answer(res); };
  class Status extends EventTarget {
    constructor(state) { super(); this.state = state; }
    change(state) { this.state = state; this.dispatchEvent(new Event('change')); }
  }
  const browser = (protocol, known, status) => {
    Object.defineProperty(globalThis, 'location', { value: { protocol }, configurable: true });
    Object.defineProperty(globalThis, 'navigator', { configurable: true, value: known === null ? {} : {
      permissions: { query: async ({ name }) => {
        if (!known.includes(name)) throw new TypeError(`'${name}' is not a valid value for enumeration PermissionName`);
        return status;
      } },
    } });
  };
  const cases = [
    // [name, page protocol, names the browser knows (null: no Permissions API), state, what happens while
    //  the search runs, options, expected reason, permission name, port found]
    ['no permission, http page', 'http:', null, null, null, { timeoutMs: 500 }, 'not-running', null, null],
    ['no permission, https page', 'https:', [], null, null, { timeoutMs: 500 }, 'blocked', null, null],
    ['granted, nothing answers (Firefox names)', 'https:', ['loopback-network', 'local-network'], 'granted', null,
      { timeoutMs: 500 },
      'not-running', 'loopback-network', null],
    ['refused before', 'https:', ['local-network'], 'denied', null, {}, 'refused', 'local-network', null],
    ['asking, no wait', 'https:', ['local-network-access'], 'prompt', null, { waitForPermission: false, timeoutMs: 300 },
      'asking', 'local-network-access', null],
    ['asking, then allowed', 'https:', ['loopback-network'], 'prompt', (st) => { st.change('granted'); answerHeld(); },
      { timeoutMs: 300 }, 'found', 'loopback-network', 63370],
    ['asking, then allowed, the old calls still held', 'https:', ['loopback-network'], 'prompt',
      (st) => { letThrough = true; st.change('granted'); }, { timeoutMs: 300 }, 'found', 'loopback-network', 63370],
    ['asking, then refused', 'https:', ['loopback-network'], 'prompt', (st) => st.change('denied'), { timeoutMs: 300 },
      'refused', 'loopback-network', null],
    ['asking past the bound', 'https:', ['loopback-network'], 'prompt', null, { timeoutMs: 300, askTimeoutMs: 700 },
      'asking', 'loopback-network', null],
  ];
  try {
    for (const [name, protocol, known, state, meanwhile, options, reason, permissionName, port] of cases) {
      const status = new Status(state);
      browser(protocol, known, status);
      const asked = [];
      const started = performance.now();
      const search = locateService({ ...options, onAsking: (s) => {
        asked.push(s.reason);
        if (meanwhile) setTimeout(() => meanwhile(status), 200);
      } });
      const found = await search;
      assert.equal(found.reason, reason, name);
      assert.equal(found.permission?.name ?? null, permissionName, name);
      assert.equal(found.service?.port ?? null, port, name);
      if (reason === 'refused') assert.match(found.detail, /site settings/, name);
      // The search waited for the user only where the browser asked and waiting was wanted.
      assert.deepEqual(asked, state === 'prompt' && options.waitForPermission !== false ? ['asking'] : [], name);
      if (name === 'asking past the bound') assert.ok(performance.now() - started >= 900, name);
      letThrough = false;
      answerHeld();
    }
    // An aborted search ends at once, also while the browser asks.
    browser('https:', ['loopback-network'], new Status('prompt'));
    const controller = new AbortController();
    setTimeout(() => controller.abort(), 500);
    const aborted = await locateService({ timeoutMs: 200, signal: controller.signal }).then(() => null, (e) => e);
    assert.equal(aborted?.name, 'AbortError');
  } finally {
    delete globalThis.location;
    Object.defineProperty(globalThis, 'navigator', { value: undefined, configurable: true });
    answerHeld();
    holder.closeAllConnections();
    holder.close();
  }
});

test('locateService picks HTTPS where the browser needs or carries it, else plain HTTP, and falls back', async () => {
  // The browser as an https page sees it, without a loopback permission, and a fetch that stands for what the
  // browser does with each way to a service on the first port: answers, fails every call ("none"), or
  // answers the search's first call and loses every third call after it ("loses", as Firefox over HTTP/2).
  Object.defineProperty(globalThis, 'location', { value: { protocol: 'https:' }, configurable: true });
  Object.defineProperty(globalThis, 'navigator', { value: {}, configurable: true });
  const realFetch = globalThis.fetch;
  const cases = [
    // [name, HTTPS, plain HTTP, expected scheme, words of the detail]
    ['both carried', 'answers', 'answers', 'https', /carried parallel calls/],
    ['HTTPS loses parallel calls', 'loses', 'answers', 'http', /lost \d+ of \d+ parallel calls over HTTPS/],
    ['plain HTTP blocked', 'answers', 'none', 'https', /does not let this page use plain HTTP/],
    ['no TLS identity', 'none', 'answers', 'http', /does not answer over HTTPS/],
    ['nothing answers', 'none', 'none', null, /only over HTTPS/],
  ];
  try {
    for (const [name, https, http, scheme, detail] of cases) {
      const calls = { https: 0, http: 0 };
      globalThis.fetch = async (url) => {
        const u = new URL(url);
        const way = u.protocol === 'https:' ? https : http;
        const n = calls[u.protocol.slice(0, -1)]++;
        if (u.port !== '63368' || way === 'none' || (way === 'loses' && n > 0 && n % 3 === 0)) {
          throw new TypeError('NetworkError when attempting to fetch resource.');
        }
        return new Response('{"version":"9.9.9"}', { headers: { 'Content-Type': 'application/json' } });
      };
      const found = await locateService({ timeoutMs: 500 });
      assert.equal(found.service?.scheme ?? null, scheme, name);
      if (scheme) assert.equal(found.service.base, `${scheme}://127.0.0.1:63368`, name);
      assert.match(found.detail, detail, name);
    }
    // HTTPS chosen, then lost: a poll that got no reply is asked again over plain HTTP, which the service
    // keeps from then on; a start that got none fails (it may have reached the service) and moves it too.
    for (const [name, call] of [['poll', (svc) => progress(svc, 'x')],
      ['start', (svc) => download(svc, { id: 'x', url: 'https://files.example/a', path: '/tmp/a', token: 't' })]]) {
      let lose = false;
      globalThis.fetch = async (url) => {
        if (lose && url.startsWith('https:')) throw new TypeError('NetworkError when attempting to fetch resource.');
        if (!url.includes(':63368/')) throw new TypeError('NetworkError when attempting to fetch resource.');
        const body = url.endsWith('/echo') ? '{"version":"9.9.9"}' : '{"total":1,"downloaded":1,"status":"Complete"}';
        return new Response(body, { headers: { 'Content-Type': 'application/json' } });
      };
      const { service: found } = await locateService({ timeoutMs: 500 });
      assert.equal(found.scheme, 'https', name);
      lose = true;
      const outcome = await call(found).then((v) => v, (e) => e);
      if (name === 'poll') assert.equal(outcome.status, 'Complete');
      else assert.ok(outcome instanceof ServiceUnavailableError, `${outcome}`);
      assert.deepEqual([found.scheme, found.base], ['http', 'http://127.0.0.1:63368'], name);
    }
  } finally {
    globalThis.fetch = realFetch;
    delete globalThis.location;
    Object.defineProperty(globalThis, 'navigator', { value: undefined, configurable: true });
  }
});
