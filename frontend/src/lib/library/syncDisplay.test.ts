import { describe, expect, it } from 'vitest';
import type { SyncStatus } from './sync';
import { bannerOf, nextPass, visiblePass, type SyncPass } from './syncDisplay';
import type { ReconcileStats, SyncScanEvent } from './watch';

const quiet: ReconcileStats = {
  new_indexed: 0,
  repointed: 0,
  marked_missing: 0,
  cleared_missing: 0,
  restored: 0,
  unchanged: 5,
  failed: 0,
  removed_rows: 0,
  cancelled: false,
};

function run(events: SyncScanEvent[]): (SyncPass | null)[] {
  const seen: (SyncPass | null)[] = [];
  let pass: SyncPass | null = null;
  for (const e of events) {
    pass = nextPass(pass, e);
    seen.push(pass);
  }
  return seen;
}

describe('sync display', () => {
  it('follows a pass from scanning to its outcome', () => {
    const report = { ...quiet, new_indexed: 2 };
    const seen = run([
      { type: 'scanning' },
      { type: 'started', candidates: 3 },
      { type: 'progress', processed: 1 },
      { type: 'progress', processed: 3 },
      { type: 'finished', report },
    ]);
    expect(seen).toEqual([
      { kind: 'scanning' },
      { kind: 'running', processed: 0, candidates: 3 },
      { kind: 'running', processed: 1, candidates: 3 },
      { kind: 'running', processed: 3, candidates: 3 },
      { kind: 'finished', report },
    ]);
    expect(seen.map((p) => visiblePass(p))).toEqual([false, true, true, true, true]);
  });

  it('shows nothing for a pass that changed nothing, an outcome for one that failed on a file', () => {
    const cases: [ReconcileStats, boolean][] = [
      [quiet, false],
      [{ ...quiet, cancelled: true }, false],
      [{ ...quiet, marked_missing: 1 }, true],
      [{ ...quiet, removed_rows: 1 }, true],
      [{ ...quiet, failed: 1 }, true],
    ];
    for (const [report, shown] of cases) {
      const [, , last] = run([{ type: 'scanning' }, { type: 'started', candidates: 0 }, { type: 'finished', report }]);
      expect(visiblePass(last)).toBe(shown);
    }
    // Nothing to handle one by one: no panel while it runs.
    expect(visiblePass(nextPass(null, { type: 'started', candidates: 0 }))).toBe(false);
  });

  it('shows the banner while the folder is offline or draining', () => {
    const status = (link: SyncStatus['link'], waiting: number): SyncStatus => ({
      volume_kind: 'network',
      link,
      waiting_changes: waiting,
      synced_at_ms: null,
      remote_changes: 0,
      flush_stuck: null,
      undecodable_lines: [],
      cannot_catch_up: [],
    });
    expect(bannerOf(null)).toBeNull();
    expect(bannerOf(status('online', 3))).toBeNull();
    expect(bannerOf(status('unanswered', 3))).toBeNull();
    expect(bannerOf(status('offline', 3))).toEqual({ link: 'offline', waiting: 3 });
    expect(bannerOf(status('draining', 2))).toEqual({ link: 'draining', waiting: 2 });
  });
});
