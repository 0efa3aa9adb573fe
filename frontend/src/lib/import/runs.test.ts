import { describe, expect, it, vi } from 'vitest';
import { PICKER_EXTENSIONS, fileName, liveRefresh, newRun, panelCloser, reduce, staysOpen, withNewRun, type ImportEvent, type RunState } from './runs';

describe('import run panels', () => {
  it('counts outcomes, follows the current file, lists failures and ends with the stats', () => {
    const events: ImportEvent[] = [
      { type: 'scanning' },
      { type: 'started', total_files: 5 },
      { type: 'file_started', path: '/in/a.jpg' },
      { type: 'file_imported', asset_id: 'x', path: '/in/a.jpg', asset_kind: 'photo' },
      { type: 'file_started', path: '/card/e.jpg' },
      { type: 'file_imported', asset_id: 'z', path: '/card/e.jpg', asset_kind: 'photo', warning: 'both are kept' },
      { type: 'file_started', path: '/in/b.jpg' },
      { type: 'file_skipped', path: '/in/b.jpg', existing_asset_id: 'y' },
      { type: 'file_started', path: '/in/c.txt' },
      { type: 'file_not_media', path: '/in/c.txt' },
      { type: 'file_started', path: '/in/d.jpg' },
      { type: 'file_failed', path: '/in/d.jpg', error: 'decode failed: bad' },
    ];
    let run = newRun('r', 'import', 0);
    const phases: string[] = [];
    for (const e of events) {
      run = reduce(run, e);
      phases.push(run.phase);
    }
    expect(phases.slice(0, 2)).toEqual(['scanning', 'running']);
    expect(run).toMatchObject({ total: 5, done: 5, imported: 2, skipped: 1, notMedia: 1, current: '/in/d.jpg' });
    expect(run.failures).toEqual([{ path: '/in/d.jpg', error: 'decode failed: bad' }]);
    expect(run.notes).toEqual([{ path: '/card/e.jpg', text: 'both are kept' }]);
    const stats = { total_files: 5, imported_photos: 2, imported_videos: 0, restored: 0, skipped: 1, failed: 1, not_media: 1, cancelled: false };
    run = reduce(run, { type: 'finished', stats });
    expect(run).toMatchObject({ phase: 'finished', current: null, stats });
  });

  it('names files by their last component and offers every extension in both cases', () => {
    expect(fileName('/a/b/c.jpg')).toBe('c.jpg');
    expect(fileName('')).toBe('');
    expect(PICKER_EXTENSIONS).toContain('heic');
    expect(PICKER_EXTENSIONS).toContain('HEIC');
    expect(PICKER_EXTENSIONS.length).toBe(88);
  });
});

describe('views while an import adds files', () => {
  it('reload soon after the first addition, then at most once per interval, and not after the end', () => {
    vi.useFakeTimers();
    try {
      let reloads = 0;
      const live = liveRefresh(() => (reloads += 1), 3000, () => Date.now());
      live.added();
      vi.advanceTimersByTime(0);
      expect(reloads).toBe(1);
      // A burst of additions: one more reload, when the interval is over.
      for (let i = 0; i < 50; i++) live.added();
      vi.advanceTimersByTime(2999);
      expect(reloads).toBe(1);
      vi.advanceTimersByTime(1);
      expect(reloads).toBe(2);
      // Nothing added: nothing reloaded.
      vi.advanceTimersByTime(10_000);
      expect(reloads).toBe(2);
      live.added();
      vi.advanceTimersByTime(0);
      expect(reloads).toBe(3);
      live.added();
      live.stop();
      vi.advanceTimersByTime(10_000);
      expect(reloads).toBe(3);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('the one import panel', () => {
  const stats = { total_files: 1, imported_photos: 1, imported_videos: 0, restored: 0, skipped: 0, failed: 0, not_media: 0, cancelled: false };
  const finished = (id: string, ...events: ImportEvent[]): RunState =>
    [...events, { type: 'finished', stats } as ImportEvent].reduce(reduce, newRun(id, 'import', 0));
  const clean = finished('clean', { type: 'file_imported', asset_id: 'a', path: '/in/a.jpg', asset_kind: 'photo' });
  const failing = finished('failing', { type: 'file_failed', path: '/in/b.jpg', error: 'decode failed' });
  const noted = finished('noted', { type: 'file_imported', asset_id: 'c', path: '/card/c.jpg', asset_kind: 'photo', warning: 'kept' });
  const broken: RunState = { ...newRun('broken', 'import', 0), phase: 'failed', error: 'no library is currently open' };
  const running = reduce(newRun('running', 'import', 0), { type: 'started', total_files: 3 });

  it.each([
    [clean, false],
    [failing, true],
    [noted, true],
    [broken, true],
    [running, false],
  ])('report %# stays until dismissed: %s', (run, stays) => {
    expect(staysOpen(run)).toBe(stays);
  });

  it('a new run comes first; finished reports with nothing to keep make way, the others and running runs stay', () => {
    const next = newRun('next', 'import', 1);
    expect(withNewRun([clean, failing, running, broken], next).map((r) => r.id)).toEqual(['next', 'failing', 'running', 'broken']);
  });

  it('closes a clean report after the delay, never one that stays, and waits while the panel is held', () => {
    vi.useFakeTimers();
    try {
      const closed: string[] = [];
      const closer = panelCloser((id) => closed.push(id), 6000);
      closer.finished(clean);
      closer.finished(failing);
      closer.finished(broken);
      vi.advanceTimersByTime(5999);
      expect(closed).toEqual([]);
      vi.advanceTimersByTime(1);
      expect(closed).toEqual(['clean']);

      // Held: nothing closes however long; let go, the full delay again.
      const later = { ...clean, id: 'later' };
      closer.finished(later);
      vi.advanceTimersByTime(3000);
      closer.hold(true);
      vi.advanceTimersByTime(60_000);
      expect(closed).toEqual(['clean']);
      closer.hold(false);
      vi.advanceTimersByTime(5999);
      expect(closed).toEqual(['clean']);
      vi.advanceTimersByTime(1);
      expect(closed).toEqual(['clean', 'later']);

      // Dismissed by hand before its time: not closed a second time.
      const gone = { ...clean, id: 'gone' };
      closer.finished(gone);
      closer.forget('gone');
      vi.advanceTimersByTime(60_000);
      expect(closed).toEqual(['clean', 'later']);
      vi.advanceTimersByTime(60_000);
      expect(closed.filter((id) => id === 'failing' || id === 'broken')).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });
});
