// Page client for the tessamoor service: finds it on 127.0.0.1, runs downloads and uploads, reads progress.
// One ES module without dependencies or build step; it needs only `fetch` (browsers, Node 18 and later).
//
//   import { findService, download, upload, progress, ServiceError } from './tessamoor.js';
//   const service = await findService();                 // null when none answers: locateService() says why
//   const id = crypto.randomUUID();
//   await download(service, { id, url, path: '~/Downloads/report.pdf', token },
//                  { onProgress: (p) => show(p.downloaded, p.total) });
//   await cancel(service, id, token);                    // from elsewhere: the download above then throws
//
// Transfers ask the service to run them on their own ("Prefer: respond-async"): the call is answered at once
// with 202 and the client follows the transfer, outcome included, through /progress, so that a page can run
// any number of transfers at once without holding one of the browser's six connections per host for each.
// A service that answers 200 instead (an older one, which ignores the preference) ran the transfer inside the
// call, which is then followed as before.
//
// Every failure is thrown as a TessamoorError subclass that carries the HTTP status (0 when there was no
// reply) and the text, whatever form the reply had (JSON {"error": ...}, plain text, or empty).

export const FIRST_PORT = 63368;
export const LAST_PORT = 63378;

/** Base of every error of this module. `status` is the HTTP status, 0 when no reply came. */
export class TessamoorError extends Error {
  constructor(message, status = 0, options = undefined) {
    super(message, options);
    this.name = new.target.name;
    this.status = status;
    this.text = message;
  }
}

/** No service answered (on the port asked, or on any port of the range). */
export class ServiceUnavailableError extends TessamoorError {}

/** 401: the Authorization header was missing or not "Bearer <token>". */
export class AuthorizationError extends TessamoorError {}

/** 403: the page's origin or the request's host is not allowed. */
export class ForbiddenError extends TessamoorError {}

/** 417: the transfer itself failed; `text` says why (see the API document for the texts). */
export class TransferError extends TessamoorError {}

/** 400, 404, 405, 413, 415, 422 and anything else unexpected: the request was not one the service takes. */
export class RequestError extends TessamoorError {}

/**
 * A transfer the service ran on its own can no longer be followed: the service answers for its id as for
 * one it never started (it restarted, or it forgot the transfer). Its outcome cannot be known.
 */
export class TransferLostError extends TessamoorError {}

function baseUrl(service) {
  const port = typeof service === 'number' ? service : service?.port;
  if (!Number.isInteger(port)) throw new TypeError('service must be a port number or {port}');
  return typeof service === 'object' && typeof service.base === 'string' ? service.base : `http://127.0.0.1:${port}`;
}

// Reads a reply's text and turns it into the error of its status. JSON bodies give their "error" member; any
// other body is taken as it is; an empty one gives the status line.
async function failure(reply) {
  let text = '';
  try { text = await reply.text(); } catch { /* the body could not be read: keep the status line */ }
  let message = text;
  try {
    const body = JSON.parse(text);
    if (body && typeof body.error === 'string') message = body.error;
  } catch { /* not JSON: the text itself */ }
  if (!message) message = `${reply.status} ${reply.statusText}`.trim();
  const Kind = { 401: AuthorizationError, 403: ForbiddenError, 417: TransferError }[reply.status] ?? RequestError;
  return new Kind(message, reply.status);
}

// A service the search reached over HTTPS, and the plain-HTTP way that answered beside it: where a call over
// HTTPS fails without a reply, the service takes that way from then on (a browser may lose calls over HTTPS
// that its check did not catch).
const plainWays = new WeakMap();

async function send(service, path, init) {
  let reply;
  try {
    reply = await fetch(baseUrl(service) + path, init);
  } catch (cause) {
    if (init?.signal?.aborted) throw cause;
    const plain = typeof service === 'object' ? plainWays.get(service) : undefined;
    if (plain) {
      plainWays.delete(service);
      service.scheme = plain.scheme;
      service.base = plain.base;
      // A call that changes nothing is asked again; a start is not (it may have reached the service).
      if (path !== '/request') return send(service, path, init);
    }
    throw new ServiceUnavailableError(`No tessamoor service answers at ${baseUrl(service)}: ${cause?.message ?? cause}`,
      0, { cause });
  }
  if (!reply.ok) throw await failure(reply);
  return reply;
}

async function call(service, path, init) {
  return (await send(service, path, init)).json();
}

// The names under which engines expose the permission to reach loopback from a public page: an engine knows
// some of them and throws a TypeError for the others (measured: Chromium knows all three, Firefox the last
// two, WebKit none).
const PERMISSION_NAMES = ['loopback-network', 'local-network-access', 'local-network'];

