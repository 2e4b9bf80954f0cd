// Type declarations of tessamoor.js, the page client of the tessamoor service.

export const FIRST_PORT: 63368;
export const LAST_PORT: 63378;

/** A running service: the port it answered on and its version. */
export interface Service {
  port: number;
  version: string;
}

export type ServiceRef = Service | { port: number } | number;

export type ProgressStatus = 'Unknown' | 'Queued' | 'Active' | 'Complete';

export interface Progress {
  total: number | null;
  downloaded: number | null;
  status: ProgressStatus;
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
  /** Aborting it closes the call; the service then stops the transfer. */
  signal?: AbortSignal;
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

export function findService(options?: { timeoutMs?: number; refresh?: boolean }): Promise<Service | null>;
export function forgetService(): void;
export function compareVersions(a: string, b: string): number;
export function progress(service: ServiceRef, id: string, options?: { signal?: AbortSignal }): Promise<Progress>;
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
