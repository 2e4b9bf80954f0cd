#!/usr/bin/env node
// Drives one browser engine (engines.js) through the API example page of docs/ and the page client, and
// reports as JSON on standard output what the pages showed:
//
//   node run-engine.js CONFIG.json
//
// CONFIG: { engine, display, workDir, certDir, anchors, pageAddress ("127.0.0.2"), example, framePage, frameHost,
//           client, origins: {allowed, refused, other, frame}, servicePort, token, download: {id, url, path},
//           upload: {id, url, path, fields}, timeout }
// The page server answers every origin's host on pageAddress:443 (the caller's /etc/hosts maps the names
// there) and is counted as a public site. The profile allows the loopback permission to the allowed, other
// and frame origins and refuses it to the refused one, as the user's clicks would.
//
// Steps, each reported under its name:
//   allowed: at origins.allowed, "Find the service", then a download and an upload at once, until both end;
//            the reason, the service line, each outcome, status line, bar and every progress seen;
//   refused: at origins.refused (permission refused), "Find the service": the reason and the line shown;
//   other:   at origins.other (not an allowed origin, permission given), "Find the service", then the page
//            client's calls to servicePort directly: what each gave;
//   asking:  with config.asking (an allowed origin whose permission is not set; Firefox, whose headless prompt
//            holds the calls): "Find the service", the line while the browser asks, then after the engine
//            allows the origin from outside the page;
//   frames:  at origins.allowed, frameHost embeds framePage of origins.frame twice, with and without
//            allow="loopback-network": what the page client's search gave in each.
// With config.findOnly it runs only "Find the service" at origins.allowed ("find"). With config.many
// ({downloads, uploads, downloadUrl, downloadPath, uploadUrl, uploadPath, ways, fields: {way: [...]}}) it
// runs only the many-transfers page instead: that many transfers at once from the allowed origin's page on
// each way of `ways` in turn (the path the client chose, "chosen", then plain HTTP, "plainHttp", unless
// given; "https" forces HTTPS), each with its outcomes and poll times. With
// config.parallel ({bases, rounds, fetches}) it runs only rounds of that many parallel fetches of /echo at
// each base URL from the allowed origin's page ("parallel").
'use strict';
const fs = require('fs');
const path = require('path');
const { launch } = require('./engines');
const { INSTALL_POLL_TIMER } = require('./in-page');
const { startPageServer } = require('./page-server');

const findAndWait = `async () => {
  const line = document.getElementById('service');
  document.getElementById('find').click();
  for (let i = 0; i < 1200 && !['found', 'not-running', 'refused', 'blocked'].includes(line.dataset.reason); i++) {
    await new Promise((r) => setTimeout(r, 100));
  }
  const way = document.getElementById('service-path');
  return { reason: line.dataset.reason ?? null, text: line.textContent, scheme: way.dataset.scheme ?? null,
    way: way.textContent };
}`;

function transfersSource(fields) {
  return `async () => {
    const fields = ${JSON.stringify(fields)};
    for (const [name, value] of Object.entries(fields)) document.getElementById(name).value = value;
    const found = await (${findAndWait})();
    if (found.reason !== 'found') return { found };
    document.getElementById('download').click();
    document.getElementById('upload').click();
    const done = (kind) => document.getElementById(kind + '-outcome').dataset.state === 'done';
    for (let i = 0; i < 3000 && !(done('download') && done('upload')); i++) await new Promise((r) => setTimeout(r, 100));
    const read = (kind) => {
      const outcome = document.getElementById(kind + '-outcome');
      const bar = document.getElementById(kind + '-progress');
      return { outcome: outcome.textContent, status: Number(outcome.dataset.status),
        statusLine: document.getElementById(kind + '-status').textContent, bar: { value: bar.value, max: bar.max },
        progress: progressSeen[document.getElementById(kind + '-id').value] || [] };
    };
    return { found, download: read('download'), upload: read('upload') };
  }`;
}