/**
 * The page's permission to reach loopback, as {name, status} with the PermissionStatus of the first name
 * this browser knows; null when it knows none of them (or has no Permissions API).
 */
export async function loopbackPermission() {
  if (typeof navigator === 'undefined' || !navigator.permissions?.query) return null;
  for (const name of PERMISSION_NAMES) {
    try {
      return { name, status: await navigator.permissions.query({ name }) };
    } catch { /* not a name this browser knows: the next one */ }
  }
  return null;
}

// Where each browser lets the user change the permission, for the "refused" reason. In a frame the permission
// is also refused when the embedding page did not delegate it (measured in Chromium and Firefox: the frame
// reads "denied").
const SETTINGS_HINT = 'the site settings of this page (the icon left of the address): allow access to apps ' +
  'and services on this device (local network)';
const FRAME_HINT = 'the page that embeds this frame must let it through with <iframe allow="loopback-network">; ' +
  'if it does, ';

function refusedHint() {
  let framed = false;
  try { framed = typeof window !== 'undefined' && window.self !== window.top; } catch { framed = true; }
  return framed ? FRAME_HINT + SETTINGS_HINT : SETTINGS_HINT;
}

function anySignal(signals) {
  const live = signals.filter(Boolean);
  if (live.length === 1) return live[0];
  const controller = new AbortController();
  for (const s of live) {
    if (s.aborted) { controller.abort(s.reason); break; }
    s.addEventListener('abort', () => controller.abort(s.reason), { once: true });
  }
  return controller.signal;
}

// Asks /echo at one base URL. Resolves {port, version, scheme, base} for an answer of the service, null for
// anything else (refused, blocked, another program, aborted).
async function probe(scheme, host, port, signal) {
  const base = `${scheme}://${host}:${port}`;
  try {
    const reply = await fetch(`${base}/echo`, { signal, cache: 'no-store' });
    const body = reply.ok ? await reply.json() : null;
    return body && typeof body.version === 'string' ? { port, version: body.version, scheme, base } : null;
  } catch {
    return null;
  }
}

// How the client checks that a browser carries the service's calls over HTTPS: rounds of parallel calls of
// /echo, as a page's transfers and polls make them, a pause apart. Firefox ESR 153 over HTTP/2 to loopback
// loses some of such calls: its local-network check fails on a connection it reuses after a pause, and it
// then closes the whole HTTP/2 session (plain HTTP and HTTP/1.1 over TLS lose none). Measured on two cores,
// 24 rounds each: rounds of 12 back to back lost calls in 9 of them, rounds of 12 100 ms apart in 18 and 21,
// the first round of a page less often than the later ones; with four rounds, one search in about twenty
// still saw none lost, with six none of some forty did. Hence up to six rounds, and a fall-back to plain
// HTTP for the calls after one that gets no reply (see `send`). Chromium and WebKit carried every round.
const CHECK_CALLS = 12;
const CHECK_ROUNDS = 6;
const CHECK_PAUSE_MS = 100;
const CHECK_BOUND_MS = 5000;

// Whether every call of CHECK_ROUNDS rounds of CHECK_CALLS parallel calls of /echo at `base` was answered by
// the service: {lost, calls}, stopping at the first round that lost any.
async function checkParallel(base, signal) {
  let calls = 0;
  for (let round = 0; round < CHECK_ROUNDS; round++) {
    if (round > 0) await pause(CHECK_PAUSE_MS, signal);
    const bound = anySignal([signal, AbortSignal.timeout(CHECK_BOUND_MS)]);
    const answers = await Promise.all(Array.from({ length: CHECK_CALLS }, () =>
      fetch(`${base}/echo`, { signal: bound, cache: 'no-store' })
        .then((r) => r.json()).then((b) => typeof b?.version === 'string', () => false)));
    calls += answers.length;
    const lost = answers.filter((a) => !a).length;
    if (lost > 0) return { lost, calls };
  }
  return { lost: 0, calls };
}

// Picks the way to the service on the port that answered, from what the browser did: HTTPS where only HTTPS
// answered (a browser that blocks plain HTTP from an https page), plain HTTP where only it answered (no TLS
// identity installed); where both answered, HTTPS (HTTP/2: one connection, no cap of six) unless the
// browser lost parallel calls over it, then plain HTTP. Resolves {service, detail}.
async function choosePath(secure, plain, signal) {
  if (!plain) return { service: secure, detail: 'over HTTPS: the browser does not let this page use plain HTTP' };
  if (!secure) return { service: plain, detail: 'over plain HTTP: the service does not answer over HTTPS' };
  const { lost, calls } = await checkParallel(secure.base, signal);
  if (lost === 0) {
    plainWays.set(secure, plain);
    return { service: secure, detail: 'over HTTPS: the browser carried parallel calls over it' };
  }
  return { service: plain, detail: `over plain HTTP: the browser lost ${lost} of ${calls} parallel calls over HTTPS` };
}

