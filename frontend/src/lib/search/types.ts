// Smart rules as the program reads them, and the search box's reply.
import type { AssetPage } from '../browse/types';

export type RuleNode =
  | { kind: 'group'; op: 'and' | 'or'; children: RuleNode[] }
  | ({ kind: 'predicate' } & Record<string, unknown>);

export interface SmartRule {
  version: number;
  root: RuleNode;
}

export interface PersonHit {
  id: string;
  name: string;
  face_count: number;
}
export interface PlaceHit {
  place: string;
  asset_count: number;
}
export interface AlbumHit {
  id: string;
  name: string;
  kind: string;
  asset_count: number;
}
export interface FileInfo {
  filename: string;
  folder: string;
}

export interface SearchResults {
  photos: AssetPage;
  people: PersonHit[];
  places: PlaceHit[];
  albums: AlbumHit[];
  files: Record<string, FileInfo>;
}

/** The one-predicate rules of the favourites and media-type views. */
export const FAVORITES_RULE: SmartRule = { version: 1, root: { kind: 'predicate', field: 'favorite', op: 'is' } };

export function mediaTypeRule(value: string): SmartRule {
  return { version: 1, root: { kind: 'predicate', field: 'media_type', value } };
}
