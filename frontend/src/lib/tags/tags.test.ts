import { describe, expect, it } from 'vitest';
import { bothIds, combine, groupByTheme, idOfName, toggle } from './tags';
import type { LibraryTag } from './types';

const tag = (id: string, name: string, theme: string, rank: number, count = 1): LibraryTag => ({
  id,
  name,
  names: [name],
  count,
  theme,
  theme_name: theme.toUpperCase(),
  theme_rank: rank,
});

describe('tag picker', () => {
  it('groups by theme rank and names labels in the locale order', () => {
    const themes = groupByTheme(
      [tag('dog', 'Hund', 'animals', 2), tag('beach', 'Strand', 'nature', 0), tag('cat', 'Katze', 'animals', 2),
       tag('aquarium', 'Aquarium', 'animals', 2)],
      'de',
    );
    expect(themes.map((t) => t.id)).toEqual(['nature', 'animals']);
    expect(themes[1].tags.map((t) => t.id)).toEqual(['aquarium', 'dog', 'cat']);
    expect(themes[1].name).toBe('ANIMALS');
  });

  it('toggles a label once and keeps the order chosen', () => {
    expect(toggle([], 'dog')).toEqual(['dog']);
    expect(toggle(['dog', 'cat'], 'dog')).toEqual(['cat']);
    expect(toggle(['cat'], 'dog')).toEqual(['cat', 'dog']);
  });

  it('finds the label of a name', () => {
    expect(idOfName([tag('dog', 'Hund', 'animals', 2)], 'Hund')).toBe('dog');
    expect(idOfName([], 'Hund')).toBeNull();
  });

  it('keeps the photos both searches found', () => {
    expect([...bothIds([{ id: 'a' }, { id: 'b' }, { id: 'c' }], [{ id: 'c' }, { id: 'a' }])]).toEqual(['a', 'c']);
  });
});

describe('text and tags together', () => {
  const res = (ids: string[], extra = '') => ({ photos: { rows: ids.map((id) => ({ id })) }, extra });
  it('keeps the text results with only the photos that carry the tags', () => {
    expect(combine(res(['a', 'b', 'c'], 'text'), res(['c', 'a']))).toEqual(res(['a', 'c'], 'text'));
    expect(combine(null, res(['c']))).toEqual(res(['c']));
    expect(combine(res(['a']), null)).toEqual(res(['a']));
    expect(combine(null, null)).toBeNull();
  });
});