// Resolves after `ms`, or at once when the signal is aborted.
function pause(ms, signal) {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, ms);
    signal?.addEventListener('abort', () => { clearTimeout(timer); resolve(); }, { once: true });
  });
}

// Resolves when the permission's state is no longer `state` (its change event, and a look every second for
// browsers that do not fire it), or when the signal is aborted.
function permissionChange(permission, state, signal) {
  return new Promise((resolve) => {
    const done = () => { clearInterval(timer); permission.status.removeEventListener?.('change', done); resolve(); };
    const timer = setInterval(() => { if (permission.status.state !== state) done(); }, 1000);
    permission.status.addEventListener?.('change', done);
    signal?.addEventListener('abort', done, { once: true });
  });
}

/**
 * Looks for the service and says why when it found none. Resolves with
 *   {service, reason, permission, detail}
 * service: {port, version, scheme, base} or null; permission: the loopback permission's name and state, or
 * null where the browser has none; reason:
 *   'found'       the service answered (on `service.base`, which every later call uses; `detail` says why
 *                 that way: HTTPS where the browser needs it or carries parallel calls over it, else plain
 *                 HTTP);
 *   'not-running' nothing answered and the browser let the page ask: the helper is not running;
 *   'asking'      the browser is asking the user whether this page may reach the device (returned only when
 *                 waiting was not asked for, or the wait's bound passed);
 *   'refused'     the user refused that permission; `detail` says where to change it;
 *   'blocked'     the browser does not let an https page call plain-HTTP loopback, and no service answered
 *                 over HTTPS.
 * While the browser asks, the search waits for the permission to change (calling `onAsking` once) for at
 * most `askTimeoutMs`, or until `signal` is aborted.
 */
export async function locateService({ timeoutMs = 2000, signal, waitForPermission = true, askTimeoutMs = 300000,
  onAsking } = {}) {
  const permission = await loopbackPermission();
  const state = () => permission?.status.state ?? null;
  const result = (reason, service = null, detail = '') =>
    ({ service, reason, permission: permission && { name: permission.name, state: state() }, detail });
  if (state() === 'denied') return result('refused', null, refusedHint());

  // Where the page itself is https, each port over HTTPS (a browser may refuse plain HTTP from it) and over
  // plain HTTP; the first port of the range that answers wins, and choosePath() picks between its answers.
  // 127.0.0.1 rather than localhost: the service listens there only, and every engine measured accepts the
  // certificate for either name.
  const secure = typeof location !== 'undefined' && location.protocol === 'https:';
  const schemes = secure ? [['https', '127.0.0.1'], ['http', '127.0.0.1']] : [['http', '127.0.0.1']];
  const stop = new AbortController();
  const probeSignal = anySignal([stop.signal, signal]);
  const probes = [];
  const answers = [];
  for (let port = FIRST_PORT; port <= LAST_PORT; port++) {
    for (const [scheme, host] of schemes) {
      const n = probes.length;
      probes.push(probe(scheme, host, port, probeSignal).then((a) => { answers[n] = a; return a; }));
    }
  }
  const pick = (list) => list.find((a) => a !== null) ?? null;
  const settled = Promise.all(probes).then(pick);
  // The first answer, in the order of the list, as soon as every probe before it has settled.
  const first = (async () => {
    for (const p of probes) {
      const a = await p;
      if (a) return a;
    }
    return null;
  })();
  const TIMEOUT = Symbol('timeout');
  const timer = new AbortController();
  try {
    let found = await Promise.race([first, settled, pause(timeoutMs, timer.signal).then(() => TIMEOUT)]);
    if (found === TIMEOUT && state() === 'prompt' && waitForPermission && !signal?.aborted) {
      // The browser holds the probes while it asks the user: wait for an answer or for the user's choice.
      onAsking?.(result('asking'));
      const wait = new AbortController();
      const bound = anySignal([wait.signal, signal]);
      found = await Promise.race([first, pause(askTimeoutMs, bound).then(() => TIMEOUT),
        permissionChange(permission, 'prompt', bound).then(() => TIMEOUT)]);
      wait.abort();
      // Allowed: the browser now lets the held probes through. One that still holds them (its prompt
      // answered elsewhere, as Firefox does when the permission is set from its settings or by automation)
      // lets fresh ones through: search again.
      if (found === TIMEOUT && state() === 'granted') {
        found = await Promise.race([first, pause(timeoutMs, timer.signal).then(() => TIMEOUT)]);
        if (found === TIMEOUT && !answers.some(Boolean) && !signal?.aborted) {
          stop.abort();
          return locateService({ timeoutMs, signal, waitForPermission: false });
        }
      }
    }
    // A probe that answered while one before it in the list was still held counts too.
    if (found === TIMEOUT) found = answers.find(Boolean) ?? TIMEOUT;
    if (found && found !== TIMEOUT) {
      if (!secure) return result('found', found, 'over plain HTTP: the page itself is not https');
      // Both ways to the port that answered, each as its probe ended (bounded: a held probe is no answer).
      const port = (n) => probes.slice(n * schemes.length, (n + 1) * schemes.length);
      const n = found.port - FIRST_PORT;
      const both = await Promise.race([Promise.all(port(n)), pause(timeoutMs, timer.signal).then(() => null)]);
      const [https, http] = both ?? answers.slice(n * schemes.length, (n + 1) * schemes.length);
      const chosen = await choosePath(https ?? null, http ?? null, probeSignal);
      if (signal?.aborted) throw signal.reason ?? new DOMException('The search was aborted', 'AbortError');
      return result('found', chosen.service, chosen.detail);
    }
    if (signal?.aborted) throw signal.reason ?? new DOMException('The search was aborted', 'AbortError');
    if (state() === 'denied') return result('refused', null, refusedHint());
    if (found === TIMEOUT && state() === 'prompt') return result('asking');
    // Every probe failed. A browser without the loopback permission that refuses an https page plain-HTTP
    // calls to loopback (WebKit) fails them as it fails a closed port: it is told by having no such
    // permission at all, since the browsers that let those calls through all ask for it.
    if (secure && permission === null) {
      return result('blocked', null, 'this browser lets an https page reach the helper only over HTTPS');
    }
    return result('not-running');
  } finally {
    timer.abort();
    stop.abort();
  }
}

