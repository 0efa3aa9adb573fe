import { describe, expect, it } from 'vitest';
import { EMPTY_SELECTION, clickSelect, contextSelect, selectAll, type Selection } from './selection';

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
});
