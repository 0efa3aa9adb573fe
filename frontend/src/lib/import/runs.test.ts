import { describe, expect, it, vi } from 'vitest';
import { PICKER_EXTENSIONS, fileName, liveRefresh, newRun, reduce, type ImportEvent } from './runs';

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