/**
 * Finds the service: asks /echo on every port of the range at once and returns the first port of the range
 * that answers as the service, as {port, version, scheme, base}; null when none does (locateService() says
 * why). The answer is cached for the page's life (pass {refresh: true} after a failure to look again).
 */
let cached = null;
export async function findService({ refresh = false, ...options } = {}) {
  if (cached && !refresh) return cached;
  cached = (await locateService(options)).service;
  return cached;
}

/** Compares two versions "a.b.c" numerically: negative, zero or positive. */
export function compareVersions(a, b) {
  const pa = String(a).split('.').map(Number);
  const pb = String(b).split('.').map(Number);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const d = (pa[i] || 0) - (pb[i] || 0);
    if (d !== 0) return d;
  }
  return 0;
}

/**
 * The progress of transfer `id`: {total, downloaded, status} with status Unknown, Queued, Active, Complete;
 * for a transfer started asynchronously also {ended, error}: ended false while it waits or runs, true once it
 * has ended, with error null when it succeeded and the failure's text when it failed.
 */
export async function progress(service, id, { signal } = {}) {
  return call(service, '/progress', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ id }),
    signal,
    // A poll is short and shows the page's state: the browser sends it ahead of starts still waiting for
    // one of its connections to the service (see `transfer`).
    priority: 'high',
  });
}

/**
 * Stops every running transfer `id` (started by this page or another, either way). Resolves with
 * {cancelled}: how many were running (0: none). The stopped transfer's own call then fails with
 * TransferError "Transfer cancelled"; a download leaves no partial file and the destination as it was.
 */
export async function cancel(service, id, token, { signal } = {}) {
  return call(service, '/cancel', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'Authorization': `Bearer ${token}` },
    body: JSON.stringify({ id }),
    signal,
  });
}

function sleep(ms, signal) {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, ms);
    signal?.addEventListener('abort', () => { clearTimeout(timer); resolve(); }, { once: true });
  });
}

// How long one poll (or the cancel of an aborted transfer) may stay unanswered: a service that holds it longer
// counts as one that did not answer.
const POLL_BOUND_MS = 30000;

