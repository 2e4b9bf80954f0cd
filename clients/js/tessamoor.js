// Page client for the tessamoor service: finds it on 127.0.0.1, runs downloads and uploads, reads progress.
// One ES module without dependencies or build step; it needs only `fetch` (browsers, Node 18 and later).
//
//   import { findService, download, upload, progress, ServiceError } from './tessamoor.js';
//   const service = await findService();                 // null when no service answers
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

function baseUrl(service) {
  const port = typeof service === 'number' ? service : service?.port;
  if (!Number.isInteger(port)) throw new TypeError('service must be a port number or {port}');
  return `http://127.0.0.1:${port}`;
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

async function send(service, path, init) {
  let reply;
  try {
    reply = await fetch(baseUrl(service) + path, init);
  } catch (cause) {
    if (init?.signal?.aborted) throw cause;
    throw new ServiceUnavailableError(`No tessamoor service answers at ${baseUrl(service)}: ${cause?.message ?? cause}`,
      0, { cause });
  }
  if (!reply.ok) throw await failure(reply);
  return reply;
}

async function call(service, path, init) {
  return (await send(service, path, init)).json();
}

/**
 * Finds the service: asks /echo on every port of the range at once and returns the first port of the range
 * that answers as the service, as {port, version}; null when none does. The answer is cached for the page's
 * life (pass {refresh: true} after a failure to look again).
 */
let cached = null;
export async function findService({ timeoutMs = 2000, refresh = false } = {}) {
  if (cached && !refresh) return cached;
  const ports = [];
  for (let port = FIRST_PORT; port <= LAST_PORT; port++) ports.push(port);
  const answers = await Promise.all(ports.map(async (port) => {
    try {
      const reply = await fetch(`http://127.0.0.1:${port}/echo`, { signal: AbortSignal.timeout(timeoutMs) });
      const body = reply.ok ? await reply.json() : null;
      return body && typeof body.version === 'string' ? { port, version: body.version } : null;
    } catch {
      return null;
    }
  }));
  cached = answers.find((a) => a !== null) ?? null;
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
export async function cancel(service, id, token) {
  return call(service, '/cancel', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'Authorization': `Bearer ${token}` },
    body: JSON.stringify({ id }),
  });
}

function sleep(ms, signal) {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, ms);
    signal?.addEventListener('abort', () => { clearTimeout(timer); resolve(); }, { once: true });
  });
}

// Follows a transfer the service started on its own until it has ended. A poll that fails is retried (a
// service that went away shows as ServiceUnavailableError after a few).
async function follow(service, id, token, { onProgress, intervalMs = 250, signal } = {}) {
  let misses = 0;
  for (;;) {
    if (signal?.aborted) {
      try { await cancel(service, id, token); } catch { /* stopped anyway, or the service is gone */ }
      throw signal.reason ?? new DOMException('The transfer was aborted', 'AbortError');
    }
    let p;
    try {
      p = await progress(service, id);
      misses = 0;
    } catch (error) {
      if (++misses >= 5) throw error;
      await sleep(intervalMs, signal);
      continue;
    }
    // The page sees the same three members in either mode; the outcome is the promise's.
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
