import { describe, expect, it } from 'vitest';
import { EMPTY_SELECTION, clickSelect, contextSelect, keepShown, selectAll, type Selection } from './selection';

const order = ['a', 'b', 'c', 'd', 'e'];
const ids = (s: Selection) => [...s.ids].sort();

describe('selection', () => {
  it('a plain click selects one id and sets the anchor', () => {
    const s = clickSelect(selectAll(order), 'c', {}, order);
    expect(ids(s)).toEqual(['c']);
    expect(s.anchor).toBe('c');
  });

  it('Mod toggles one id', () => {
    let s = clickSelect(EMPTY_SELECTION, 'b', {}, order);
    s = clickSelect(s, 'd', { mod: true }, order);
    expect(ids(s)).toEqual(['b', 'd']);
    s = clickSelect(s, 'b', { mod: true }, order);
    expect(ids(s)).toEqual(['d']);
  });

  it('Shift selects the display-order range from the anchor, in either direction', () => {
    const anchored = clickSelect(EMPTY_SELECTION, 'd', {}, order);
    expect(ids(clickSelect(anchored, 'b', { shift: true }, order))).toEqual(['b', 'c', 'd']);
    const again = clickSelect(clickSelect(anchored, 'b', { shift: true }, order), 'e', { shift: true }, order);
    expect(ids(again)).toEqual(['d', 'e']); // the anchor stays put
  });

  it('Shift without an anchor acts as a plain click', () => {
    expect(ids(clickSelect(EMPTY_SELECTION, 'c', { shift: true }, order))).toEqual(['c']);
  });

  it('a right click keeps a selection holding the item, else selects only it', () => {
    const s = clickSelect(clickSelect(EMPTY_SELECTION, 'a', {}, order), 'c', { shift: true }, order);
    expect(contextSelect(s, 'b')).toBe(s);
    expect(ids(contextSelect(s, 'e'))).toEqual(['e']);
  });

  it('keeps the selection of what a view still shows after it read its items again', () => {
    const s = clickSelect(clickSelect(EMPTY_SELECTION, 'b', {}, order), 'd', { shift: true }, order);
    expect(keepShown(s, order)).toBe(s);
    const left = keepShown(s, ['a', 'b', 'd', 'e']);
    expect(ids(left)).toEqual(['b', 'd']);
    expect(left.anchor).toBe('b');
    expect(keepShown(s, ['c', 'e']).anchor).toBeNull();
  });
});
