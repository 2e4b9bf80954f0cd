// Type declarations of tessamoor.js, the page client of the tessamoor service.

export const FIRST_PORT: 63368;
export const LAST_PORT: 63378;

/**
 * A running service: the port it answered on, its version, and the scheme and base URL every call uses.
 * A service found over HTTPS where plain HTTP answered too takes plain HTTP (scheme and base change) after
 * a call over HTTPS that got no reply.
 */
export interface Service {
  port: number;
  version: string;
  scheme: 'http' | 'https';
  /** e.g. "http://127.0.0.1:63368" */
  base: string;
}

/** Why a search found what it found (see locateService). */
export type SearchReason = 'found' | 'not-running' | 'asking' | 'refused' | 'blocked';

export interface LoopbackPermission {
  /** The first of "loopback-network", "local-network-access", "local-network" this browser knows. */
  name: 'loopback-network' | 'local-network-access' | 'local-network';
  status: PermissionStatus;
}

export interface Search {
  service: Service | null;
  reason: SearchReason;
  /** The loopback permission's name and state at the end of the search; null where the browser has none. */
  permission: { name: LoopbackPermission['name']; state: PermissionState } | null;
  /**
   * For "found": which way later calls take and why (HTTPS where the browser needs it or carries parallel
   * calls over it, else plain HTTP); for "refused": where the user changes it; for "blocked": what the
   * browser allows; else empty.
   */
  detail: string;
}

export interface SearchOptions {
  /** How long the probes may stay unanswered when the browser is not asking the user: 2000 ms unless set. */
  timeoutMs?: number;
  /** Ends the search (it then rejects with the signal's reason). */
  signal?: AbortSignal;
  /** Wait while the browser asks the user (true unless set); false returns "asking" at once. */
  waitForPermission?: boolean;
  /** The longest wait for the user's answer: 300000 ms unless set. */
  askTimeoutMs?: number;
  /** Called once when the browser starts asking, with a Search whose reason is "asking". */
  onAsking?: (search: Search) => void;
}

export type ServiceRef = Service | { port: number; base?: string } | number;

export type ProgressStatus = 'Unknown' | 'Queued' | 'Active' | 'Complete';

export interface Progress {
  total: number | null;
  downloaded: number | null;
  status: ProgressStatus;
  /** Transfers started asynchronously only: false while waiting or running, true once ended. */
  ended?: boolean;
  /** Transfers started asynchronously only: null unless it ended with a failure, then the failure's text. */
  error?: string | null;
}

export interface Outcome {
  body: '';
  success: true;
}

export interface TransferOptions {
  /** Called with each progress poll while the transfer runs, and once with the last state. */
  onProgress?: (progress: Progress) => void;
  /** Time between polls, 250 ms unless set. */
  intervalMs?: number;
  /** Aborting it stops the transfer (through /cancel, or by closing the call of the one-call way). */
  signal?: AbortSignal;
  /** Ask the service to run the transfer on its own (true unless set); false keeps one call open. */
  respondAsync?: boolean;
}

export class TessamoorError extends Error {
  /** The HTTP status of the reply, 0 when none came. */
  readonly status: number;
  /** The reply's text: the "error" member of a JSON reply, a plain-text body, or the status line. */
  readonly text: string;
  constructor(message: string, status?: number, options?: { cause?: unknown });
}
export class ServiceUnavailableError extends TessamoorError {}
export class AuthorizationError extends TessamoorError {}
export class ForbiddenError extends TessamoorError {}
export class TransferError extends TessamoorError {}
export class RequestError extends TessamoorError {}
/** The service no longer knows a transfer it ran on its own (it restarted or forgot it). */
export class TransferLostError extends TessamoorError {}

export function loopbackPermission(): Promise<LoopbackPermission | null>;
export function locateService(options?: SearchOptions): Promise<Search>;
export function findService(options?: SearchOptions & { refresh?: boolean }): Promise<Service | null>;
export function forgetService(): void;
export function compareVersions(a: string, b: string): number;
export function progress(service: ServiceRef, id: string, options?: { signal?: AbortSignal }): Promise<Progress>;
export function cancel(
  service: ServiceRef, id: string, token: string, options?: { signal?: AbortSignal },
): Promise<{ cancelled: number }>;
export function download(
  service: ServiceRef,
  request: { id: string; url: string; path: string; token: string },
  options?: TransferOptions,
): Promise<Outcome>;
export function upload(
  service: ServiceRef,
  request: { id: string; url: string; path: string; fields: Record<string, string> | string; token: string },
  options?: TransferOptions,
): Promise<Outcome>;
