// What the sync display shows: the folder pass under way (the sync scan's and
// the folder watch's events), the last pass's outcome for a short while when it
// changed the catalog, whether the library folder can be reached, and the other
// devices this one can no longer catch up with.
import type { MessageKey } from '../i18n/catalogues/en';
import type { LinkState, SyncStatus } from './sync';
import type { ReconcileStats, SyncScanEvent } from './watch';
import { changedCatalog } from './watch';

export type SyncPass =
  | { kind: 'scanning' }
  | { kind: 'running'; processed: number; candidates: number }
  | { kind: 'finished'; report: ReconcileStats };

/** How long a pass's outcome stays on screen. */
export const SYNC_REPORT_MS = 4_000;

/**
 * The pass on screen after `event`. A pass that finds nothing to do one by one
 * never shows: the folder watch runs one for every change in the folder.
 */
export function nextPass(current: SyncPass | null, event: SyncScanEvent): SyncPass | null {
  switch (event.type) {
    case 'scanning':
      return current?.kind === 'running' ? current : { kind: 'scanning' };
    case 'started':
      return { kind: 'running', processed: 0, candidates: event.candidates };
    case 'progress':
      return current?.kind === 'running' ? { ...current, processed: event.processed } : current;
    case 'finished':
      return changedCatalog(event.report) || event.report.failed > 0 ? { kind: 'finished', report: event.report } : null;
  }
}

/** The pass worth a panel: items handled one by one, or an outcome to show. */
export function visiblePass(pass: SyncPass | null): pass is Exclude<SyncPass, { kind: 'scanning' }> {
  return pass !== null && (pass.kind === 'finished' || (pass.kind === 'running' && pass.candidates > 0));
}

/** The banner while the folder cannot be reached, or while what was kept meanwhile goes out. */
export function bannerOf(status: SyncStatus | null): { link: LinkState; waiting: number } | null {
  if (!status || (status.link !== 'offline' && status.link !== 'draining')) return null;
  return { link: status.link, waiting: status.waiting_changes };
}

/** A device this one cannot catch up with, as its banner line says it. */
export interface CatchUpLine {
  device: string;
  /** The next operation file this catalog needs from it, and the oldest one still there. */
  needed: number;
  first: number;
  /** This catalog's version, and those of the snapshots on the share (none of which fits). */
  version: number;
  snapshotVersions: number[];
}

/**
 * The devices whose operation files this catalog still needs are pruned while
 * no snapshot can take their place: a line each, whatever the link.
 */
export function catchUpLines(status: SyncStatus | null): CatchUpLine[] {
  return (status?.cannot_catch_up ?? []).map((b) => ({
    device: b.device,
    needed: b.needed_segment,
    first: b.first_segment,
    version: b.catalog_version,
    snapshotVersions: [...new Set(b.snapshot_versions)].sort((x, y) => x - y),
  }));
}

/** The message of a line's body: no snapshot on the share at all, or only ones of other versions. */
export function catchUpMessage(line: CatchUpLine): { key: MessageKey; args: Record<string, string | number> } {
  // File numbers and versions are names, not amounts: no digit grouping.
  const args = { needed: String(line.needed), first: String(line.first), version: String(line.version) };
  if (line.snapshotVersions.length === 0) return { key: 'sync.catchUpNoSnapshot', args };
  return {
    key: 'sync.catchUpOtherVersion',
    args: { ...args, count: line.snapshotVersions.length, versions: line.snapshotVersions.join(', ') },
  };
}
