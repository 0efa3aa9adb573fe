// The search box's results as one list the keyboard walks: photos first, then
// people, places and albums, in the order of the reply.
import type { SearchResults } from './types';

export type ResultItem =
  | { kind: 'photo'; id: string; index: number }
  | { kind: 'person'; id: string }
  | { kind: 'place'; place: string }
  | { kind: 'album'; id: string };

export function resultItems(r: SearchResults): ResultItem[] {
  return [
    ...r.photos.rows.map((row, index) => ({ kind: 'photo' as const, id: row.id, index })),
    ...r.people.map((p) => ({ kind: 'person' as const, id: p.id })),
    ...r.places.map((p) => ({ kind: 'place' as const, place: p.place })),
    ...r.albums.map((a) => ({ kind: 'album' as const, id: a.id })),
  ];
}

/** Up and Down move within the list and stop at its ends; -1 is "none yet". */
export function stepActive(key: string, active: number, count: number): number {
  if (count === 0) return -1;
  if (key === 'ArrowDown') return Math.min(active + 1, count - 1);
  if (key === 'ArrowUp') return Math.max(active - 1, 0);
  return active;
}

/**
 * Replies in the order of their requests win: a slow reply to an older text
 * never replaces the results of a newer one.
 */
export class LatestOnly {
  private seq = 0;
  next(): number {
    return ++this.seq;
  }
  isCurrent(n: number): boolean {
    return n === this.seq;
  }
}
