import { KEY } from './keys';
import { readChoice, readFlag, readJson, writeFlag, writeRaw } from './storage';

export const NAV_ENTRIES = [
  'library',
  'favorites',
  'memories',
  'recents',
  'people',
  'albums',
  'map',
  'recently-deleted',
] as const;
export type NavEntry = (typeof NAV_ENTRIES)[number];

export const MEDIA_TYPE_KEYS = [
  'videos',
  'selfies',
  'portrait',
  'panoramas',
  'time_lapse',
  'slo_mo',
  'screenshots',
  'screen_recordings',
] as const;
export type MediaTypeKey = (typeof MEDIA_TYPE_KEYS)[number];

/** The catalog's media-type value each sidebar entry filters on. */
const MEDIA_TYPE_VALUE: Record<MediaTypeKey, string> = {
  videos: 'video',
  selfies: 'selfie',
  portrait: 'portrait',
  panoramas: 'panorama',
  time_lapse: 'time_lapse',
  slo_mo: 'slo_mo',
  screenshots: 'screenshot',
  screen_recordings: 'screen_recording',
};

export function mediaTypeValue(key: string): string {
  if (!(key in MEDIA_TYPE_VALUE)) throw new Error(`unknown media type key: ${key}`);
  return MEDIA_TYPE_VALUE[key as MediaTypeKey];
}

export function isMediaTypeKey(key: unknown): key is MediaTypeKey {
  return typeof key === 'string' && (MEDIA_TYPE_KEYS as readonly string[]).includes(key);
}

export const VIEWS = [
  'library',
  'favorites',
  'recently-deleted',
  'people',
  'albums',
  'album',
  'map',
  'recents',
  'memories',
  'media-type',
  'search',
  'settings',
] as const;
export type ViewName = (typeof VIEWS)[number];

export interface MainView {
  view: ViewName;
  albumId: string | null;
  mediaType: MediaTypeKey | null;
}

export const DEFAULT_VIEW: MainView = { view: 'library', albumId: null, mediaType: null };

/** Views that are restored at start; settings and search always start in the library. */
const RESTORABLE: readonly string[] = [
  'library',
  'favorites',
  'recently-deleted',
  'people',
  'albums',
  'album',
  'map',
  'recents',
  'memories',
  'media-type',
];

export function parseMainView(value: unknown): MainView {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return { ...DEFAULT_VIEW };
  const v = value as Record<string, unknown>;
  if (typeof v.view !== 'string' || !RESTORABLE.includes(v.view)) return { ...DEFAULT_VIEW };
  const view = v.view as ViewName;
  const albumId = typeof v.albumId === 'string' && v.albumId !== '' ? v.albumId : null;
  const mediaType = isMediaTypeKey(v.mediaType) ? v.mediaType : null;
  // A view that names what it shows cannot start without it.
  if (view === 'album' && !albumId) return { ...DEFAULT_VIEW };
  if (view === 'media-type' && !mediaType) return { ...DEFAULT_VIEW };
  return { view, albumId: view === 'album' ? albumId : null, mediaType: view === 'media-type' ? mediaType : null };
}

export function readMainView(): MainView {
  return parseMainView(readJson(KEY.mainView));
}

export function writeMainView(v: MainView): void {
  writeRaw(KEY.mainView, JSON.stringify({ view: v.view, albumId: v.albumId, mediaType: v.mediaType }));
}

/**
 * The user's order of a fixed set of entries: unknown and repeated entries are
 * dropped, missing ones appended in their default order.
 */
export function repairOrder<T extends string>(value: unknown, defaults: readonly T[]): T[] {
  const out: T[] = [];
  if (Array.isArray(value)) {
    for (const entry of value) {
      if ((defaults as readonly unknown[]).includes(entry) && !out.includes(entry as T)) out.push(entry as T);
    }
  }
  for (const entry of defaults) if (!out.includes(entry)) out.push(entry);
  return out;
}

export function readNavOrder(): NavEntry[] {
  return repairOrder(readJson(KEY.navOrder), NAV_ENTRIES);
}

export function writeNavOrder(order: readonly NavEntry[]): void {
  writeRaw(KEY.navOrder, JSON.stringify(order));
}

export function readMediaTypesOrder(): MediaTypeKey[] {
  return repairOrder(readJson(KEY.mediaTypesOrder), MEDIA_TYPE_KEYS);
}

export function writeMediaTypesOrder(order: readonly MediaTypeKey[]): void {
  writeRaw(KEY.mediaTypesOrder, JSON.stringify(order));
}

export const readMediaTypesOpen = () => readFlag(KEY.mediaTypesOpen);
export const writeMediaTypesOpen = (on: boolean) => writeFlag(KEY.mediaTypesOpen, on);
export const readSidebarCollapsed = () => readFlag(KEY.sidebarCollapsed);
export const writeSidebarCollapsed = (on: boolean) => writeFlag(KEY.sidebarCollapsed, on);
export const readPeopleSetupOptedOut = () => readFlag(KEY.peopleSetupOptedOut);
export const readEditorSnapScale = () => readFlag(KEY.editorSnapScale);

export const GRID_MODES = ['all', 'days', 'months', 'years'] as const;
export const ALBUM_SORTS = ['custom', 'name-asc', 'name-desc', 'newest'] as const;
export const PEOPLE_VIEWS = ['grid', 'graph'] as const;
export const PEOPLE_SORTS = ['count-desc', 'count-asc', 'name-asc', 'name-desc'] as const;

export const readGridMode = () => readChoice(KEY.gridMode, GRID_MODES, 'all');
export type AlbumSort = (typeof ALBUM_SORTS)[number];
export const readAlbumsSort = () => readChoice(KEY.albumsSort, ALBUM_SORTS, 'custom');
export const writeAlbumsSort = (sort: AlbumSort) => writeRaw(KEY.albumsSort, sort);
export const readPeopleView = () => readChoice(KEY.peopleView, PEOPLE_VIEWS, 'grid');
export const readPeopleSort = () => readChoice(KEY.peopleSort, PEOPLE_SORTS, 'count-desc');
export const readPeoplePickerSort = () => readChoice(KEY.peoplePickerSort, PEOPLE_SORTS, 'count-desc');