function directCallsSource(port, token, request) {
  return `async () => {
    const client = await import('/clients/js/tessamoor.js');
    const port = ${port};
    const token = ${JSON.stringify(token)};
    const request = ${JSON.stringify(request)};
    const attempt = async (f) => {
      try { return { ok: true, value: await f() }; } catch (e) { return { ok: false, error: String(e) }; }
    };
    return {
      echo: await attempt(async () => (await fetch('http://127.0.0.1:' + port + '/echo')).text()),
      request: await attempt(() => client.download(port, { ...request, token })),
      progress: await attempt(() => client.progress(port, request.id)),
      cancel: await attempt(() => client.cancel(port, request.id, token)),
    };
  }`;
}

// The service the page client found, on the way named: "chosen" (the client's), "plainHttp", or "https".
const WAYS = {
  chosen: 'search.service',
  plainHttp: 'search.service.port',
  https: "({ port: search.service.port, base: 'https://127.0.0.1:' + search.service.port })",
};

// Starts config.many.downloads downloads and config.many.uploads uploads at once with the page client on the
// service the client found, on the way named (WAYS), timing every fetch of /progress. Reports each
// transfer's outcome, the poll times as [start ms, duration ms], the total time and why the client chose
// its way.
function manySource(many, token, way) {
  return `async () => {
    const client = await import('/clients/js/tessamoor.js');
    const many = ${JSON.stringify(many)};
    const token = ${JSON.stringify(token)};
    const search = await client.locateService({ waitForPermission: false });
    if (!search.service) return { search };
    const service = ${WAYS[way]};
    ${INSTALL_POLL_TIMER};
    const polls = window.pollTimer.polls;
    const options = { intervalMs: 100, onProgress: () => {} };
    const started = performance.now();
    const jobs = [];
    const settle = (id, p) => p.then(() => [id, 'ok'], (e) => [id, (e.status ?? 0) + ': ' + (e.text ?? e)]);
    for (let n = 0; n < many.downloads; n++) {
      const id = many.prefix + '-download-' + n;
      jobs.push(settle(id, client.download(service, { id, url: many.downloadUrl, path: many.downloadPath + n + '.bin',
        token }, options)));
    }
    for (let n = 0; n < many.uploads; n++) {
      const id = many.prefix + '-upload-' + n;
      jobs.push(settle(id, client.upload(service, { id, url: many.uploadUrl, path: many.uploadPath,
        fields: many.fields[n], token }, options)));
    }
    const outcomes = Object.fromEntries(await Promise.all(jobs));
    const elapsed = performance.now() - started;
    window.pollTimer.restore();
    return { scheme: typeof service === 'number' ? 'http' : new URL(service.base).protocol.slice(0, -1), outcomes,
      polls, elapsed, chosen: search.detail };
  }`;
}

// Rounds of parallel fetches of /echo at each base URL, one round after the other (gapMs apart): how many
// of each round answered, the first few failures, and the protocol each answer came over where the browser tells it.
function parallelSource({ bases, rounds, fetches, gapMs = 0 }) {
  return `async () => {
    const report = {};
    for (const base of ${JSON.stringify(bases)}) {
      const answered = [];
      const failures = [];
      const started = performance.now();
      for (let round = 0; round < ${rounds}; round++) {
        const results = await Promise.all(Array.from({ length: ${fetches} }, () =>
          fetch(base + '/echo', { cache: 'no-store', signal: AbortSignal.timeout(10000) })
            .then((r) => r.json()).then((b) => typeof b.version === 'string' ? 'ok' : 'not the service',
              (e) => String(e))));
        answered.push(results.filter((r) => r === 'ok').length);
        for (const r of results) if (r !== 'ok' && failures.length < 3) failures.push(r);
        await new Promise((r) => setTimeout(r, ${gapMs}));
      }
      const protocols = [...new Set(performance.getEntriesByType('resource')
        .filter((e) => e.name.startsWith(base + '/')).map((e) => e.nextHopProtocol))];
      performance.clearResourceTimings();
      report[base] = { answered, failures, protocols, ms: Math.round(performance.now() - started) };
    }
    return report;
  }`;
}

