// The library status reply and the commands that replace it.

export interface LibraryStats {
  library_uuid: string;
  schema_version: number;
  asset_count: number;
  total_size_bytes: number;
}

export type LibraryStatus =
  | { kind: 'no_library_configured'; default_location: string }
  | { kind: 'library_missing'; configured_root: string }
  | { kind: 'not_initialized' }
  | { kind: 'ready'; stats: LibraryStats; root: string }
  | { kind: 'incompatible'; schema_version: number };

export function parseStatus(v: unknown): LibraryStatus | null {
  if (!v || typeof v !== 'object') return null;
  const s = v as Record<string, unknown>;
  switch (s.kind) {
    case 'no_library_configured':
      return typeof s.default_location === 'string' ? { kind: s.kind, default_location: s.default_location } : null;
    case 'library_missing':
      return typeof s.configured_root === 'string' ? { kind: s.kind, configured_root: s.configured_root } : null;
    case 'not_initialized':
      return { kind: s.kind };
    case 'incompatible':
      return typeof s.schema_version === 'number' ? { kind: s.kind, schema_version: s.schema_version } : null;
    case 'ready': {
      const st = s.stats as Record<string, unknown> | undefined;
      if (typeof s.root !== 'string' || !st || typeof st !== 'object') return null;
      return {
        kind: 'ready',
        root: s.root,
        stats: {
          library_uuid: String(st.library_uuid ?? ''),
          schema_version: Number(st.schema_version ?? 0),
          asset_count: Number(st.asset_count ?? 0),
          total_size_bytes: Number(st.total_size_bytes ?? 0),
        },
      };
    }
    default:
      return null;
  }
}

/**
 * A typed folder with a leading "~" or "~/" made absolute with the home folder,
 * the way a shell would; anything else unchanged (the program refuses what is
 * still not absolute). Without a known home folder the text stays as typed.
 */
export function expandHome(path: string, home: string | null | undefined): string {
  if (!home || (path !== '~' && !path.startsWith('~/'))) return path;
  const base = home.replace(/\/+$/, '');
  if (path === '~') return base || '/';
  return base + path.slice(1);
}

/** Last path component, for the library's title. */
export function folderName(path: string): string {
  const parts = path.split('/').filter((p) => p !== '');
  return parts.length ? parts[parts.length - 1] : path;
}

/**
 * Bytes in the units people read, in the language's own way (ГБ, Go, 86,4):
 * one decimal from MB on. File sizes use powers of 1000; memory is sold in
 * powers of 1024 and reads that way.
 */
export function formatBytes(n: number, locale: string, binary = false): string {
  const units = ['byte', 'kilobyte', 'megabyte', 'gigabyte', 'terabyte'];
  const step = binary ? 1024 : 1000;
  let v = n;
  let i = 0;
  while (v >= step && i < units.length - 1) {
    v /= step;
    i++;
  }
  const digits = i < 2 ? 0 : 1;
  return new Intl.NumberFormat(locale, {
    style: 'unit',
    unit: units[i],
    // Plain bytes read best spelled out ("0 bytes", "512 байт"); the rest abbreviated.
    unitDisplay: i === 0 ? 'long' : 'short',
    maximumFractionDigits: digits,
  }).format(v);
}
