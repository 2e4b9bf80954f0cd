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
  findService, forgetService, download, upload, progress, compareVersions, TessamoorError,
  ServiceUnavailableError, AuthorizationError, TransferError, RequestError,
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
  assert.deepEqual(found, { port: 63368, version: '2.2.0' });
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

test('findService answers null when no service runs, and finds it again on another port', async () => {
  await stopService(service);
  forgetService();
  assert.equal(await findService({ timeoutMs: 500 }), null);
  const blocker = createServer((req, res) => { res.writeHead(404); res.end(); });
  await listen(blocker, 63368);
  try {
    service = await startService();
    assert.deepEqual(await findService({ refresh: true }), { port: 63369, version: '2.2.0' });
  } finally {
    blocker.close();
  }
});