// Follows a transfer the service started on its own until it has ended. A poll that fails is retried (a
// service that went away shows as ServiceUnavailableError after a few). A reply without "ended" means that
// the service does not know the id as one of its own transfers (a restarted service, a forgotten entry, or
// a one-call transfer under the same id): nothing will end it, so the follow ends with TransferLostError.
async function follow(service, id, token, { onProgress, intervalMs = 250, signal } = {}) {
  let misses = 0;
  for (;;) {
    if (signal?.aborted) {
      try {
        await cancel(service, id, token, { signal: AbortSignal.timeout(POLL_BOUND_MS) });
      } catch { /* stopped anyway, or the service is gone */ }
      throw signal.reason ?? new DOMException('The transfer was aborted', 'AbortError');
    }
    let p;
    try {
      p = await progress(service, id, { signal: anySignal([signal, AbortSignal.timeout(POLL_BOUND_MS)]) });
      misses = 0;
    } catch (error) {
      if (++misses >= 5) throw error;
      await sleep(intervalMs, signal);
      continue;
    }
    // The page sees the same three members in either mode; the outcome is the promise's.
    if (typeof p.ended !== 'boolean') {
      throw new TransferLostError(`The service no longer knows transfer ${id}: it restarted or forgot it ` +
        `(progress ${p.status}); its outcome is unknown`, 200);
    }
    if (onProgress) onProgress({ total: p.total, downloaded: p.downloaded, status: p.status });
    if (p.ended === true) {
      if (p.error !== null && p.error !== undefined) throw new TransferError(p.error, 417);
      return { body: '', success: true };
    }
    await sleep(intervalMs, signal);
  }
}

// How long an asynchronous start may stay unanswered before the client takes the service for one that
// ignores the preference (it runs the transfer inside the call) and polls while the call is open.
const ANSWER_GRACE_MS = 1000;

// Starts one transfer and follows it to its end. Resolves with {body: "", success: true}.
//
// A page that starts many transfers at once has them share the browser's six connections to the service
// with their CORS preflights and with its polls. Starts therefore go at low fetch priority and polls at high
// one, so that a poll waits for a free connection but not behind the starts queued before it; and a transfer
// started asynchronously is polled only once its start is answered (before, the service may not know the id
// yet, and every early poll and its preflight would hold a connection the starts need).
async function transfer(service, request, token, { onProgress, intervalMs = 250, signal, respondAsync = true } = {}) {
  if (typeof request.id !== 'string' || request.id === '') throw new TypeError('id must be a non-empty string');
  const headers = { 'Content-Type': 'application/json', 'Authorization': `Bearer ${token}` };
  if (respondAsync) headers.Prefer = 'respond-async';
  let done = false;
  const reply = send(service, '/request',
    { method: 'POST', headers, body: JSON.stringify(request), signal, priority: 'low' });
  const answered = reply.then(async (r) => (r.status === 202 ? null : r.json())).finally(() => { done = true; });
  if (onProgress) {
    // Polls while the call is open (the one-call way); a poll that fails is skipped (the call decides).
    (async () => {
      let wait = respondAsync ? Math.max(intervalMs, ANSWER_GRACE_MS) : intervalMs;
      while (!done) {
        await Promise.race([answered.catch(() => {}), new Promise((r) => setTimeout(r, wait))]);
        wait = intervalMs;
        if (done) break;
        try {
          const p = await progress(service, request.id, { signal });
          if (!done) onProgress(p);
        } catch { /* next poll */ }
      }
    })();
  }
  const result = await answered;
  if (result === null) {
    // 202: the service runs the transfer on its own.
    return follow(service, request.id, token, { onProgress, intervalMs, signal });
  }
  if (onProgress) {
    try { onProgress(await progress(service, request.id)); } catch { /* the outcome stands */ }
  }
  return result;
}

/**
 * Downloads `url` to the local `path` ("~/..." for the user's home; missing folders are created). The
 * service sends `token` to the source as "Authorization: Bearer <token>". Use a fresh `id` for every transfer
 * (crypto.randomUUID()): a reused id first shows the previous transfer's progress.
 */
export function download(service, { id, url, path, token }, options = {}) {
  return transfer(service, { id, url, path, body: '', action: 1 }, token, options);
}

/**
 * Uploads the local file `path` to the form-POST endpoint `url` with the presigned `fields` (an object of
 * strings, or the JSON text of one). The Authorization header is required by the service but not sent on.
 */
export function upload(service, { id, url, path, fields, token }, options = {}) {
  const body = typeof fields === 'string' ? fields : JSON.stringify(fields ?? {});
  return transfer(service, { id, url, path, body, action: 2 }, token, options);
}

/** Forgets the cached port (for tests, or after the service moved to another port). */
export function forgetService() {
  cached = null;
}
