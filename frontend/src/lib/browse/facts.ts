// The information panel's facts of an asset. The catalog keeps EXIF fields as
// "<section>.<tag>" keys with display texts (text in double quotes, rationals
// as "n/d", units after the value); the panel shows the fields people look for
// first under their own names, and every field under "All details".
import type { AssetView } from './types';

/** The common fields, in the panel's order. */
export type CommonField = 'camera' | 'lens' | 'exposure' | 'aperture' | 'iso' | 'focalLength' | 'flash';

/** A common field's value: a text to show, or the flash's state for a translated word. */
export type CommonValue =
  | { kind: 'text'; text: string }
  | { kind: 'flash'; fired: boolean }
  | { kind: 'focal'; length: string; equivalent: string | null };

export interface InfoFacts {
  common: [CommonField, CommonValue][];
  /** Every field as [label, value], the section's prefix dropped for the primary image. */
  all: [string, string][];
}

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

/** A display text without the double quotes around each text piece. */
export function unquote(text: string): string {
  const pieces = text.match(/^"(.*)"$/s);
  if (!pieces) return text;
  return pieces[1]
    .split('", "')
    .map((p) => p.trim())
    .filter((p) => p !== '')
    .join(', ');
}

function rational(text: string): number | null {
  const m = text.trim().match(/^(-?\d+(?:\.\d+)?)(?:\s*\/\s*(\d+(?:\.\d+)?))?/);
  if (!m) return null;
  const n = Number(m[1]);
  const d = m[2] === undefined ? 1 : Number(m[2]);
  return d === 0 || !Number.isFinite(n / d) ? null : n / d;
}

const short = (n: number, digits = 1) => String(Number(n.toFixed(digits)));

/** "1/250 s" for short times, "2.5 s" from a second on. */
export function exposureText(raw: string): string | null {
  const s = rational(raw.replace(/\s*s$/, ''));
  if (s === null || s <= 0) return null;
  if (s >= 1) return `${short(s)} s`;
  return `1/${Math.round(1 / s)} s`;
}

export function apertureText(raw: string): string | null {
  const f = rational(raw.replace(/^f\//i, ''));
  return f === null || f <= 0 ? null : `ƒ/${short(f)}`;
}

function millimetres(raw: string): string | null {
  const mm = rational(raw.replace(/\s*mm$/, ''));
  return mm === null || mm <= 0 ? null : `${short(mm)} mm`;
}

/** The primary image's field `tag`, under its section's key or (older rows) the bare tag. */
function field(exif: Record<string, unknown>, ...tags: string[]): string | null {
  for (const tag of tags)
    for (const key of [`Primary.${tag}`, tag]) {
      const s = scalar(exif[key]);
      if (s !== null && unquote(s).trim() !== '') return unquote(s).trim();
    }
  return null;
}

export function infoFacts(exif: Record<string, unknown>): InfoFacts {
  const common: [CommonField, CommonValue][] = [];
  const text = (f: CommonField, v: string | null) => v && common.push([f, { kind: 'text', text: v }]);

  const make = field(exif, 'Make');
  const model = field(exif, 'Model');
  // Most models already start with the maker's name.
  const camera =
    make && model ? (model.toLowerCase().startsWith(make.split(/\s/)[0].toLowerCase()) ? model : `${make} ${model}`) : (model ?? make);
  text('camera', camera);
  const lensMake = field(exif, 'LensMake');
  const lens = field(exif, 'LensModel');
  text('lens', lens && lensMake && !lens.toLowerCase().startsWith(lensMake.toLowerCase()) ? `${lensMake} ${lens}` : lens);
  const exposure = field(exif, 'ExposureTime');
  text('exposure', exposure && exposureText(exposure));
  const aperture = field(exif, 'FNumber');
  text('aperture', aperture && apertureText(aperture));
  const iso = field(exif, 'ISOSpeedRatings', 'PhotographicSensitivity', 'ISO');
  text('iso', iso && iso.split(',')[0].trim());
  const focal = field(exif, 'FocalLength');
  const length = focal && millimetres(focal);
  if (length) {
    const e35 = field(exif, 'FocalLengthIn35mmFilm');
    const equivalent = e35 ? millimetres(e35) : null;
    common.push(['focalLength', { kind: 'focal', length, equivalent: equivalent !== length ? equivalent : null }]);
  }
  const flash = field(exif, 'Flash');
  const flashBits = flash === null ? NaN : Number(flash.split(',')[0]);
  if (Number.isInteger(flashBits)) common.push(['flash', { kind: 'flash', fired: (flashBits & 1) === 1 }]);

  const all: [string, string][] = [];
  for (const [k, v] of Object.entries(exif)) {
    const s = scalar(v);
    if (s === null) continue;
    const value = unquote(s).trim();
    if (value !== '') all.push([k.startsWith('Primary.') ? k.slice('Primary.'.length) : k, value]);
  }
  return { common, all };
}

export function dimensions(v: Pick<AssetView, 'width' | 'height'>): string | null {
  return v.width !== null && v.height !== null ? `${v.width} × ${v.height}` : null;
}

/** The place's name, or its coordinates when it has none. */
export function placeText(v: Pick<AssetView, 'place' | 'latitude' | 'longitude'>, locale: string): string | null {
  if (v.place) return v.place;
  if (v.latitude === null || v.longitude === null) return null;
  const f = new Intl.NumberFormat(locale, { maximumFractionDigits: 5 });
  return `${f.format(v.latitude)}, ${f.format(v.longitude)}`;
}
