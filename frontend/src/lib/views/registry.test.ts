import { describe, expect, it } from 'vitest';
import { en } from '$lib/i18n/catalogues/en';
import { DEFAULT_VIEW, MEDIA_TYPE_KEYS, NAV_ENTRIES, VIEWS, type MainView } from '$lib/prefs/views';
import { VIEW_REGISTRY, lights, navEntries, viewIcon, viewKey, viewTitle } from './registry';

const view = (v: Partial<MainView> & Pick<MainView, 'view'>): MainView => ({ ...DEFAULT_VIEW, ...v });

describe('view registry', () => {
  it('has one entry for each view name, under its own name, with a component and an English title', () => {
    expect(Object.keys(VIEW_REGISTRY).sort()).toEqual([...VIEWS].sort());
    for (const [name, e] of Object.entries(VIEW_REGISTRY)) {
      expect(e.name, name).toBe(name);
      expect(e.component, name).toBeTypeOf('function');
      expect(en[e.title], name).toBeTypeOf('string');
    }
  });

  it('gives the sidebar every orderable entry, and the search and settings once each', () => {
    expect(navEntries('list').map((e) => e.name).sort()).toEqual([...NAV_ENTRIES].sort());
    expect(navEntries('search').map((e) => e.name)).toEqual(['search']);
    expect(navEntries('bottom').map((e) => e.name)).toEqual(['settings']);
    expect(navEntries('media').map((e) => e.name)).toEqual(['media-type']);
  });

  it('mounts a view with what it names, and the placeholder without it', () => {
    const ctx = { root: '/home/ada/Pictures' };
    const cases: { v: MainView; props: Record<string, unknown> | null }[] = [
      { v: view({ view: 'album', albumId: 'a1' }), props: { albumId: 'a1' } },
      { v: view({ view: 'album' }), props: null },
      { v: view({ view: 'media-type' }), props: null },
      { v: view({ view: 'settings' }), props: { root: ctx.root } },
      { v: view({ view: 'recently-deleted' }), props: { command: 'library_assets_page_deleted', testid: 'trash-grid' } },
    ];
    for (const { v, props } of cases) {
      const got = VIEW_REGISTRY[v.view].props(v, ctx);
      if (props === null) expect(got, v.view).toBeNull();
      else expect(got, v.view).toMatchObject(props);
    }
    const videos = VIEW_REGISTRY['media-type'].props(view({ view: 'media-type', mediaType: 'videos' }), ctx);
    expect(videos).toMatchObject({ testid: 'media-type-grid', rule: { root: { field: 'media_type', value: 'video' } } });
  });

  it('titles, icons and lights a view that names what it shows by that thing', () => {
    const slo = view({ view: 'media-type', mediaType: 'slo_mo' });
    expect(viewTitle(slo)).toBe(en['mediaTypes.slo_mo']);
    expect(viewIcon(slo)).toBe('slo_mo');
    expect(lights(slo, 'media-type', 'slo_mo')).toBe(true);
    expect(lights(slo, 'media-type', 'videos')).toBe(false);
    // An album not (yet) in the list shows under the albums' title and lights them.
    const album = view({ view: 'album', albumId: 'nowhere' });
    expect(viewTitle(album)).toBe(en['nav.albums']);
    expect(lights(album, 'albums')).toBe(true);
    expect(lights(album, 'library')).toBe(false);
    expect(viewTitle(view({ view: 'recently-deleted' }))).toBe(en['nav.recentlyDeleted']);
  });

  it('mounts another media type afresh but not another album (the album view follows its id)', () => {
    for (const key of MEDIA_TYPE_KEYS) {
      for (const other of MEDIA_TYPE_KEYS) {
        const same = viewKey(view({ view: 'media-type', mediaType: key })) === viewKey(view({ view: 'media-type', mediaType: other }));
        expect(same, `${key} ${other}`).toBe(key === other);
      }
    }
    expect(viewKey(view({ view: 'favorites' }))).not.toBe(viewKey(view({ view: 'media-type', mediaType: 'videos' })));
  });
});
