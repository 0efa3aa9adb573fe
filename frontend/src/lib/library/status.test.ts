import { describe, expect, it } from 'vitest';
import { expandHome, folderName, formatBytes, parseStatus } from './status';

describe('library status replies', () => {
  it.each([
    [{ kind: 'no_library_configured', default_location: '/home/u/Vornelic Library' }, 'no_library_configured'],
    [{ kind: 'library_missing', configured_root: '/media/x' }, 'library_missing'],
    [{ kind: 'not_initialized' }, 'not_initialized'],
    [{ kind: 'incompatible', schema_version: 4 }, 'incompatible'],
    [
      {
        kind: 'ready',
        stats: { library_uuid: 'u', schema_version: 3, asset_count: 0, total_size_bytes: 0 },
        root: '/home/u/Vornelic Library',
      },
      'ready',
    ],
  ])('%o reads as %s', (reply, kind) => {
    expect(parseStatus(reply)?.kind).toBe(kind);
  });

  it.each([[null], ['ready'], [{ kind: 'ready' }], [{ kind: 'incompatible' }], [{ kind: 'opened' }]])(
    '%o is refused',
    (reply) => {
      expect(parseStatus(reply)).toBeNull();
    },
  );
});

describe('display helpers', () => {
  it('names a library by its folder', () => {
    expect(folderName('/home/u/Family Photos/')).toBe('Family Photos');
    expect(folderName('/')).toBe('/');
  });

  it.each([
    ['~/Pictures/Lib', '/home/u', '/home/u/Pictures/Lib'],
    ['~', '/home/u', '/home/u'],
    ['~/', '/home/u/', '/home/u/'],
    ['~/Lib', '/', '/Lib'],
    ['~other/Lib', '/home/u', '~other/Lib'],
    ['/srv/~/Lib', '/home/u', '/srv/~/Lib'],
    ['RelLib', '/home/u', 'RelLib'],
    ['~/Lib', null, '~/Lib'],
  ])('expands %s with home %s to %s', (typed, home, expected) => {
    expect(expandHome(typed, home)).toBe(expected);
  });

  it('formats sizes in decimal units and memory in binary ones', () => {
    expect(formatBytes(0, 'en')).toBe('0 B');
    expect(formatBytes(86_400_000_000, 'en')).toBe('86.4 GB');
    expect(formatBytes(86_400_000_000, 'de')).toBe('86,4 GB');
    expect(formatBytes(34_359_738_368, 'en', true)).toBe('32 GB');
  });
});
