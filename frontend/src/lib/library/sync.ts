// The sync status, polled every 5 s while the library is ready and the page is
// visible: when other devices' changes have come in since the last reply, the
// page reloads what it shows.
import type { Invoke } from '../ipc/commands';

export const SYNC_POLL_MS = 5_000;

export type LinkState = 'online' | 'unanswered' | 'offline' | 'draining';

export interface SyncStatus {
  volume_kind: 'local' | 'network';
  link: LinkState;
  waiting_changes: number;
  synced_at_ms: number | null;
  remote_changes: number;
  /** Ops wait and the last flush failed: they are on this computer only. */
  flush_stuck: { error: string; since_ms: number } | null;
  /** Lines of other devices' files this version cannot read. */
  undecodable_lines: { device: string; sequence: number; lines: number }[];
  /**
   * Peers this device cannot catch up with: the segments it needs are pruned
   * and no snapshot on the share was taken under its catalog version.
   */
  cannot_catch_up: {
    device: string;
    needed_segment: number;
    first_segment: number;
    catalog_version: number;
    snapshot_versions: number[];
  }[];
}

export class SyncStatusPoller {
  // Changes taken in before the page's first reply count too: the views may
  // have loaded before the open's first read of the share ended.
  #seen = 0;
  #timer: ReturnType<typeof setInterval> | null = null;
  #doc: Document | null = null;
  readonly #onVisibility = () => {
    if (!this.#doc) return;
    if (this.#doc.hidden) this.#stopTimer();
    else this.#startTimer();
  };

  constructor(
    private readonly invoke: Invoke,
    private readonly onRemoteChanges: (status: SyncStatus) => void,
    private readonly intervalMs = SYNC_POLL_MS,
    private readonly onStatus: (status: SyncStatus) => void = () => {},
  ) {}

  /** Polls at once, then every interval while the document is visible. */
  start(doc: Document): void {
    if (this.#doc) return;
    this.#doc = doc;
    doc.addEventListener('visibilitychange', this.#onVisibility);
    if (!doc.hidden) this.#startTimer();
  }

  dispose(): void {
    this.#stopTimer();
    this.#doc?.removeEventListener('visibilitychange', this.#onVisibility);
    this.#doc = null;
  }

  async poll(): Promise<SyncStatus | null> {
    let status: SyncStatus;
    try {
      status = await this.invoke('library_sync_status');
    } catch (err) {
      console.warn('[sync] the sync status could not be read:', err);
      return null;
    }
    if (status) this.onStatus(status);
    if (typeof status?.remote_changes === 'number' && status.remote_changes > this.#seen) {
      this.#seen = status.remote_changes;
      this.onRemoteChanges(status);
    }
    return status;
  }

  #startTimer(): void {
    if (this.#timer) return;
    void this.poll();
    this.#timer = setInterval(() => void this.poll(), this.intervalMs);
  }

  #stopTimer(): void {
    if (this.#timer) clearInterval(this.#timer);
    this.#timer = null;
  }
}
