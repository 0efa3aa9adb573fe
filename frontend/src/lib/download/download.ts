// A run of the program's one downloader (models, the inference runtime, the
// basemap pack) as the settings show it: its events folded into one state,
// file by file, and the failure reply read back.
import { codedError } from '../ipc/bridge';

export type DownloadFailureCode = 'network' | 'checksum' | 'disk' | 'cancelled';

/** A download's failure as the commands send it: their rejection, or ocr_models_download's reply. */
export interface DownloadFailureReply {
  code: DownloadFailureCode;
  file: string;
  message: string;
}

/** The downloader's progress messages, tagged by type. */
export type DownloadEvent =
  | { type: 'started'; files: number; total_bytes: number }
  | { type: 'progress'; file: string; downloaded_bytes: number; total_bytes: number }
  | { type: 'file_done'; file: string; skipped: boolean }
  | { type: 'failed'; file: string; code: DownloadFailureCode; message: string }
  | { type: 'finished' };

export type DownloadRun =
  | {
      kind: 'running';
      /** Bytes of the whole run so far, and its total. */
      downloaded: number;
      total: number;
      cancelling: boolean;
      /** Every file done so far was in place already. */
      skipped: boolean;
      /** The file on its way, with its own count and size. */
      file: string | null;
      fileDownloaded: number;
      fileTotal: number;
      /** Bytes and number of the files done before the current one. */
      doneBytes: number;
      filesDone: number;
    }
  | { kind: 'idle' }
  | { kind: 'done'; skipped: boolean }
  | { kind: 'failed'; code: DownloadFailureCode | 'other'; message: string };

export function startDownload(expectedBytes: number): DownloadRun {
  return {
    kind: 'running',
    downloaded: 0,
    total: expectedBytes,
    cancelling: false,
    skipped: false,
    file: null,
    fileDownloaded: 0,
    fileTotal: 0,
    doneBytes: 0,
    filesDone: 0,
  };
}

/**
 * The state after one event; events after the end change nothing. A file done
 * without a transfer of its own (skipped) counts with `sizes[file]`, its
 * catalogue size, when given. The runtime's archive is transferred under its
 * own name and done under the library's: the transfer's bytes count for it.
 */
export function foldEvent(state: DownloadRun, ev: DownloadEvent, sizes: Readonly<Record<string, number>>): DownloadRun {
  if (state.kind !== 'running') return state;
  switch (ev.type) {
    case 'started':
      return { ...state, total: ev.total_bytes > 0 ? ev.total_bytes : state.total };
    case 'progress': {
      // A transfer of another file ended without its own file_done.
      const doneBytes = state.file !== null && state.file !== ev.file ? state.doneBytes + state.fileTotal : state.doneBytes;
      const downloaded = doneBytes + ev.downloaded_bytes;
      return {
        ...state,
        file: ev.file,
        fileDownloaded: ev.downloaded_bytes,
        fileTotal: ev.total_bytes,
        doneBytes,
        downloaded,
        total: Math.max(state.total, doneBytes + ev.total_bytes),
      };
    }
    case 'file_done': {
      const bytes = state.file !== null ? state.fileTotal : (sizes[ev.file] ?? 0);
      const doneBytes = state.doneBytes + bytes;
      return {
        ...state,
        skipped: ev.skipped && (state.filesDone === 0 || state.skipped),
        file: null,
        fileDownloaded: 0,
        fileTotal: 0,
        doneBytes,
        filesDone: state.filesDone + 1,
        downloaded: Math.min(doneBytes, state.total),
      };
    }
    default:
      // failed and finished: the command's reply ends the run.
      return state;
  }
}

/** The state after one event, for a run of files whose sizes are not known apart. */
export function applyEvent(state: DownloadRun, ev: DownloadEvent): DownloadRun {
  return foldEvent(state, ev, {});
}

/** The successful end: `skipped` when every file was in place already. */
export function finished(state: DownloadRun): DownloadRun {
  return { kind: 'done', skipped: state.kind === 'running' && state.skipped };
}

/** 0 to 100, whole numbers; 0 while the size is unknown. */
export function percent(state: DownloadRun): number {
  if (state.kind !== 'running' || state.total <= 0) return 0;
  return Math.max(0, Math.min(100, Math.floor((state.downloaded * 100) / state.total)));
}

const CODES: readonly DownloadFailureCode[] = ['network', 'checksum', 'disk', 'cancelled'];

/** Every end a failed run reports, each with its text. */
export const FAILURE_CODES = [...CODES, 'other'] as const;

/** The run's end from the command's rejection: the downloader's {code, file, message}, or another error text. */
export function failureOf(err: unknown): { code: DownloadFailureCode | 'other'; message: string } {
  const coded = codedError(err);
  if (coded && (CODES as readonly string[]).includes(coded.code)) {
    return { code: coded.code as DownloadFailureCode, message: coded.message };
  }
  return { code: 'other', message: coded?.message ?? (typeof err === 'string' ? err : String(err)) };
}
