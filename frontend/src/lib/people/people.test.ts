import { describe, expect, it } from 'vitest';
import type { PersonListItem } from '../ipc/commands';
import { sortPeople } from './people.svelte';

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
