// Thumbnails for videos the program could not make itself: the page asks for
// the videos that have none, draws a frame of each with its own media engine
// and hands the picture back.
import type { ThumbRow } from '../browse/types';
import type { Invoke, MissingVideoThumb } from '../ipc/commands';
import { playsDirectly } from '../video/playback';

export const THUMB_EDGE = 512;
export const CAPTURE_TIMEOUT_MS = 15_000;
export const WEBP_QUALITY = 0.85;
/** How long a run without failures stays on screen. */
export const CLEAR_AFTER_MS = 3_000;

/** A video the web view can open: its type is one the viewer plays directly, or unknown (worth a try). */
export function capturable(row: MissingVideoThumb): boolean {
  return row.mime_type === null || playsDirectly(row.mime_type);
}

/** The canvas size for a frame: the longer edge at most `edge`, each side rounded and at least 1. */
export function fitFrame(width: number, height: number, edge = THUMB_EDGE): { width: number; height: number } {
  const scale = Math.min(1, edge / Math.max(width, height));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

/** An encoded frame, as the canvas gave it. */
export interface Frame {
  bytes: Uint8Array;
  width: number;
  height: number;
}

/** Loads the video at `url` and draws one frame; rejects with a CaptureError. */
export type GrabFrame = (url: string, signal: AbortSignal) => Promise<Frame>;

export class CaptureError extends Error {}

export interface CaptureFailure {
  id: string;
  reason: string;
}

export interface CaptureProgress {
  done: number;
  failed: number;
  total: number;
  /** The asset being captured, null once the run ended. */
  current: string | null;
  failures: CaptureFailure[];
}

export interface CaptureHooks {
  grab: GrabFrame;
  /** The asset-scheme URL of an original's absolute path. */
  urlOf: (path: string) => string;
  /** Resolves true once background work may go on, false when cancelled. */
  waitUntilResumed: (cancelled: () => boolean) => Promise<boolean>;
  onProgress: (progress: CaptureProgress | null) => void;
  onThumbs: (id: string, rows: ThumbRow[]) => void;
}

function timeout<T>(work: Promise<T>, ms: number, abort: AbortController): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      // Rejected first, so the race ends with the timeout, not the abort it causes.
      reject(new CaptureError(`capture timed out after ${ms} ms`));
      abort.abort();
    }, ms);
  });
  return Promise.race([work, late]).finally(() => clearTimeout(timer));
}

export class VideoThumbCapture {
  #running = false;
  #again = false;
  #cancelled = false;
  #progress: CaptureProgress | null = null;
  #clear: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly invoke: Invoke,
    private readonly hooks: CaptureHooks,
  ) {}

  /** Starts a run, or one more after the current run when one is going. */
  request(): void {
    this.#cancelled = false;
    if (this.#running) {
      this.#again = true;
      return;
    }
    void this.#run();
  }

  cancel(): void {
    this.#cancelled = true;
    this.#again = false;
  }

  /** Hides a finished run (one with failures stays until this). */
  dismiss(): void {
    if (this.#progress?.current) return;
    this.#show(null);
  }

  async #run(): Promise<void> {
    this.#running = true;
    try {
      do {
        this.#again = false;
        await this.#pass();
      } while (this.#again && !this.#cancelled);
    } finally {
      this.#running = false;
    }
  }

  async #pass(): Promise<void> {
    let queue: MissingVideoThumb[];
    try {
      queue = (await this.invoke('library_assets_missing_video_thumbs')).filter(capturable);
    } catch (err) {
      console.warn('[video thumbnails] the list of videos without thumbnails failed:', err);
      return;
    }
    if (queue.length === 0) return;
    const progress: CaptureProgress = { done: 0, failed: 0, total: queue.length, current: null, failures: [] };
    for (const row of queue) {
      if (!(await this.hooks.waitUntilResumed(() => this.#cancelled))) break;
      progress.current = row.id;
      this.#show({ ...progress });
      const reason = await this.#capture(row);
      if (reason === null) progress.done++;
      else {
        progress.failed++;
        progress.failures = [...progress.failures, { id: row.id, reason }];
      }
    }
    progress.current = null;
    this.#show({ ...progress });
    if (progress.failed === 0) this.#clear = setTimeout(() => this.#show(null), CLEAR_AFTER_MS);
  }

  /** null on success, else why the item failed. */
  async #capture(row: MissingVideoThumb): Promise<string | null> {
    const abort = new AbortController();
    try {
      const frame = await timeout(this.hooks.grab(this.hooks.urlOf(row.original_path), abort.signal), CAPTURE_TIMEOUT_MS, abort);
      const rows = await this.invoke('library_asset_set_video_thumbs', {
        assetId: row.id,
        payload: [{ size: THUMB_EDGE, bytes: Array.from(frame.bytes), width: frame.width, height: frame.height }],
      });
      this.hooks.onThumbs(row.id, rows);
      return null;
    } catch (err) {
      if (err instanceof CaptureError) return err.message;
      return typeof err === 'string' ? err : err instanceof Error ? err.message : String(err);
    }
  }

  #show(progress: CaptureProgress | null): void {
    if (this.#clear !== null) clearTimeout(this.#clear);
    this.#clear = null;
    this.#progress = progress;
    this.hooks.onProgress(progress);
  }

  dispose(): void {
    this.cancel();
    if (this.#clear !== null) clearTimeout(this.#clear);
    this.#clear = null;
  }
}
