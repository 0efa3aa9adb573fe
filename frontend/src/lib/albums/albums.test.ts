import { describe, expect, it } from 'vitest';
import { albumName, sortAlbums, type AlbumSummary } from './types';

function album(id: string, name: string, created: number): AlbumSummary {
  return {
    id,
    name,
    kind: 'manual',
    cover_asset_id: null,
    sort_order: 0,
    created_at_unix_ms: created,
    rule_json: null,
    asset_count: 0,
  };
}

describe('sortAlbums', () => {
  // In the program's order: custom keeps it.
  const list = [album('c', 'beta', 30), album('a', 'Alpha 10', 10), album('b', 'alpha 9', 20), album('d', 'Beta', 30)];
  it.each([
    ['custom', ['c', 'a', 'b', 'd']],
    ['name-asc', ['b', 'a', 'c', 'd']], // case-blind, numbers by value, ties by id
    ['name-desc', ['d', 'c', 'a', 'b']],
    ['newest', ['c', 'd', 'b', 'a']],
  ] as const)('%s', (sort, want) => {
    expect(sortAlbums(list, sort, 'en').map((a) => a.id)).toEqual(want);
    expect(list.map((a) => a.id)).toEqual(['c', 'a', 'b', 'd']); // the list itself is left alone
  });
});

describe('albumName', () => {
  it.each([
    ['Trip', 'Trip'],
    ['  Trip  ', 'Trip'],
    ['', null],
    [' \t\n ', null],
  ])('%j', (typed, want) => {
    expect(albumName(typed)).toBe(want);
  });
});
