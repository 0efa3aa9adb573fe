import { describe, expect, it } from 'vitest';
import { dimensions, exifFacts } from './facts';

describe('facts', () => {
  it('puts the familiar EXIF members first and keeps only displayable values', () => {
    const facts = exifFacts({ Zeta: 'z', Model: 'X100', Make: 'Fuji', Nested: [1, 2], FNumber: 2.8, Empty: '', Flash: { display: 'Off' } });
    expect(facts).toEqual([
      ['Make', 'Fuji'],
      ['Model', 'X100'],
      ['FNumber', '2.8'],
      ['Flash', 'Off'],
      ['Zeta', 'z'],
    ]);
    expect(exifFacts({ a: '1', b: '2', c: '3' }, 2)).toHaveLength(2);
    expect(dimensions({ width: 4032, height: 3024 })).toBe('4032 × 3024');
    expect(dimensions({ width: null, height: 3 })).toBeNull();
  });
});
