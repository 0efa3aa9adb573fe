// The sync status, polled every 5 s while the library is ready and the page is
// visible: when other devices' changes have come in since the last reply, the
// page reloads what it shows.
import type { Invoke } from '../ipc/commands';
import { VisiblePoller } from '../ipc/poller';

export const SYNC_POLL_MS = 5_000;

export type LinkState = 'online' | 'unanswered' | 'offline' | 'draining';

export interface SyncStatus {
  volume_kind: 'local' | 'network';
  link: LinkState;
  waiting_changes: number;
  /** Other devices' changes held until their face (people edits) or file (asset edits) is here. */
  waiting_remote?: { faces: number; assets: number };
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
  readonly #poller: VisiblePoller;

  constructor(
    private readonly invoke: Invoke,
    private readonly onRemoteChanges: (status: SyncStatus) => void,
    intervalMs = SYNC_POLL_MS,
    private readonly onStatus: (status: SyncStatus) => void = () => {},
  ) {
    this.#poller = new VisiblePoller(() => this.poll(), intervalMs);
  }

  /** Polls at once, then every interval while the document is visible. */
  start(doc: Document): void {
    this.#poller.start(doc);
  }

  dispose(): void {
    this.#poller.dispose();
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
}
