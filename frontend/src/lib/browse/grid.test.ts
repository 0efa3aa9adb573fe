import { describe, expect, it } from 'vitest';
import { layoutFor, moveIndex, PagedList, prefetchPaths, renderedRows } from './grid';
import type { GridItem } from './types';

const item = (i: number): GridItem => ({ id: `a${i}`, kind: 'photo', thumb: `/t/${i}`, missing: false, favorite: false });

describe('grid', () => {
  it('lays tiles out and renders two viewports above to three below', () => {
    const layout = layoutFor(1000, 180, 8, 1000);
    expect(layout.columns).toBe(5);
    expect(layout.rowCount).toBe(200);
    // viewport 376 px = 2 rows of 188
    expect(renderedRows(layout, 0, 376)).toEqual([0, 8]);
    expect(renderedRows(layout, 188 * 50, 376)).toEqual([46, 58]);
    expect(renderedRows(layout, 188 * 199, 376)).toEqual([195, 200]);
    expect(renderedRows(layoutFor(1000, 180, 8, 0), 0, 376)).toEqual([0, 0]);
  });

  it('prefetches three viewports in the scroll direction, nearest first going up', () => {
    const items = Array.from({ length: 100 }, (_, i) => item(i));
    const layout = layoutFor(100, 92, 8, items.length); // one column, rows of 100 px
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
});
