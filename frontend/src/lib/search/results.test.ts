import { describe, expect, it } from 'vitest';
import { LatestOnly, resultItems, stepActive } from './results';
import { FAVORITES_RULE, mediaTypeRule } from './types';

describe('search results', () => {
  const reply = {
    photos: { rows: [{ id: 'a' }, { id: 'b' }] as never, next_cursor: null, thumbs: {} },
    people: [{ id: 'p', name: 'Anna', face_count: 2 }],
    places: [{ place: 'Roma', asset_count: 1 }],
    albums: [{ id: 'al', name: 'Sommer', kind: 'manual', asset_count: 3 }],
    files: {},
  };

  it('lists photos, people, places and albums in that order', () => {
    expect(resultItems(reply).map((r) => r.kind)).toEqual(['photo', 'photo', 'person', 'place', 'album']);
  });

  it('moves with Up and Down and stops at the ends', () => {
    const cases: [string, number, number, number][] = [
      ['ArrowDown', -1, 5, 0],
      ['ArrowDown', 4, 5, 4],
      ['ArrowUp', 0, 5, 0],
      ['ArrowUp', 3, 5, 2],
      ['ArrowDown', -1, 0, -1],
      ['x', 2, 5, 2],
    ];
    for (const [key, active, count, want] of cases) expect(stepActive(key, active, count)).toBe(want);
  });

  it('keeps only the latest reply', () => {
    const latest = new LatestOnly();
    const first = latest.next();
    const second = latest.next();
    expect(latest.isCurrent(first)).toBe(false);
    expect(latest.isCurrent(second)).toBe(true);
  });

  it('builds the views rules as the program reads them', () => {
    expect(JSON.stringify(FAVORITES_RULE)).toBe('{"version":1,"root":{"kind":"predicate","field":"favorite","op":"is"}}');
    expect(mediaTypeRule('screenshot').root).toEqual({ kind: 'predicate', field: 'media_type', value: 'screenshot' });
  });
});
