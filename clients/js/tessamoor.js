// Page client for the tessamoor service: finds it on 127.0.0.1, runs downloads and uploads, reads progress.
// One ES module without dependencies or build step; it needs only `fetch` (browsers, Node 18 and later).
//
//   import { findService, download, upload, progress, ServiceError } from './tessamoor.js';
//   const service = await findService();                 // null when no service answers
//   const id = crypto.randomUUID();
//   await download(service, { id, url, path: '~/Downloads/report.pdf', token },
//                  { onProgress: (p) => show(p.downloaded, p.total) });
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

async function call(service, path, init) {
  let reply;
  try {
    reply = await fetch(baseUrl(service) + path, init);
  } catch (cause) {
    if (init?.signal?.aborted) throw cause;
    throw new ServiceUnavailableError(`No tessamoor service answers at ${baseUrl(service)}: ${cause?.message ?? cause}`,
      0, { cause });
  }
  if (!reply.ok) throw await failure(reply);
  return reply.json();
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

/** The progress of transfer `id`: {total, downloaded, status} with status Unknown, Queued, Active, Complete. */
export async function progress(service, id, { signal } = {}) {
  return call(service, '/progress', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ id }),
    signal,
  });
}

// Runs one /request call and polls /progress while it runs. Resolves with {body: "", success: true}.
async function transfer(service, request, token, { onProgress, intervalMs = 250, signal } = {}) {
  if (typeof request.id !== 'string' || request.id === '') throw new TypeError('id must be a non-empty string');
  let done = false;
  const outcome = call(service, '/request', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'Authorization': `Bearer ${token}` },
    body: JSON.stringify(request),
    signal,
  }).finally(() => { done = true; });
  if (onProgress) {
    // Polls until the call has ended; a poll that fails is skipped (the call's own outcome decides).
    (async () => {
      while (!done) {
        await Promise.race([outcome.catch(() => {}), new Promise((r) => setTimeout(r, intervalMs))]);
        if (done) break;
        try {
          const p = await progress(service, request.id, { signal });
          if (!done) onProgress(p);
        } catch { /* next poll */ }
      }
    })();
  }
  const result = await outcome;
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
