// The information panel's facts of an asset: its own fields, then the EXIF
// members people look for first, then the rest of the EXIF object's scalars.
import type { AssetView } from './types';

const EXIF_FIRST = [
  'Make',
  'Model',
  'LensModel',
  'DateTimeOriginal',
  'ExposureTime',
  'FNumber',
  'ISOSpeedRatings',
  'ISO',
  'FocalLength',
  'Flash',
  'Software',
];

function scalar(v: unknown): string | null {
  if (typeof v === 'string') return v;
  if (typeof v === 'number' || typeof v === 'boolean') return String(v);
  if (v && typeof v === 'object' && !Array.isArray(v)) {
    const o = v as Record<string, unknown>;
    // A field stored with its display text.
    for (const k of ['display', 'text', 'value']) if (typeof o[k] === 'string' || typeof o[k] === 'number') return String(o[k]);
  }
  return null;
}

/** [label, value] pairs of the EXIF object, the familiar ones first, at most `limit`. */
export function exifFacts(exif: Record<string, unknown>, limit = 40): [string, string][] {
  const out: [string, string][] = [];
  const seen = new Set<string>();
  const add = (k: string, v: unknown) => {
    const s = scalar(v);
    if (s === null || s === '' || seen.has(k) || out.length >= limit) return;
    seen.add(k);
    out.push([k, s]);
  };
  for (const k of EXIF_FIRST) if (k in exif) add(k, exif[k]);
  for (const [k, v] of Object.entries(exif)) add(k, v);
  return out;
}

export function dimensions(v: Pick<AssetView, 'width' | 'height'>): string | null {
  return v.width !== null && v.height !== null ? `${v.width} × ${v.height}` : null;
}
