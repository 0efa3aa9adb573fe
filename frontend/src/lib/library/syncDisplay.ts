// What the sync display shows: the folder pass under way (the sync scan's and
// the folder watch's events), the last pass's outcome for a short while when it
// changed the catalog, and whether the library folder can be reached.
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
