import { describe, expect, it } from 'vitest';
import { PagedList } from '../browse/grid';
import type { PersonFaceItem, PersonListItem } from '../ipc/commands';
import { FACES_PAGE, personFacesPage, sortPeople } from './people.svelte';

const person = (id: string, name: string | null, face_count: number): PersonListItem => ({
  id,
  name,
  face_count,
  hidden: false,
  cover_face_id: null,
  cover_asset_id: null,
  cover_crop_path: null,
  cover_thumb_path: null,
  cover_thumb_width: null,
  cover_thumb_height: null,
  cover_bbox: null,
});

describe('sortPeople', () => {
  it('puts named people first in the language order, then the unnamed by face count', () => {
    const list = [
      person('1', null, 3),
      person('2', 'émile', 1),
      person('3', null, 9),
      person('4', 'Zoe', 50),
      person('5', 'Anna', 2),
      person('6', null, 9),
    ];
    expect(sortPeople(list, 'fr').map((p) => p.id)).toEqual(['5', '2', '4', '3', '6', '1']);
  });
});

describe('personFacesPage', () => {
  const face = (n: number): PersonFaceItem => ({
    id: `face-${String(n).padStart(5, '0')}`,
    asset_id: 'a',
    bbox: [0, 0, 1, 1],
    quality: null,
    crop_path: null,
    thumb_path: null,
    thumb_width: null,
    thumb_height: null,
    taken_at_unix_ms: null,
  });
  // The command's keyset pages over a person with `total` faces.
  const stored = (total: number) => {
    const all = Array.from({ length: total }, (_, i) => face(i));
    const calls: (string | null)[] = [];
    const read = async (cursor: string | null, limit: number) => {
      calls.push(cursor);
      return all.filter((f) => cursor === null || f.id > cursor).slice(0, limit);
    };
    return { all, calls, read };
  };

  it('pages through every face once, each page after the last id of the one before', async () => {
    for (const total of [0, 1, FACES_PAGE, FACES_PAGE * 2 + 3]) {
      const { all, calls, read } = stored(total);
      const list = new PagedList((cursor) => personFacesPage('p', cursor, read));
      while (!list.done) await list.more();
      expect(list.items.map((f) => f.id)).toEqual(all.map((f) => f.id));
      // A full last page costs one more (empty) read; a short one ends the list.
      expect(calls.length).toBe(Math.floor(total / FACES_PAGE) + 1);
      expect(calls.slice(1)).toEqual(calls.slice(1).map((_, i) => all[(i + 1) * FACES_PAGE - 1].id));
    }
  });
});
