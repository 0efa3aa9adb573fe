import { afterEach, describe, expect, it } from 'vitest';
import { KEY } from './keys';
import { useStore, type KeyValueStore } from './storage';
import {
  MEDIA_TYPE_KEYS,
  NAV_ENTRIES,
  mediaTypeValue,
  readAlbumsSort,
  readGridMode,
  readMainView,
  readMediaTypesOpen,
  readMediaTypesOrder,
  readNavOrder,
  readPeopleSort,
  readSidebarCollapsed,
  writeMainView,
} from './views';

function memoryStore(init: Record<string, string> = {}): KeyValueStore & { data: Map<string, string> } {
  const data = new Map(Object.entries(init));
  return {
    data,
    getItem: (k) => data.get(k) ?? null,
    setItem: (k, v) => void data.set(k, v),
    removeItem: (k) => void data.delete(k),
  };
}

const brokenStore: KeyValueStore = {
  getItem() {
    throw new Error('SecurityError');
  },
  setItem() {
    throw new Error('QuotaExceededError');
  },
  removeItem() {
    throw new Error('SecurityError');
  },
};

afterEach(() => useStore(null));

describe('navigation order', () => {
  it.each([
    ['["map"]', ['map', 'library', 'favorites', 'memories', 'recents', 'people', 'albums', 'recently-deleted']],
    ['["albums","nope","albums","library"]', ['albums', 'library', 'favorites', 'memories', 'recents', 'people', 'map', 'recently-deleted']],
    ['{"map":1}', [...NAV_ENTRIES]],
    ['[not json', [...NAV_ENTRIES]],
    ['[1, null, "people"]', ['people', 'library', 'favorites', 'memories', 'recents', 'albums', 'map', 'recently-deleted']],
  ])('%s', (stored, expected) => {
    useStore(memoryStore({ [KEY.navOrder]: stored }));
    expect(readNavOrder()).toEqual(expected);
  });

  it('media types repair the same way', () => {
    useStore(memoryStore({ [KEY.mediaTypesOrder]: '["slo_mo","bogus"]' }));
    expect(readMediaTypesOrder()).toEqual(['slo_mo', ...MEDIA_TYPE_KEYS.filter((k) => k !== 'slo_mo')]);
  });
});

describe('main view', () => {
  it.each([
    ['{"view":"settings"}', { view: 'library', albumId: null, mediaType: null }],
    ['{"view":"search"}', { view: 'library', albumId: null, mediaType: null }],
    ['{"view":"map","albumId":"x"}', { view: 'map', albumId: null, mediaType: null }],
    ['{"view":"album","albumId":"a1"}', { view: 'album', albumId: 'a1', mediaType: null }],
    ['{"view":"album"}', { view: 'library', albumId: null, mediaType: null }],
    ['{"view":"media-type","mediaType":"selfies"}', { view: 'media-type', albumId: null, mediaType: 'selfies' }],
    ['{"view":"media-type","mediaType":"holograms"}', { view: 'library', albumId: null, mediaType: null }],
    ['"library"', { view: 'library', albumId: null, mediaType: null }],
    ['{{', { view: 'library', albumId: null, mediaType: null }],
  ])('%s', (stored, expected) => {
    useStore(memoryStore({ [KEY.mainView]: stored }));
    expect(readMainView()).toEqual(expected);
  });

  it('round-trips through storage', () => {
    const store = memoryStore();
    useStore(store);
    writeMainView({ view: 'recents', albumId: null, mediaType: null });
    expect(JSON.parse(store.data.get(KEY.mainView)!)).toEqual({ view: 'recents', albumId: null, mediaType: null });
    expect(readMainView().view).toBe('recents');
  });
});

describe('malformed or unreachable storage reads as defaults', () => {
  const expectDefaults = () => {
    expect(readNavOrder()).toEqual([...NAV_ENTRIES]);
    expect(readMainView()).toEqual({ view: 'library', albumId: null, mediaType: null });
    expect(readMediaTypesOpen()).toBe(false);
    expect(readSidebarCollapsed()).toBe(false);
    expect(readGridMode()).toBe('all');
    expect(readAlbumsSort()).toBe('custom');
    expect(readPeopleSort()).toBe('count-desc');
  };

  it('with values outside their sets', () => {
    useStore(
      memoryStore({
        [KEY.navOrder]: 'null',
        [KEY.mainView]: '[]',
        [KEY.mediaTypesOpen]: 'yes',
        [KEY.sidebarCollapsed]: 'true',
        [KEY.gridMode]: 'weeks',
        [KEY.albumsSort]: '',
        [KEY.peopleSort]: 'count',
      }),
    );
    expectDefaults();
  });

  it('with a storage that throws', () => {
    useStore(brokenStore);
    expectDefaults();
    expect(() => writeMainView({ view: 'map', albumId: null, mediaType: null })).not.toThrow();
  });
});

describe('media type keys', () => {
  it('map to catalog values and refuse unknown keys', () => {
    expect(MEDIA_TYPE_KEYS.map(mediaTypeValue)).toEqual([
      'video',
      'selfie',
      'portrait',
      'panorama',
      'time_lapse',
      'slo_mo',
      'screenshot',
      'screen_recording',
    ]);
    expect(() => mediaTypeValue('holograms')).toThrow('unknown media type key: holograms');
  });
});
