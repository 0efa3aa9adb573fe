import { describe, expect, it } from 'vitest';
import { favoriteTarget, indexAfterRemoval, withFavorite, withoutIds } from './actions';
import type { GridItem } from './types';

const item = (id: string, favorite = false): GridItem => ({ id, kind: 'photo', thumb: null, missing: false, favorite });

describe('actions on the items a view shows', () => {
  const items = [item('a'), item('b', true), item('c')];

  it('drops the acted-on items and keeps the order of the rest', () => {
    expect(withoutIds(items, new Set(['b', 'x'])).map((i) => i.id)).toEqual(['a', 'c']);
    expect(withoutIds(items, new Set())).toEqual(items);
  });

  it('sets the favourite flag on the chosen items only, reusing the others', () => {
    const next = withFavorite(items, new Set(['a', 'b']), true);
    expect(next.map((i) => i.favorite)).toEqual([true, true, false]);
    expect(next[1]).toBe(items[1]);
    expect(next[2]).toBe(items[2]);
  });

  it('favourites a selection unless all of it already is', () => {
    expect(favoriteTarget(items, new Set(['a', 'b']))).toBe(true);
    expect(favoriteTarget(items, new Set(['b']))).toBe(false);
  });

  it('keeps the viewer on the item that moved into the place of the one that left', () => {
    expect(indexAfterRemoval(1, 3)).toBe(1);
    expect(indexAfterRemoval(3, 3)).toBe(2);
    expect(indexAfterRemoval(0, 0)).toBeNull();
  });
});
