// Where each recognised line lies on the shown photo, and the text a selection
// or a copy takes: pure, so the viewer's layer only draws.
import type { OcrLine, OcrPage } from './types';

/** A line placed in the page's pixels: its baseline start, length, height and turn. */
export interface PlacedLine {
  index: number;
  text: string;
  x: number;
  y: number;
  width: number;
  height: number;
  /** Degrees, clockwise (image y grows downward). */
  angle: number;
}

function finite(quad: (number | null)[]): quad is number[] {
  return quad.length === 8 && quad.every((v) => typeof v === 'number' && Number.isFinite(v));
}

/** The lines that can be drawn: eight finite numbers and some text. */
export function placeLines(page: OcrPage): PlacedLine[] {
  const out: PlacedLine[] = [];
  page.lines.forEach((line: OcrLine, index) => {
    if (!finite(line.quad) || line.text.trim() === '') return;
    const [x0, y0, x1, y1, , , x3, y3] = line.quad;
    const width = Math.hypot(x1 - x0, y1 - y0);
    const height = Math.hypot(x3 - x0, y3 - y0);
    if (width <= 0 || height <= 0) return;
    out.push({ index, text: line.text, x: x0, y: y0, width, height, angle: (Math.atan2(y1 - y0, x1 - x0) * 180) / Math.PI });
  });
  return out;
}

/** Every line's text in reading order, one line each (what copying without a selection takes). */
export function pageText(page: OcrPage): string {
  return page.lines
    .map((l) => l.text.trim())
    .filter((t) => t !== '')
    .join('\n');
}

/** The words of a search that a page holds, for marking which text matched (case-insensitive, whole words). */
export function matchedWords(page: OcrPage, query: string): string[] {
  const words = query
    .toLowerCase()
    .split(/\s+/)
    .map((w) => w.replace(/[^\p{L}\p{N}]/gu, ''))
    .filter((w) => w !== '');
  if (words.length === 0) return [];
  const held = new Set(
    page.lines.flatMap((l) =>
      l.text
        .toLowerCase()
        .split(/[^\p{L}\p{N}]+/u)
        .filter((w) => w !== ''),
    ),
  );
  return words.filter((w) => [...held].some((h) => h.startsWith(w)));
}

/** The "ml_running_elsewhere" error's device, or null for any other error text. */
export function busyDevice(error: string): string | null {
  try {
    const v = JSON.parse(error);
    return v && v.code === 'ml_running_elsewhere' && typeof v.device === 'string' ? v.device : null;
  } catch {
    return null;
  }
}

/** A piece of a line, marked when it starts with a word of the search. */
export interface TextPiece {
  text: string;
  mark: boolean;
}

/** The first line of the page that holds a word of the search, cut into marked and plain pieces; null when none does. */
export function matchedLine(page: OcrPage, query: string): TextPiece[] | null {
  const words = matchedWords(page, query);
  if (words.length === 0) return null;
  for (const line of page.lines) {
    const pieces: TextPiece[] = [];
    let marked = false;
    for (const part of line.text.trim().split(/([\p{L}\p{N}]+)/u)) {
      if (part === '') continue;
      const mark = /[\p{L}\p{N}]/u.test(part) && words.some((w) => part.toLowerCase().startsWith(w));
      marked ||= mark;
      pieces.push({ text: part, mark });
    }
    if (marked) return pieces;
  }
  return null;
}
