// The three browser engines behind one small interface, each from Debian's packages and driven the way it
// measured to work, with the page counted as a public site and the loopback permission given as a user's
// click gives it:
//
//   const engine = await launch(name, { permissions: { 'https://editor.vestrel.com': 'granted', ... },
//                                       publicAddress: '127.0.0.2:443', anchors: [pem, ...], display })
//   const page = await engine.open('https://editor.vestrel.com/');   // a fresh tab (WebKit: the one window)
//   await page.run('async () => ...');   // the source of an async function, run in the page; its JSON result
//   engine.version; await engine.close();
//   await engine.setPermission(origin, 'granted')   // Firefox only: answers a prompt that is up
//
// The anchors (the page server's CA, the service's loopback anchor) are trusted where a user's installed
// anchor is: in the user's NSS database ~/.pki/nssdb for Chromium, in the profile's own NSS database for
// Firefox (both with certutil, as the trust command does); WebKit reads only the system bundle, which the
// caller bind-mounts with the anchors added in its private mount namespace.
//
// chromium: playwright-core with a persistent profile whose site settings allow (1) or block (2) the
//           origin's loopback and local network access (the content settings Chromium's prompt writes);
//           --ip-address-space-overrides makes the page server public.
// firefox:  puppeteer-core over WebDriver BiDi (no extra driver): session.setPermission for "loopback-network"
//           and "local-network" (BiDi's set-permission, the state a click on the prompt leaves);
//           network.lna.* preferences turn the checks on and make the page server public.
// webkit:   WebKitWebDriver (webkit2gtk-driver) with MiniBrowser on the X display given (Xvfb); it has no
//           loopback permission.
'use strict';
const fs = require('fs');
const path = require('path');
const { spawn, execFileSync } = require('child_process');

const CHROMIUM = '/usr/bin/chromium';
const FIREFOX = '/usr/bin/firefox-esr';
const WEBKIT_DRIVER = '/usr/bin/WebKitWebDriver';
const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const QUIET_CHROMIUM = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];

// Writes a Chromium profile whose site settings hold the loopback permission of each origin:
// { 'https://host': 'granted' | 'denied' }.
function writeChromiumProfile(dir, permissions) {
  const exceptions = { loopback_network: {}, local_network: {} };
  for (const [origin, state] of Object.entries(permissions)) {
    const u = new URL(origin);
    const pattern = `${u.protocol}//${u.hostname}:${u.port || (u.protocol === 'https:' ? 443 : 80)},*`;
    for (const type of Object.keys(exceptions)) exceptions[type][pattern] = { setting: state === 'granted' ? 1 : 2 };
  }
  fs.mkdirSync(path.join(dir, 'Default'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'Default', 'Preferences'),
    JSON.stringify({ profile: { content_settings: { exceptions } } }));
}

// A fresh NSS database in `dir` that trusts each anchor (a PEM file) for TLS servers, as `certutil -A -t C,,`
// leaves a user's anchor.
function writeNssDatabase(dir, anchors) {
  fs.mkdirSync(dir, { recursive: true });
  const certutil = (...args) => execFileSync('certutil', ['-d', `sql:${dir}`, ...args], { stdio: 'pipe' });
  certutil('-N', '--empty-password');
  anchors.forEach((pem, n) => certutil('-A', '-n', `test anchor ${n}`, '-t', 'C,,', '-i', pem));
}

const wrap = (source) => `(${source})().then((v) => JSON.stringify(v === undefined ? null : v))`;

async function launchChromium({ permissions, publicAddress, anchors, workDir }) {
  const { chromium } = require('playwright-core');
  const profile = path.join(workDir, 'chromium-profile');
  writeChromiumProfile(profile, permissions);
  const home = path.join(workDir, 'chromium-home');
  writeNssDatabase(path.join(home, '.pki', 'nssdb'), anchors);
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM, headless: true, chromiumSandbox: false, env: { ...process.env, HOME: home },
    args: [...QUIET_CHROMIUM, `--ip-address-space-overrides=${publicAddress}=public`],
  });
  const version = context.browser()?.version() ?? '';
  return {
    version: `chromium ${version}`,
    async open(url) {
      const page = await context.newPage();
      await page.goto(url, { timeout: 30000 });
      return { run: async (source) => JSON.parse(await page.evaluate(wrap(source))), close: () => page.close() };
    },
    close: () => context.close(),
  };
}

