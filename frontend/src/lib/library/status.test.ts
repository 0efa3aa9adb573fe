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

  it.each([
    [0, 'en', false, '0 bytes'],
    [999, 'en', false, '999 bytes'],
    [1_500, 'en', false, '2 kB'],
    [86_400_000_000, 'en', false, '86.4 GB'],
    [86_400_000_000, 'de', false, '86,4 GB'],
    [86_400_000_000, 'fr', false, '86,4 Go'],
    [86_400_000_000, 'ru', false, '86,4 ГБ'],
    [3_200_000, 'ru', false, '3,2 МБ'],
    [34_359_738_368, 'en', true, '32 GB'],
    [34_359_738_368, 'fr', true, '32 Go'],
  ])('formats %d bytes in %s (binary %s) as %s', (n, locale, binary, expected) => {
    // Intl puts a no-break space between number and unit in some languages.
    expect(formatBytes(n, locale, binary).replace(/\u00a0|\u202f/g, ' ')).toBe(expected);
  });
});
