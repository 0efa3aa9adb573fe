// The album replies, with the program's snake_case keys, and the album list's
// orders.
import type { AlbumSort } from '../prefs/views';

export interface AlbumSummary {
  id: string;
  name: string;
  kind: 'manual' | 'smart';
  cover_asset_id: string | null;
  sort_order: number;
  created_at_unix_ms: number;
  rule_json: string | null;
  asset_count: number;
}

export interface AlbumMeta {
  id: string;
  asset_count: number;
  cover_asset_id: string | null;
}

/** The list in the chosen order; "custom" is the program's own (sort order, creation, id). */
export function sortAlbums(list: readonly AlbumSummary[], sort: AlbumSort, locale: string): AlbumSummary[] {
  const out = [...list];
  const byName = (a: AlbumSummary, b: AlbumSummary) =>
    a.name.localeCompare(b.name, locale, { sensitivity: 'base', numeric: true }) || a.id.localeCompare(b.id);
  switch (sort) {
    case 'name-asc':
      return out.sort(byName);
    case 'name-desc':
      return out.sort((a, b) => byName(b, a));
    case 'newest':
      return out.sort((a, b) => b.created_at_unix_ms - a.created_at_unix_ms || a.id.localeCompare(b.id));
    default:
      return out;
  }
}

/** A name the user typed, as it is sent: without surrounding white space; null when nothing is left. */
export function albumName(typed: string): string | null {
  const name = typed.trim();
  return name === '' ? null : name;
}