async function launchFirefox({ permissions, publicAddress, anchors, workDir, firefoxPrefs = {} }) {
  const puppeteer = require('puppeteer-core');
  const profile = path.join(workDir, 'firefox-profile');
  writeNssDatabase(profile, anchors);
  const browser = await puppeteer.launch({
    browser: 'firefox', executablePath: FIREFOX, headless: true, protocol: 'webDriverBiDi', userDataDir: profile,
    extraPrefsFirefox: {
      'network.lna.enabled': true, 'network.lna.blocking': true,
      'network.lna.address_space.public.override': publicAddress,
      ...firefoxPrefs,
    },
  });
  const context = browser.defaultBrowserContext();
  for (const [origin, state] of Object.entries(permissions)) {
    for (const name of ['loopback-network', 'local-network']) {
      await context.setPermission(origin, { permission: { name }, state });
    }
  }
  return {
    version: await browser.version(),
    // Answers the origin's prompt from outside the page, as the user's click does.
    async setPermission(origin, state) {
      for (const name of ['loopback-network', 'local-network']) {
        await context.setPermission(origin, { permission: { name }, state });
      }
    },
    async open(url) {
      const page = await browser.newPage();
      await page.goto(url, { timeout: 30000 });
      return { run: async (source) => JSON.parse(await page.evaluate(wrap(source))), close: () => page.close() };
    },
    close: () => browser.close(),
  };
}

// The few W3C WebDriver commands the tests need, over fetch.
async function webdriver(base, method, route, body) {
  const reply = await fetch(base + route, { method, headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body) });
  const json = await reply.json();
  if (!reply.ok) throw new Error(`WebDriver ${method} ${route}: ${JSON.stringify(json.value)}`);
  return json.value;
}

async function launchWebKit({ display, workDir }) {
  const port = 4400 + (process.pid % 500);
  const log = fs.openSync(path.join(workDir, 'webkitwebdriver.log'), 'a');
  const driver = spawn(WEBKIT_DRIVER, [`--port=${port}`, '--host=127.0.0.1'],
    { stdio: ['ignore', log, log], env: { ...process.env, DISPLAY: display } });
  const base = `http://127.0.0.1:${port}`;
  let session = null;
  try {
    for (let i = 0; i < 100 && !session; i++) {
      try {
        session = await webdriver(base, 'POST', '/session', { capabilities: { alwaysMatch: {
          'webkitgtk:browserOptions': { binary: MINIBROWSER, args: ['--automation'] } } } });
      } catch (e) {
        if (!/fetch failed|ECONNREFUSED/.test(String(e.cause ?? e))) throw e;
        await new Promise((r) => setTimeout(r, 100));
      }
    }
    if (!session) throw new Error('WebKitWebDriver did not answer');
  } catch (e) {
    driver.kill();
    throw e;
  }
  const at = `/session/${session.sessionId}`;
  await webdriver(base, 'POST', `${at}/timeouts`, { script: 600000, pageLoad: 30000 });
  return {
    version: `webkitgtk ${session.capabilities.browserVersion}`,
    async open(url) {
      await webdriver(base, 'POST', `${at}/url`, { url });
      return {
        run: async (source) => JSON.parse(await webdriver(base, 'POST', `${at}/execute/async`, {
          script: `const done = arguments[arguments.length - 1]; ${wrap(source)}.then(done, (e) => done(JSON.stringify({ error: String(e) })));`,
          args: [],
        })),
        close: async () => {},
      };
    },
    async close() {
      await webdriver(base, 'DELETE', at).catch(() => {});
      driver.kill();
    },
  };
}

async function launch(name, options) {
  const run = { chromium: launchChromium, firefox: launchFirefox, webkit: launchWebKit }[name];
  if (!run) throw new Error(`unknown engine ${name}`);
  return run(options);
}

module.exports = { launch, writeChromiumProfile };
