#!/usr/bin/env node
// Drives one browser engine (engines.js) through the API example page of docs/ and the page client, and
// reports as JSON on standard output what the pages showed:
//
//   node run-engine.js CONFIG.json
//
// CONFIG: { engine, display, workDir, certDir, pageAddress ("127.0.0.2"), example, framePage, frameHost,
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
//   frames:  at origins.allowed, frameHost embeds framePage of origins.frame twice, with and without
//            allow="loopback-network": what the page client's search gave in each.
'use strict';
const fs = require('fs');
const path = require('path');
const { launch } = require('./engines');
const { startPageServer } = require('./page-server');

const findAndWait = `async () => {
  const line = document.getElementById('service');
  document.getElementById('find').click();
  for (let i = 0; i < 1200 && !['found', 'not-running', 'refused', 'blocked'].includes(line.dataset.reason); i++) {
    await new Promise((r) => setTimeout(r, 100));
  }
  return { reason: line.dataset.reason ?? null, text: line.textContent };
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
      publicAddress: `${config.pageAddress}:443`, certDir: config.certDir, workDir: config.workDir,
      display: config.display,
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
    await step('allowed', `${allowed}/`, transfersSource({ token: config.token,
      'download-id': config.download.id, 'download-url': config.download.url, 'download-path': config.download.path,
      'upload-id': config.upload.id, 'upload-url': config.upload.url, 'upload-path': config.upload.path,
      'upload-fields': config.upload.fields }));
    await step('refused', `${refused}/`, findAndWait);
    await step('other', `${other}/`, `async () => ({ found: await (${findAndWait})(),
      calls: await (${directCallsSource(config.servicePort, config.token, config.other)})() })`);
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
