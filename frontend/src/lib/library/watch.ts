// The folder watch loop: once the library is ready, one sync scan brings the
// catalog in line with the library folder, then a library_watch call stays
// open and is made again 2 s after it returns or fails, for as long as the loop
// runs. A pass that changed the catalog makes the page reload its views, and so
// do other devices' changes the watch pulled as their op files came; one
// that indexed new files hands the call's start time to the follow-up scans,
// which take up what was imported since.
import type { Invoke } from '../ipc/commands';
import { Channel } from '../ipc/bridge';

export const WATCH_RETRY_MS = 2_000;

export interface ReconcileStats {
  new_indexed: number;
  repointed: number;
  marked_missing: number;
  cleared_missing: number;
  restored: number;
  unchanged: number;
  failed: number;
  removed_rows: number;
  cancelled: boolean;
}

export type SyncScanEvent =
  | { type: 'scanning' }
  | { type: 'started'; candidates: number }
  | { type: 'progress'; processed: number }
  | { type: 'finished'; report: ReconcileStats };

/** The watch's other message: it took in other devices' changes. */
export type WatchEvent = SyncScanEvent | { type: 'pulled' };

/** Whether a pass changed what the catalog shows. */
export function changedCatalog(r: ReconcileStats): boolean {
  return r.new_indexed + r.repointed + r.marked_missing + r.cleared_missing + r.restored + r.removed_rows > 0;
}

export class FolderWatchLoop {
  #running = false;
  #timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly invoke: Invoke,
    private readonly onCatalogChanged: () => void,
    private readonly onEvent: (e: SyncScanEvent) => void = () => {},
    private readonly retryMs = WATCH_RETRY_MS,
    private readonly onNewlyIndexed: (sinceMs: number) => void = () => {},
  ) {}

  // `startedMs`: when the call began; every file its passes index is imported
  // after it (a bound reaching back over files already done costs nothing:
  // the follow-ups take only what is still pending).
  #channel(startedMs: number): Channel<WatchEvent> {
    return new Channel<WatchEvent>((e) => {
      if (e.type === 'pulled') {
        this.onCatalogChanged();
        return;
      }
      this.onEvent(e);
      if (e.type !== 'finished') return;
      if (changedCatalog(e.report)) this.onCatalogChanged();
      if (e.report.new_indexed > 0) this.onNewlyIndexed(startedMs);
    });
  }

  async start(): Promise<void> {
    if (this.#running) return;
    this.#running = true;
    const offset = -new Date().getTimezoneOffset();
    const scan = this.#channel(Date.now());
    try {
      await this.invoke('library_sync_scan', { importerOffsetMinutes: offset, onEvent: scan });
    } catch (err) {
      console.warn('[sync] the sync scan failed:', err);
    } finally {
      scan.close();
    }
    void this.#watch();
  }

  stop(): void {
    this.#running = false;
    if (this.#timer) clearTimeout(this.#timer);
    this.#timer = null;
  }

  async #watch(): Promise<void> {
    if (!this.#running) return;
    const channel = this.#channel(Date.now());
    try {
      await this.invoke('library_watch', { importerOffsetMinutes: -new Date().getTimezoneOffset(), onEvent: channel });
    } catch (err) {
      console.warn('[sync] the folder watch ended:', err);
    } finally {
      channel.close();
    }
    if (this.#running) this.#timer = setTimeout(() => void this.#watch(), this.retryMs);
  }
}
