// The People view's data: the people of the open library, one person's faces,
// and the edits, each followed by a reload so every screen shows the outcome
// the program stored (the person log decides it, not the page).
import { PagedList, type Page } from '../browse/grid';
import { invoke } from '../ipc/bridge';
import type { PersonFaceItem, PersonListItem } from '../ipc/commands';

export const people = $state({
  /** Every live person, hidden ones included. */
  list: [] as PersonListItem[],
  loaded: false,
  includeHidden: false,
  /** The person page that shows, or null for the grid. */
  open: null as string | null,
  /** Rounds of face crops made since the page loaded: a crop that failed to load is tried again after one. */
  cropsMade: 0,
});

// Hidden people too: a person's page stays open while it is hidden; the grid
// leaves them out unless asked.
export async function reloadPeople(): Promise<void> {
  people.list = await invoke('people_list', { includeHidden: true });
  people.loaded = true;
  if (people.open && !people.list.some((p) => p.id === people.open)) people.open = null;
}

export function personById(id: string | null): PersonListItem | undefined {
  return people.list.find((p) => p.id === id);
}

/** Named people first (by name in the language's order), then the rest by face count. */
export function sortPeople(list: PersonListItem[], locale: string): PersonListItem[] {
  const collator = new Intl.Collator(locale, { sensitivity: 'base' });
  return [...list].sort((a, b) => {
    if ((a.name === null) !== (b.name === null)) return a.name === null ? 1 : -1;
    if (a.name !== null && b.name !== null) {
      const byName = collator.compare(a.name, b.name);
      if (byName !== 0) return byName;
    }
    return b.face_count - a.face_count || (a.id < b.id ? -1 : 1);
  });
}

/** Faces a page of the person page holds: a few screens of crops. */
export const FACES_PAGE = 200;

/**
 * One page of a person's faces in face id order, after the face `cursor`. A
 * full page may have more behind it; a short one is the last.
 */
export async function personFacesPage(
  personId: string,
  cursor: string | null,
  read: (cursor: string | null, limit: number) => Promise<PersonFaceItem[]> = (c, limit) =>
    invoke('people_faces', { personId, cursor: c, limit }),
): Promise<Page<PersonFaceItem>> {
  const items = await read(cursor, FACES_PAGE);
  return { items, next: items.length >= FACES_PAGE ? items[items.length - 1].id : null };
}

/** A person's faces, page after page as the page scrolls. */
export function personFaces(personId: string): PagedList<PersonFaceItem> {
  return new PagedList((cursor) => personFacesPage(personId, cursor));
}

async function then<T>(p: Promise<T>): Promise<T> {
  const out = await p;
  await reloadPeople();
  return out;
}

export const renamePerson = (id: string, name: string) => then(invoke('people_rename', { id, name }));
export const hidePerson = (id: string, hidden: boolean) => then(invoke('people_hide', { id, hidden }));
export const setCover = (personId: string, faceId: string | null) =>
  then(invoke('people_set_cover', { personId, faceId }));
export const deletePerson = (id: string) => then(invoke('people_delete', { id }));
export const mergePeople = (src: string, dst: string) => then(invoke('people_merge', { src, dst }));
export const moveFaces = (faceIds: string[], toPersonId: string) =>
  then(invoke('people_reassign_faces', { faceIds, toPersonId }));
export const newPersonFromFaces = (faceIds: string[], name: string | null) =>
  then(invoke('people_create_from_faces', { faceIds, name }));
