import { describe, expect, it } from 'vitest';
import type { SyncStatus } from './sync';
import { Translator } from '../i18n/catalogue';
import { en } from '../i18n/catalogues/en';
import { bannerOf, catchUpLines, catchUpMessage, nextPass, visiblePass, type SyncPass } from './syncDisplay';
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

  it('shows the banner while the folder is offline or draining', () => {
    expect(bannerOf(null)).toBeNull();
    expect(bannerOf(status('online', 3))).toBeNull();
    expect(bannerOf(status('unanswered', 3))).toBeNull();
    expect(bannerOf(status('offline', 3))).toEqual({ link: 'offline', waiting: 3 });
    expect(bannerOf(status('draining', 2))).toEqual({ link: 'draining', waiting: 2 });
  });

  it('names each device this one cannot catch up with, its files and the versions, whatever the link', () => {
    const peer = '0b6f1a52-3c1e-4d5e-9f00-8a7b6c5d4e3f';
    const other = '7d1e2f30-4a5b-4c6d-8e7f-901a2b3c4d5e';
    const blocked: SyncStatus = {
      ...status('offline', 1),
      cannot_catch_up: [
        { device: peer, needed_segment: 1, first_segment: 1204, catalog_version: 20, snapshot_versions: [21, 19, 21] },
        { device: other, needed_segment: 8, first_segment: 12, catalog_version: 20, snapshot_versions: [] },
      ],
    };
    expect(catchUpLines(null)).toEqual([]);
    expect(catchUpLines(status('online', 0))).toEqual([]);
    const lines = catchUpLines(blocked);
    expect(lines).toEqual([
      { device: peer, needed: 1, first: 1204, version: 20, snapshotVersions: [19, 21] },
      { device: other, needed: 8, first: 12, version: 20, snapshotVersions: [] },
    ]);
    // The link's own banner is not replaced.
    expect(bannerOf(blocked)).toEqual({ link: 'offline', waiting: 1 });

    const tr = new Translator('en', en, en);
    const text = (line: (typeof lines)[number]) => {
      const body = catchUpMessage(line);
      return `${tr.t('sync.catchUpTitle', { device: line.device })} ${tr.t(body.key, body.args)}`;
    };
    const [some, none] = lines.map(text);
    expect(some).toContain(peer);
    // File numbers are not amounts: no grouping.
    expect(some).toContain('file 1 on');
    expect(some).toContain('file 1204)');
    expect(some).toContain("version 20: those there have versions 19, 21.");
    expect(text({ ...lines[0], snapshotVersions: [22] })).toContain('version 20: the one there has version 22.');
    expect(none).toContain(other);
    expect(none).toContain('no snapshot of this library’s version 20 to start from');
  });
});