const framesSource = `async () => {
  for (let i = 0; i < 300 && Object.keys(window.frameResults).length < 2; i++) await new Promise((r) => setTimeout(r, 100));
  return window.frameResults;
}`;

async function main() {
  const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
  const server = await startPageServer({ page: config.example, port: 443, host: config.pageAddress,
    certDir: config.certDir, scripts: { '/clients/js/tessamoor.js': config.client },
    pages: { '/frame-host.html': config.frameHost, '/frame.html': config.framePage } });
  let engine = null;
  try {
    const { allowed, refused, other, frame } = config.origins;
    engine = await launch(config.engine, {
      permissions: { [allowed]: 'granted', [other]: 'granted', [frame]: 'granted', [refused]: 'denied' },
      publicAddress: `${config.pageAddress}:443`, anchors: config.anchors, workDir: config.workDir,
      display: config.display, firefoxPrefs: config.firefoxPrefs,
    });
    const report = { engine: engine.version };
    const step = async (name, url, source) => {
      const started = Date.now();
      const page = await engine.open(url);
      try {
        report[name] = await page.run(source);
      } finally {
        await page.close();
      }
      report[name + 'Ms'] = Date.now() - started;
    };
    if (config.findOnly) {
      await step('find', `${allowed}/`, findAndWait);
      console.log(JSON.stringify(report));
      return;
    }
    if (config.parallel) {
      await step('parallel', `${allowed}/`, parallelSource(config.parallel));
      console.log(JSON.stringify(report));
      return;
    }
    if (config.many) {
      // The benchmark: the path the client chose, then plain HTTP, in the same run.
      for (const name of config.many.ways ?? ['chosen', 'plainHttp']) {
        await step(name, `${allowed}/`, manySource({ ...config.many, prefix: `${config.engine}-${name}`,
          downloadPath: `${config.many.downloadPath}${name}-`, fields: config.many.fields[name] }, config.token, name));
      }
      console.log(JSON.stringify(report));
      return;
    }
    await step('allowed', `${allowed}/`, transfersSource({ token: config.token,
      'download-id': config.download.id, 'download-url': config.download.url, 'download-path': config.download.path,
      'upload-id': config.upload.id, 'upload-url': config.upload.url, 'upload-path': config.upload.path,
      'upload-fields': config.upload.fields }));
    await step('refused', `${refused}/`, findAndWait);
    await step('other', `${other}/`, `async () => ({ found: await (${findAndWait})(),
      calls: await (${directCallsSource(config.servicePort, config.token, config.other)})() })`);
    if (config.asking) {
      // An allowed origin the user has not answered yet: the page says "asking" while the prompt is up,
      // then finds the service once the user allows it.
      const page = await engine.open(`${config.asking}/`);
      try {
        const waitFor = (reasons) => `async () => {
          const line = document.getElementById('service');
          for (let i = 0; i < 300 && !${JSON.stringify(reasons)}.includes(line.dataset.reason); i++) {
            await new Promise((r) => setTimeout(r, 100));
          }
          return { reason: line.dataset.reason ?? null, text: line.textContent };
        }`;
        await page.run(`async () => { document.getElementById('find').click(); }`);
        const before = await page.run(waitFor(['asking', 'found', 'not-running', 'refused', 'blocked']));
        await engine.setPermission(config.asking, 'granted');
        report.asking = { before, after: await page.run(waitFor(['found', 'not-running', 'refused', 'blocked'])) };
      } finally {
        await page.close();
      }
    }
    await step('frames', `${allowed}/frame-host.html?src=${encodeURIComponent(`${frame}/frame.html`)}`, framesSource);
    console.log(JSON.stringify(report));
  } finally {
    if (engine) await engine.close().catch(() => {});
    server.closeAllConnections();
    await new Promise((r) => server.close(r));
  }
}

main().then(() => { process.exitCode = 0; },
  (e) => { console.error(String((e && e.stack) || e)); process.exitCode = 2; });
