import { describe, expect, it } from 'vitest';
import {
  bucketPages,
  layoutFor,
  moveIndex,
  pageCursor,
  PagedList,
  prefetchPaths,
  renderedRows,
  rowsWithFocus,
  sections,
  tileName,
  uuidBefore,
} from './grid';
import type { GridItem } from './types';

const item = (i: number): GridItem => ({ id: `a${i}`, kind: 'photo', thumb: `/t/${i}`, missing: false, favorite: false });

describe('grid', () => {
  it('lays tiles out and renders two viewports above to three below', () => {
    const layout = layoutFor(932, 180, 8, 1000);
    expect(layout.columns).toBe(5);
    expect(layout.rowCount).toBe(200);
    // viewport 376 px = 2 rows of 188
    expect(renderedRows(layout, 0, 376)).toEqual([0, 8]);
    expect(renderedRows(layout, 188 * 50, 376)).toEqual([46, 58]);
    expect(renderedRows(layout, 188 * 199, 376)).toEqual([195, 200]);
    expect(renderedRows(layoutFor(1000, 180, 8, 0), 0, 376)).toEqual([0, 0]);
  });

  it('shares the whole width among the columns, leaving no strip on the right', () => {
    for (const [width, columns] of [
      [1000, 5],
      [1684, 9],
      [300, 1],
    ] as const) {
      const l = layoutFor(width, 168, 6, 100);
      expect(l.columns).toBe(columns);
      expect(l.cell).toBeGreaterThanOrEqual(168);
      const right = l.columns * l.cell + (l.columns - 1) * 6;
      expect(right).toBeLessThanOrEqual(width);
      expect(width - right).toBeLessThan(1);
      expect(l.rowHeight).toBe(l.cell + 6);
    }
  });

  it('prefetches three viewports in the scroll direction, nearest first going up', () => {
    const items = Array.from({ length: 100 }, (_, i) => item(i));
    const layout = layoutFor(92, 92, 8, items.length); // one column, rows of 100 px
    expect(prefetchPaths(layout, items, 1000, 200, true)).toEqual(
      Array.from({ length: 6 }, (_, k) => `/t/${12 + k}`),
    );
    expect(prefetchPaths(layout, items, 1000, 200, false)).toEqual(['/t/9', '/t/8', '/t/7', '/t/6', '/t/5', '/t/4']);
    expect(prefetchPaths(layout, items, 0, 200, false)).toEqual([]);
    items[13] = { ...items[13], thumb: null };
    expect(prefetchPaths(layout, items, 1000, 200, true)).not.toContain(null);
  });

  it('appends keyset pages once each, without repeats, and stops at the last', async () => {
    const calls: (string | null)[] = [];
    const pages: Record<string, { items: GridItem[]; next: string | null }> = {
      first: { items: [item(1), item(2)], next: 'c1' },
      c1: { items: [item(2), item(3)], next: 'c2' },
      c2: { items: [], next: null },
    };
    const list = new PagedList<GridItem>(async (cursor) => {
      calls.push(cursor);
      return pages[cursor ?? 'first'];
    });
    await Promise.all([list.more(), list.more()]);
    await list.more();
    await list.more();
    await list.more();
    expect(calls).toEqual([null, 'c1', 'c2']);
    expect(list.items.map((i) => i.id)).toEqual(['a1', 'a2', 'a3']);
    expect(list.done).toBe(true);
  });

  it('reads the list again from its start, as far as it was shown, and swaps it whole', async () => {
    // The library as the command pages it, three a page; it changes between reads.
    let library = Array.from({ length: 10 }, (_, i) => item(i));
    const calls: (string | null)[] = [];
    let gate: Promise<void> = Promise.resolve();
    const list = new PagedList<GridItem>(async (cursor) => {
      calls.push(cursor);
      await gate;
      const at = cursor === null ? 0 : Number(cursor);
      const next = at + 3 < library.length ? String(at + 3) : null;
      return { items: library.slice(at, at + 3), next };
    });
    await list.more();
    await list.more();
    expect(list.items.map((i) => i.id)).toEqual(['a0', 'a1', 'a2', 'a3', 'a4', 'a5']);

    // Two new assets ahead of the shown ones, one shown one gone.
    library = [item(100), item(101), ...library.filter((i) => i.id !== 'a2')];
    let release!: () => void;
    gate = new Promise((r) => (release = r));
    calls.length = 0;
    const reloading = list.reload();
    // A page asked for meanwhile waits for the reload rather than racing it.
    const more = list.more();
    await Promise.resolve();
    expect(list.items.map((i) => i.id)).toEqual(['a0', 'a1', 'a2', 'a3', 'a4', 'a5']);
    release();
    await Promise.all([reloading, more]);
    expect(calls).toEqual([null, '3']);
    expect(list.items.map((i) => i.id)).toEqual(['a100', 'a101', 'a0', 'a1', 'a3', 'a4']);
    expect(list.done).toBe(false);
    // Paging goes on from where the reload stopped, without repeats.
    await list.more();
    expect(list.items.map((i) => i.id)).toEqual(['a100', 'a101', 'a0', 'a1', 'a3', 'a4', 'a5', 'a6', 'a7']);

    // An emptied library reads as empty and complete.
    library = [];
    await list.reload();
    expect(list.items).toEqual([]);
    expect(list.done).toBe(true);
  });

  it('keeps the focused tile\'s row in the page wherever the scroll went', () => {
    expect(rowsWithFocus([10, 14], 12)).toEqual([10, 11, 12, 13]);
    expect(rowsWithFocus([10, 14], 2)).toEqual([2, 10, 11, 12, 13]);
    expect(rowsWithFocus([10, 14], 14)).toEqual([10, 11, 12, 13, 14]);
    expect(rowsWithFocus([0, 0], null)).toEqual([]);
  });

  it('names a tile by its kind, capture time and marks', () => {
    const words = { photo: 'Photo', video: 'Video', undated: 'No date', favorite: 'Favorite', missing: 'Missing' };
    const when = (ms: number) => new Date(ms).toISOString().slice(0, 10);
    const cases: [Partial<GridItem>, string][] = [
      [{ kind: 'photo', time: Date.UTC(2024, 2, 12) }, 'Photo, 2024-03-12'],
      [{ kind: 'video', time: Date.UTC(2021, 0, 1), favorite: true }, 'Video, 2021-01-01, Favorite'],
      [{ kind: 'live_photo', time: null, missing: true }, 'Photo, No date, Missing'],
      [{ kind: 'other' }, 'Photo, No date'],
    ];
    for (const [fields, name] of cases) expect(tileName({ ...item(0), ...fields }, words, when)).toBe(name);
  });

  it('moves with arrows, home, end and pages, staying in the grid', () => {
    const cases: [string, number, number | null][] = [
      ['ArrowRight', 0, 1],
      ['ArrowLeft', 0, 0],
      ['ArrowDown', 2, 7],
      ['ArrowDown', 18, 19],
      ['ArrowUp', 3, 0],
      ['Home', 9, 0],
      ['End', 3, 19],
      ['PageDown', 0, 15],
    ['PageDown', 10, 19],
      ['PageUp', 19, 4],
      ['x', 3, null],
    ];
    for (const [key, from, to] of cases) expect(moveIndex(key, from, 20, 5, 3), `${key} ${from}`).toBe(to);
  });

  it('writes timeline cursors and the id just below another', () => {
    expect(pageCursor(-1500, 'ab')).toBe('-1500|ab');
    expect(pageCursor(null, 'ab')).toBe('|ab');
    expect(uuidBefore('67e55044-10b1-426f-9247-bb680e5fe0c8')).toBe('67e55044-10b1-426f-9247-bb680e5fe0c7');
    expect(uuidBefore('67E55044-10B1-426F-9247-BB6800000000')).toBe('67e55044-10b1-426f-9247-bb67ffffffff');
    expect(uuidBefore('00000000-0000-0000-0000-000000000001')).toBe('00000000-0000-0000-0000-000000000000');
    expect(uuidBefore('00000000-0000-0000-0000-000000000000')).toBeNull();
    expect(uuidBefore('not a uuid')).toBeNull();
  });

  it('pages a bucket out of the timeline and stops where the bucket ends', async () => {
    // The timeline: the bucket a0..a4, then y; pages of two.
    const timeline = ['a0', 'a1', 'a2', 'a3', 'a4', 'y'].map((id) => ({ id }));
    const asked: string[] = [];
    const fetchPage = async (cursor: string) => {
      asked.push(cursor);
      const start = cursor === 'first' ? 0 : Number(cursor);
      return { items: timeline.slice(start, start + 2), next: start + 2 < timeline.length ? String(start + 2) : null };
    };
    for (const [ids, pages] of [
      [['a0', 'a1', 'a2', 'a3', 'a4'], ['first', '2', '4']],
      [['a0', 'a1', 'a2', 'a3'], ['first', '2']],
    ]) {
      asked.length = 0;
      const list = new PagedList(bucketPages(ids, 'first', fetchPage));
      while (!list.done) await list.more();
      expect(list.items.map((i) => i.id)).toEqual(ids);
      // Ends at the last member without asking for the page after it.
      expect(asked).toEqual(pages);
    }
    // A member list ahead of the timeline (an asset gone since): stops at the first stranger.
    const list = new PagedList(bucketPages(['a0', 'a1', 'zz', 'a2', 'a3', 'a4'], 'first', fetchPage));
    while (!list.done) await list.more();
    expect(list.items.map((i) => i.id)).toEqual(['a0', 'a1', 'a2', 'a3', 'a4']);
  });

  it('cuts a list into runs of one key with their start in the whole list', () => {
    const items = Array.from({ length: 6 }, (_, i) => item(i));
    const year: Record<string, number> = { a0: 2024, a1: 2024, a2: 2021, a3: 2019, a4: 2019, a5: 2019 };
    const cut = sections(items, (i) => year[i.id]);
    expect(cut.map((s) => [s.key, s.start, s.items.map((i) => i.id)])).toEqual([
      [2024, 0, ['a0', 'a1']],
      [2021, 2, ['a2']],
      [2019, 3, ['a3', 'a4', 'a5']],
    ]);
    // One gone from the middle: the later starts follow.
    expect(sections([items[0], items[1], items[3]], (i) => year[i.id]).map((s) => s.start)).toEqual([0, 2]);
    expect(sections([], (i: GridItem) => year[i.id])).toEqual([]);
  });
});
