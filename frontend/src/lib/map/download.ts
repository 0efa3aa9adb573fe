// The basemap pack's download as the map settings show it: the downloader's
// events folded into one state, and the failure reply read back.
import { codedError } from '../ipc/bridge';

export interface MapStorageStatus {
  pack_installed: boolean;
  pack_size_bytes: number;
  cache_bytes: number;
  cache_capacity_bytes: number;
}

export type DownloadFailureCode = 'network' | 'checksum' | 'disk' | 'cancelled';

/** The downloader's progress messages, tagged by type. */
export type DownloadEvent =
  | { type: 'started'; files: number; total_bytes: number }
  | { type: 'progress'; file: string; downloaded_bytes: number; total_bytes: number }
  | { type: 'file_done'; file: string; skipped: boolean }
  | { type: 'failed'; file: string; code: DownloadFailureCode; message: string }
  | { type: 'finished' };

export type PackDownload =
  | { kind: 'idle' }
  | { kind: 'running'; downloaded: number; total: number; cancelling: boolean; skipped: boolean }
  | { kind: 'done'; skipped: boolean }
  | { kind: 'failed'; code: DownloadFailureCode | 'other'; message: string };

export function startDownload(expectedBytes: number): PackDownload {
  return { kind: 'running', downloaded: 0, total: expectedBytes, cancelling: false, skipped: false };
}

/** The state after one event; events after the end change nothing. */
export function applyEvent(state: PackDownload, ev: DownloadEvent): PackDownload {
  if (state.kind !== 'running') return state;
  switch (ev.type) {
    case 'started':
      return { ...state, total: ev.total_bytes > 0 ? ev.total_bytes : state.total };
    case 'progress':
      return { ...state, downloaded: ev.downloaded_bytes, total: ev.total_bytes > 0 ? ev.total_bytes : state.total };
    case 'file_done':
      return ev.skipped ? { ...state, skipped: true } : { ...state, downloaded: state.total };
    default:
      // failed and finished: the command's reply ends the run.
      return state;
  }
}

/** The successful end: a pack already in place was only attached again. */
export function finished(state: PackDownload): PackDownload {
  return { kind: 'done', skipped: state.kind === 'running' && state.skipped };
}

/** 0 to 100, whole numbers; 0 while the size is unknown. */
export function percent(state: PackDownload): number {
  if (state.kind !== 'running' || state.total <= 0) return 0;
  return Math.max(0, Math.min(100, Math.floor((state.downloaded * 100) / state.total)));
}

const CODES: readonly DownloadFailureCode[] = ['network', 'checksum', 'disk', 'cancelled'];

/** Every end a failed run reports, each with its text (`settings.map.failure.<code>`). */
export const FAILURE_CODES = [...CODES, 'other'] as const;

/** The run's end from the command's rejection: the downloader's {code, file, message}, or another error text. */
export function failureOf(err: unknown): { code: DownloadFailureCode | 'other'; message: string } {
  const coded = codedError(err);
  if (coded && (CODES as readonly string[]).includes(coded.code)) {
    return { code: coded.code as DownloadFailureCode, message: coded.message };
  }
  return { code: 'other', message: coded?.message ?? (typeof err === 'string' ? err : String(err)) };
}
