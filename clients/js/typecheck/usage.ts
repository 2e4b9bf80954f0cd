// Uses every export of the page client as a page would, so that `tsc --noEmit` fails when tessamoor.d.ts
// no longer fits how the client is used. Type-checked only, never run.
import {
  FIRST_PORT, LAST_PORT, TessamoorError, ServiceUnavailableError, AuthorizationError, ForbiddenError,
  TransferError, RequestError, TransferLostError, loopbackPermission, locateService, findService,
  forgetService, compareVersions, progress, cancel, download, upload,
} from '../tessamoor.js';
import type {
  Service, ServiceRef, Search, SearchReason, SearchOptions, LoopbackPermission, Progress, ProgressStatus,
  Outcome, TransferOptions,
} from '../tessamoor.js';

const range: [63368, 63378] = [FIRST_PORT, LAST_PORT];

function explain(search: Search): string {
  const reason: SearchReason = search.reason;
  switch (reason) {
    case 'found': return `on ${search.service?.base}`;
    case 'not-running': return 'start the helper';
    case 'asking': return 'answer the browser';
    case 'refused': return `allow it in ${search.detail}`;
    case 'blocked': return search.detail;
  }
}

async function main(signal: AbortSignal): Promise<void> {
  const permission: LoopbackPermission | null = await loopbackPermission();
  const state: PermissionState | undefined = permission?.status.state;
  const options: SearchOptions = {
    timeoutMs: 2000, signal, waitForPermission: true, askTimeoutMs: 60000,
    onAsking: (s: Search) => { void explain(s); },
  };
  const search = await locateService(options);
  const shown: string = explain(search);
  const permissionName: string | undefined = search.permission?.name;
  const found: Service | null = await findService({ refresh: true, ...options });
  if (!found) return;
  const scheme: 'http' | 'https' = found.scheme;
  const newer: boolean = compareVersions(found.version, '2.2.0') >= 0;
  const refs: ServiceRef[] = [found, { port: found.port }, found.port, { port: 1, base: 'http://127.0.0.1:1' }];
  const p: Progress = await progress(refs[1], 'id', { signal });
  const status: ProgressStatus = p.status;
  const ended: boolean | undefined = p.ended;
  const error: string | null | undefined = p.error;
  const total: number | null = p.total;
  const { cancelled }: { cancelled: number } = await cancel(found, 'id', 'token', { signal });
  const transfer: TransferOptions = {
    onProgress: (q: Progress) => { void q.downloaded; }, intervalMs: 100, signal, respondAsync: true,
  };
  const outcome: Outcome = await download(found, { id: 'a', url: 'https://files.vestrel.com/a', path: '~/a', token: 't' },
    transfer);
  const success: true = outcome.success;
  await upload(found.port, { id: 'b', url: 'https://u.example/b', path: '~/b', fields: { key: 'b' }, token: 't' });
  await upload(found, { id: 'c', url: 'https://u.example/c', path: '~/c', fields: '{"key":"c"}', token: 't' });
  forgetService();
  try {
    await progress(found, 'x');
  } catch (e) {
    const kinds = [ServiceUnavailableError, AuthorizationError, ForbiddenError, TransferError, RequestError,
      TransferLostError];
    if (e instanceof TessamoorError) {
      const code: number = e.status;
      const text: string = e.text;
      void [code, text, kinds.some((K) => e instanceof K)];
    }
  }
  const made = new TransferLostError('gone', 200, { cause: new Error('x') });
  void [range, state, shown, permissionName, scheme, newer, status, ended, error, total, cancelled, success, made];
}

void main(new AbortController().signal);
