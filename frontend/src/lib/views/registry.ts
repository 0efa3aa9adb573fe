// The main window's views, one entry each: what the router mounts, the title
// the toolbar shows, the icon and the place in the sidebar. A new view is one
// entry here (and its name in prefs/views).
import type { Component } from 'svelte';
import { albumById } from '$lib/albums/albums.svelte';
import { t, type MessageKey } from '$lib/i18n/index.svelte';
import { mediaTypeValue, type MainView, type MediaTypeKey, type ViewName } from '$lib/prefs/views';
import { FAVORITES_RULE, mediaTypeRule } from '$lib/search/types';
import PeopleView from '$lib/people/PeopleView.svelte';
import AlbumView from './AlbumView.svelte';
import AlbumsView from './AlbumsView.svelte';
import LibraryView from './LibraryView.svelte';
import MapView from './MapView.svelte';
import MemoriesView from './MemoriesView.svelte';
import PagedGrid from './PagedGrid.svelte';
import SearchView from './SearchView.svelte';
import Settings from './Settings.svelte';
import SmartView from './SmartView.svelte';

/** What a view may need besides its own state: the open library. */
export interface ViewContext {
  root: string;
}

/**
 * Where the sidebar offers a view: in the list the user orders, in the media
 * types' group, as the search field, at the bottom, or nowhere (reached from
 * another view).
 */
export type NavPlace = 'list' | 'media' | 'search' | 'bottom' | null;

export interface ViewEntry<P extends Record<string, unknown> = Record<string, unknown>> {
  name: ViewName;
  component: Component<P>;
  /** The component's properties; null when the view lacks what it names (the placeholder shows). */
  props: (view: MainView, ctx: ViewContext) => P | null;
  /** The toolbar's and the sidebar's label. */
  title: MessageKey;
  icon: string;
  nav: NavPlace;
  /** The sidebar entry that is lit while this view shows (an album lights the albums). */
  lights?: ViewName;
  /** The label and icon of a view that names what it shows (an album, a media type). */
  titleOf?: (view: MainView) => string | null;
  iconOf?: (view: MainView) => string | null;
  /** Another value is another view of the same kind, mounted afresh (another media type). */
  identity?: (view: MainView) => string;
  /** The body gets more room above (a form rather than a grid). */
  padded?: boolean;
  /** The toolbar offers the import button. */
  imports: boolean;
}

// Each entry checks its properties against its component, then joins the table.
function entry<P extends Record<string, unknown>>(e: ViewEntry<P>): ViewEntry {
  return e as unknown as ViewEntry;
}

/** The media type's label: one of the media-type family of messages. */
export function mediaTypeTitle(key: MediaTypeKey): string {
  return t(`mediaTypes.${key}`);
}

function albumTitle(id: string | null): string {
  const album = albumById(id);
  if (!album) return t('nav.albums');
  return album.name || t('albums.untitled');
}

const ENTRIES: readonly ViewEntry[] = [
  entry({
    name: 'library',
    component: LibraryView,
    props: () => ({}),
    title: 'nav.library',
    icon: 'library',
    nav: 'list',
    imports: true,
  }),
  entry({
    name: 'favorites',
    component: SmartView,
    props: () => ({ rule: FAVORITES_RULE, testid: 'favorites-grid', empty: t('favorites.empty') }),
    title: 'nav.favorites',
    icon: 'favorites',
    nav: 'list',
    imports: true,
  }),
  entry({
    name: 'memories',
    component: MemoriesView,
    props: () => ({}),
    title: 'nav.memories',
    icon: 'memories',
    nav: 'list',
    imports: true,
  }),
  entry({
    name: 'recents',
    component: PagedGrid,
    props: () => ({ command: 'library_assets_page_recents' as const, testid: 'recents-grid', empty: t('recents.empty') }),
    title: 'nav.recents',
    icon: 'recents',
    nav: 'list',
    imports: true,
  }),
  entry({
    name: 'people',
    component: PeopleView,
    props: () => ({}),
    title: 'nav.people',
    icon: 'people',
    nav: 'list',
    imports: false,
  }),
  entry({
    name: 'albums',
    component: AlbumsView,
    props: () => ({}),
    title: 'nav.albums',
    icon: 'albums',
    nav: 'list',
    imports: true,
  }),
  entry({
    name: 'album',
    component: AlbumView,
    props: (v) => (v.albumId ? { albumId: v.albumId } : null),
    title: 'nav.albums',
    titleOf: (v) => albumTitle(v.albumId),
    icon: 'albums',
    nav: null,
    lights: 'albums',
    imports: true,
  }),
  entry({
    name: 'map',
    component: MapView,
    props: () => ({}),
    title: 'nav.map',
    icon: 'map',
    nav: 'list',
    imports: true,
  }),
  entry({
    name: 'recently-deleted',
    component: PagedGrid,
    props: () => ({ command: 'library_assets_page_deleted' as const, testid: 'trash-grid', empty: t('trash.empty') }),
    title: 'nav.recentlyDeleted',
    icon: 'recently-deleted',
    nav: 'list',
    imports: true,
  }),
  entry({
    name: 'media-type',
    component: SmartView,
    props: (v) =>
      v.mediaType
        ? { rule: mediaTypeRule(mediaTypeValue(v.mediaType)), testid: 'media-type-grid', empty: t('mediaTypes.empty') }
        : null,
    title: 'nav.mediaTypes',
    titleOf: (v) => (v.mediaType ? mediaTypeTitle(v.mediaType) : null),
    iconOf: (v) => v.mediaType,
    identity: (v) => v.mediaType ?? '',
    icon: 'library',
    nav: 'media',
    imports: true,
  }),
  entry({
    name: 'search',
    component: SearchView,
    props: () => ({}),
    title: 'nav.search',
    icon: 'search',
    nav: 'search',
    imports: true,
  }),
  entry({
    name: 'settings',
    component: Settings,
    props: (_v, ctx) => ({ root: ctx.root }),
    title: 'nav.settings',
    icon: 'settings',
    nav: 'bottom',
    padded: true,
    imports: false,
  }),
];

export const VIEW_REGISTRY: Readonly<Record<ViewName, ViewEntry>> = Object.fromEntries(
  ENTRIES.map((e) => [e.name, e]),
) as Record<ViewName, ViewEntry>;

/** The entries the sidebar shows in one of its places, in table order. */
export function navEntries(place: Exclude<NavPlace, null>): ViewEntry[] {
  return ENTRIES.filter((e) => e.nav === place);
}

/** The toolbar's title of the view shown. */
export function viewTitle(view: MainView): string {
  const e = VIEW_REGISTRY[view.view];
  return e.titleOf?.(view) ?? t(e.title);
}

/** The icon of the view shown. */
export function viewIcon(view: MainView): string {
  const e = VIEW_REGISTRY[view.view];
  return e.iconOf?.(view) ?? e.icon;
}

/** Whether the sidebar entry `name` (with `mediaType` for a media type) is lit while `view` shows. */
export function lights(view: MainView, name: ViewName, mediaType: MediaTypeKey | null = null): boolean {
  if (name === 'media-type') return view.view === 'media-type' && view.mediaType === mediaType;
  return view.view === name || VIEW_REGISTRY[view.view].lights === name;
}

/** What keys the mounted view: a change mounts it afresh. */
export function viewKey(view: MainView): string {
  const e = VIEW_REGISTRY[view.view];
  return `${e.name}:${e.identity?.(view) ?? ''}`;
}
