// The crop tool's geometry. The kept rectangle is in pixels of the rotated
// canvas of the full-size upright photo (what the program's crop reads).
import { canvasSize } from './render';

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** Width over height; null is free. */
export type Aspect = number | null;

export const ASPECTS = ['free', 'original', '1:1', '4:3', '3:4', '3:2', '16:9'] as const;
export type AspectName = (typeof ASPECTS)[number];
/** The presets named in words; the others are their ratio. */
export const NAMED_ASPECTS = ['free', 'original'] as const;

export function aspectOf(name: AspectName, width: number, height: number): Aspect {
  if (name === 'free') return null;
  if (name === 'original') return width / height;
  const [a, b] = name.split(':').map(Number);
  return a / b;
}

/**
 * The largest rectangle of the aspect (the photo's own when null) that holds
 * only photo pixels after the turn, centred on the canvas.
 */
export function fittedRect(width: number, height: number, rotationDeg: number, aspect: Aspect): Rect {
  const canvas = canvasSize(width, height, rotationDeg);
  const r = aspect ?? width / height;
  const t = (Math.abs(rotationDeg) * Math.PI) / 180;
  const s = Math.sin(t);
  const c = Math.cos(t);
  // A w × w/r rectangle centred in the turned photo: its corners stay inside
  // while both of these hold.
  const w = Math.min(width / (c + s / r), height / (s + c / r));
  let rw = Math.max(1, Math.floor(Math.min(w, canvas.width)));
  let rh = Math.max(1, Math.floor(Math.min(w / r, canvas.height)));
  rw = Math.min(rw, canvas.width);
  rh = Math.min(rh, canvas.height);
  return { x: Math.floor((canvas.width - rw) / 2), y: Math.floor((canvas.height - rh) / 2), w: rw, h: rh };
}

export type Handle = 'move' | 'n' | 's' | 'e' | 'w' | 'ne' | 'nw' | 'se' | 'sw';
export const HANDLES: Handle[] = ['nw', 'n', 'ne', 'e', 'se', 's', 'sw', 'w'];

/**
 * The rectangle after dragging a handle by (dx, dy) canvas pixels: kept inside
 * the canvas, at least one pixel, of the aspect when one is set (the dragged
 * edge leads, the other side follows).
 */
export function dragRect(start: Rect, handle: Handle, dx: number, dy: number, bounds: { width: number; height: number }, aspect: Aspect): Rect {
  const W = bounds.width;
  const H = bounds.height;
  if (handle === 'move') {
    const x = Math.round(Math.min(Math.max(0, start.x + dx), W - start.w));
    const y = Math.round(Math.min(Math.max(0, start.y + dy), H - start.h));
    return { ...start, x, y };
  }
  let left = start.x;
  let top = start.y;
  let right = start.x + start.w;
  let bottom = start.y + start.h;
  if (handle.includes('w')) left = Math.min(Math.max(0, left + dx), right - 1);
  if (handle.includes('e')) right = Math.max(Math.min(W, right + dx), left + 1);
  if (handle.includes('n')) top = Math.min(Math.max(0, top + dy), bottom - 1);
  if (handle.includes('s')) bottom = Math.max(Math.min(H, bottom + dy), top + 1);
  if (aspect) {
    let w = right - left;
    let h = bottom - top;
    const horizontal = handle === 'e' || handle === 'w';
    const vertical = handle === 'n' || handle === 's';
    if (horizontal || (!vertical && w / h > aspect)) h = w / aspect;
    else w = h * aspect;
    // What room the fixed corner leaves.
    const roomW = handle.includes('w') ? right : W - left;
    const roomH = handle.includes('n') ? bottom : H - top;
    const scale = Math.min(1, roomW / w, roomH / h);
    w *= scale;
    h *= scale;
    if (handle.includes('w')) left = right - w;
    else right = left + w;
    if (handle.includes('n')) top = bottom - h;
    else bottom = top + h;
  }
  const x = Math.round(left);
  const y = Math.round(top);
  return { x, y, w: Math.max(1, Math.min(W - x, Math.round(right - left))), h: Math.max(1, Math.min(H - y, Math.round(bottom - top))) };
}

/** The rectangle in the canvas of a preview `k` times the full size. */
export function scaledRect(r: Rect, k: number, bounds: { width: number; height: number }): Rect {
  if (k === 1) return r;
  const x = Math.min(bounds.width - 1, Math.round(r.x * k));
  const y = Math.min(bounds.height - 1, Math.round(r.y * k));
  return { x, y, w: Math.max(1, Math.min(bounds.width - x, Math.round(r.w * k))), h: Math.max(1, Math.min(bounds.height - y, Math.round(r.h * k))) };
}
