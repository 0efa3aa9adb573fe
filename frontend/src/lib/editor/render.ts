// The edit stack rendered in the page, for the editor's live preview. It
// follows the program's renderer step for step in single precision (every
// intermediate rounded with Math.fround), so that the preview shows what an
// export writes: the only differences left are the last bit of pow, sin and
// cos, which move a byte by at most one.
import { adjustInUse, inUse, type Adjust, type CropRotate, type EditStack } from './stack';

const f = Math.fround;

export interface Rgba {
  width: number;
  height: number;
  data: Uint8ClampedArray; // width × height × 4, straight alpha
}

export interface Mask {
  width: number;
  height: number;
  data: Uint8Array; // width × height grey bytes
}

export const RENDER_ERRORS = ['empty_crop', 'crop_out_of_bounds', 'rotation_out_of_range', 'mask_unavailable', 'mask_after_crop'] as const;
export type RenderError = (typeof RENDER_ERRORS)[number];

export class RenderFailure extends Error {
  constructor(readonly reason: RenderError) {
    super(reason);
  }
}

/** A binary reply as bytes, whatever form the web view handed it over in. */
export function replyBytes(reply: unknown): Uint8Array {
  if (reply instanceof Uint8Array) return reply;
  if (reply instanceof ArrayBuffer) return new Uint8Array(reply);
  if (ArrayBuffer.isView(reply)) return new Uint8Array(reply.buffer, reply.byteOffset, reply.byteLength);
  if (reply && typeof reply === 'object') {
    const like = reply as { length?: unknown; byteLength?: unknown };
    if (typeof like.length === 'number') return Uint8Array.from(reply as ArrayLike<number>);
    const values = Object.values(reply as Record<string, unknown>);
    if (values.every((v) => typeof v === 'number')) return Uint8Array.from(values as number[]);
  }
  throw new Error(`the preview reply is not bytes (${Object.prototype.toString.call(reply)})`);
}

/** The reply of `editor_source_rgba`: width and height (little-endian u32), then the pixels. */
export function decodeSourceReply(bytes: Uint8Array): Rgba {
  if (bytes.byteLength < 8) throw new Error(`the preview reply is too short (${bytes.byteLength} bytes)`);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const width = view.getUint32(0, true);
  const height = view.getUint32(4, true);
  if (bytes.byteLength !== 8 + width * height * 4) throw new Error('the preview reply has the wrong length');
  return { width, height, data: new Uint8ClampedArray(bytes.buffer, bytes.byteOffset + 8, width * height * 4) };
}

/** Halves away from zero, then into [0, 255]. */
function toByte(v: number): number {
  const r = v < 0 ? -Math.round(-v) : Math.round(v);
  return r < 0 ? 0 : r > 255 ? 255 : r;
}

const clamp01 = (v: number) => (v < 0 ? 0 : v > 1 ? 1 : v);
const GAMMA = f(2.2);
const INV_GAMMA = f(1 / GAMMA);
const ONE_TENTH = f(0.1);
const EPS = f(1e-6);

// byte → linear light, the same for every pixel.
const LINEAR = (() => {
  const t = new Float64Array(256);
  for (let b = 0; b < 256; b++) t[b] = f(Math.pow(f(b / 255), GAMMA));
  return t;
})();

function encodeDirect(c: number): number {
  return toByte(f(f(Math.pow(clamp01(c), INV_GAMMA)) * 255));
}

// Encoding without a pow per channel: the byte only changes where
// 255 × c^(1/2.2) crosses a half, so the smallest float of each byte (found by
// bisection over the float bit patterns of [0, 1], with the formula itself)
// decides every other value; a search of 256 floats gives the byte.
const FIRST = (() => {
  const bits = new Uint32Array(1);
  const asFloat = new Float32Array(bits.buffer);
  const at = (b: number) => {
    bits[0] = b;
    return asFloat[0];
  };
  const ONE = 0x3f800000;
  const first = new Float32Array(257);
  let lo = 0;
  for (let k = 1; k < 256; k++) {
    let hi = ONE;
    while (lo < hi) {
      const mid = lo + Math.floor((hi - lo) / 2);
      if (encodeDirect(at(mid)) >= k) hi = mid;
      else lo = mid + 1;
    }
    first[k] = at(lo);
  }
  first[256] = Infinity;
  return first;
})();

// The byte at the start of each bucket of float bit patterns (their top 17
// bits); the few thresholds inside a bucket are stepped over from there.
const SCRATCH_F = new Float32Array(1);
const SCRATCH_U = new Uint32Array(SCRATCH_F.buffer);
const BUCKET_SHIFT = 15;
const BUCKETS = (() => {
  const n = (0x3f800000 >>> BUCKET_SHIFT) + 1;
  const out = new Uint8Array(n);
  let k = 0;
  for (let b = 0; b < n; b++) {
    SCRATCH_U[0] = b << BUCKET_SHIFT;
    const v = SCRATCH_F[0];
    while (k < 255 && FIRST[k + 1] <= v) k++;
    out[b] = k;
  }
  return out;
})();

function encode(c: number): number {
  const v = c > 0 ? (c < 1 ? c : 1) : 0; // NaN too becomes 0
  SCRATCH_F[0] = v;
  let k = BUCKETS[SCRATCH_U[0] >>> BUCKET_SHIFT];
  while (FIRST[k + 1] <= v) k++;
  return k;
}

/** The per-pixel pass over the whole buffer, in place. */
export function adjustPixels(data: Uint8ClampedArray, a: Adjust): void {
  // Plain locals: the loop below runs for every pixel.
  const exposure = f(a.exposure);
  const highlights = f(a.highlights);
  const shadows = f(a.shadows);
  const contrast = f(a.contrast);
  const brightness = f(a.brightness);
  const saturation = f(a.saturation);
  const vibrance = f(a.vibrance);
  const E = f(Math.pow(2, exposure));
  const useExposure = inUse(exposure);
  const useHighlights = inUse(highlights);
  const useShadows = inUse(shadows);
  const useContrast = inUse(contrast);
  const useBrightness = inUse(brightness);
  const useSaturation = inUse(saturation);
  const useVibrance = inUse(vibrance);
  const useWarmth = inUse(a.warmth);
  const useTint = inUse(a.tint);
  const contrastFactor = f(1 + contrast);
  const brightnessStep = f(0.5 * brightness);
  const tone = (c: number): number => {
    if (useExposure) c = f(c * E);
    if (useHighlights) {
      const z = clamp01(f(2 * f(c - 0.5)));
      c = f(c + f(f(f(f(3 - f(2 * z)) * f(z * z)) * highlights) * f(1 - c)));
    }
    if (useShadows) {
      const y = clamp01(f(2 * c));
      c = f(c + f(f(f(1 - f(f(3 - f(2 * y)) * f(y * y))) * shadows) * c));
    }
    if (useContrast) c = f(f(f(c - 0.5) * contrastFactor) + 0.5);
    if (useBrightness) c = f(c + brightnessStep);
    return c;
  };
  const warm = f(ONE_TENTH * f(a.warmth));
  const tint = f(ONE_TENTH * f(a.tint));
  const n = data.length;
  for (let i = 0; i < n; i += 4) {
    let r = tone(LINEAR[data[i]]);
    let g = tone(LINEAR[data[i + 1]]);
    let b = tone(LINEAR[data[i + 2]]);
    if (useSaturation || useVibrance) {
      saturate(r, g, b, saturation, vibrance, useSaturation, useVibrance);
      r = RGB[0];
      g = RGB[1];
      b = RGB[2];
    }
    if (useWarmth) {
      r = f(r + warm);
      b = f(b - warm);
    }
    if (useTint) g = f(g + tint);
    data[i] = encode(r);
    data[i + 1] = encode(g);
    data[i + 2] = encode(b);
  }
}

// saturate's result, without an allocation per pixel.
const RGB = new Float64Array(3);

function saturate(r: number, g: number, b: number, sat: number, vib: number, useSat: boolean, useVib: boolean): void {
  const max = Math.max(r, g, b);
  const min = Math.min(r, g, b);
  const d = f(max - min);
  let hue: number;
  if (d < EPS) hue = 0;
  else if (Math.abs(f(max - r)) < EPS) hue = f(f(f(f(g - b) / d) % 6) * 60);
  else if (Math.abs(f(max - g)) < EPS) hue = f(f(f(f(b - r) / d) + 2) * 60);
  else hue = f(f(f(f(r - g) / d) + 4) * 60);
  if (hue < 0) hue = f(hue + 360);
  const s = max > 0 ? f(d / max) : 0;
  let s1 = useSat ? clamp01(f(s * f(1 + sat))) : s;
  if (useVib) s1 = clamp01(f(s1 + f(f(1 - s) * vib)));
  const h6 = f(f(hue % 360) / 60);
  const C = f(max * s1);
  const X = f(C * f(1 - Math.abs(f(f(h6 % 2) - 1))));
  const m = f(max - C);
  const sector = h6 < 0 ? 0 : Math.trunc(h6);
  let rr = C;
  let gg = 0;
  let bb = X;
  if (sector === 0) {
    gg = X;
    bb = 0;
  } else if (sector === 1) {
    rr = X;
    gg = C;
    bb = 0;
  } else if (sector === 2) {
    rr = 0;
    gg = C;
  } else if (sector === 3) {
    rr = 0;
    gg = X;
    bb = C;
  } else if (sector === 4) {
    rr = X;
    bb = C;
  }
  RGB[0] = f(rr + m);
  RGB[1] = f(gg + m);
  RGB[2] = f(bb + m);
}

/** Unsharp mask over the 3 × 3 window clipped to the image, reading an unsharpened copy. */
function sharpen(img: Rgba, amount: number): void {
  const { width: w, height: h, data } = img;
  if (w < 3 || h < 3) return;
  const src = data.slice();
  const k = f(amount);
  for (let y = 0; y < h; y++) {
    const y0 = Math.max(y - 1, 0);
    const y1 = Math.min(y + 1, h - 1);
    for (let x = 0; x < w; x++) {
      const x0 = Math.max(x - 1, 0);
      const x1 = Math.min(x + 1, w - 1);
      const n = (y1 - y0 + 1) * (x1 - x0 + 1);
      const at = (y * w + x) * 4;
      for (let ch = 0; ch < 3; ch++) {
        let sum = 0;
        for (let yy = y0; yy <= y1; yy++) for (let xx = x0; xx <= x1; xx++) sum += src[(yy * w + xx) * 4 + ch];
        const mean = f(f(sum) / n);
        const val = src[at + ch];
        data[at + ch] = toByte(f(val + f(f(val - mean) * k)));
      }
    }
  }
}

/** The full adjustment: the per-pixel pass, then the sharpening. */
export function applyAdjust(img: Rgba, a: Adjust): Rgba {
  adjustPixels(img.data, a);
  if (inUse(a.sharpness)) sharpen(img, a.sharpness);
  return img;
}

/** Bilinear at normalised (u, v), pixel centres, clamped at the borders. */
export function sampleMask(mask: Mask, u: number, v: number): number {
  const W = mask.width;
  const H = mask.height;
  const fx = f(u * W - 0.5); // one rounding, as the fused multiply-add
  const fy = f(v * H - 0.5);
  const x0f = Math.floor(fx);
  const y0f = Math.floor(fy);
  const tx = f(fx - x0f);
  const ty = f(fy - y0f);
  const cl = (i: number, n: number) => (i < 0 ? 0 : i > n - 1 ? n - 1 : i);
  const x0 = cl(x0f, W);
  const x1 = cl(x0f + 1, W);
  const y0 = cl(y0f, H);
  const y1 = cl(y0f + 1, H);
  const m = (x: number, y: number) => f(mask.data[y * W + x] / 255);
  const top = f(f(f(1 - tx) * m(x0, y0)) + f(tx * m(x1, y0)));
  const bottom = f(f(f(1 - tx) * m(x0, y1)) + f(tx * m(x1, y1)));
  return f(f(f(1 - ty) * top) + f(ty * bottom));
}

function weights(img: Rgba, mask: Mask, invert: boolean): Float32Array {
  const out = new Float32Array(img.width * img.height);
  for (let y = 0; y < img.height; y++) {
    const v = f(f(y + 0.5) / img.height);
    for (let x = 0; x < img.width; x++) {
      const w = sampleMask(mask, f(f(x + 0.5) / img.width), v);
      out[y * img.width + x] = invert ? f(1 - w) : w;
    }
  }
  return out;
}

export function applyMaskedAdjust(img: Rgba, adjust: Adjust, invert: boolean, mask: Mask | null): Rgba {
  if (!adjustInUse(adjust)) return img;
  if (!mask) throw new RenderFailure('mask_unavailable');
  const adjusted = applyAdjust({ width: img.width, height: img.height, data: img.data.slice() }, adjust);
  const w = weights(img, mask, invert);
  const d = img.data;
  for (let i = 0; i < d.length; i++) {
    const input = d[i];
    d[i] = toByte(f(w[i >> 2] * (adjusted.data[i] - input) + input));
  }
  return img;
}

export function applyBackgroundRemoval(img: Rgba, mask: Mask | null): Rgba {
  if (!mask) throw new RenderFailure('mask_unavailable');
  const w = weights(img, mask, false);
  for (let p = 0; p < w.length; p++) {
    const a = toByte(f(255 * w[p]));
    if (a < img.data[p * 4 + 3]) img.data[p * 4 + 3] = a;
  }
  return img;
}

/** The rotated canvas's size for an image and an angle (none below 1e-4 degrees). */
export function canvasSize(width: number, height: number, rotationDeg: number): { width: number; height: number } {
  if (Math.abs(f(rotationDeg)) < f(1e-4)) return { width, height };
  const theta = f(f(rotationDeg) * f(0.017453292));
  const s = Math.abs(f(Math.sin(theta)));
  const c = Math.abs(f(Math.cos(theta)));
  return {
    width: Math.max(0, Math.ceil(f(f(c * width) + f(s * height)))),
    height: Math.max(0, Math.ceil(f(f(s * width) + f(c * height)))),
  };
}

export function cropRotate(img: Rgba, op: CropRotate): Rgba {
  if (op.rect_w === 0 || op.rect_h === 0) throw new RenderFailure('empty_crop');
  const deg = f(op.rotation_deg);
  if (!(Math.abs(deg) <= 45)) throw new RenderFailure('rotation_out_of_range');
  let canvas = img;
  if (Math.abs(deg) >= f(1e-4)) canvas = rotate(img, deg);
  if (op.rect_x + op.rect_w > canvas.width || op.rect_y + op.rect_h > canvas.height)
    throw new RenderFailure('crop_out_of_bounds');
  if (op.rect_x === 0 && op.rect_y === 0 && op.rect_w === canvas.width && op.rect_h === canvas.height) return canvas;
  const out = new Uint8ClampedArray(op.rect_w * op.rect_h * 4);
  for (let y = 0; y < op.rect_h; y++) {
    const from = ((op.rect_y + y) * canvas.width + op.rect_x) * 4;
    out.set(canvas.data.subarray(from, from + op.rect_w * 4), y * op.rect_w * 4);
  }
  return { width: op.rect_w, height: op.rect_h, data: out };
}

/** Inverse mapping onto a transparent canvas; positions up to the last row and column are drawn. */
function rotate(img: Rgba, deg: number): Rgba {
  const { width: W, height: H, data: p } = img;
  const theta = f(deg * f(0.017453292));
  const s = f(Math.sin(theta));
  const c = f(Math.cos(theta));
  const size = canvasSize(W, H, deg);
  const out = new Uint8ClampedArray(size.width * size.height * 4);
  const halfW = f(f(size.width) / 2);
  const halfH = f(f(size.height) / 2);
  const srcHalfW = f(W / 2);
  const srcHalfH = f(H / 2);
  const lastX = W - 1;
  const lastY = H - 1;
  for (let y = 0; y < size.height; y++) {
    const dy = f(y - halfH);
    for (let x = 0; x < size.width; x++) {
      const dx = f(x - halfW);
      const sx = f(f(f(dx * c) + f(dy * s)) + srcHalfW);
      const sy = f(f(f(dy * c) - f(dx * s)) + srcHalfH);
      if (!(sx >= 0 && sx <= lastX && sy >= 0 && sy <= lastY)) continue;
      const x0 = Math.floor(sx);
      const y0 = Math.floor(sy);
      const fx = f(sx - x0);
      const fy = f(sy - y0);
      const x1 = Math.min(x0 + 1, lastX);
      const y1 = Math.min(y0 + 1, lastY);
      const gx = f(1 - fx);
      const gy = f(1 - fy);
      const i00 = (y0 * W + x0) * 4;
      const i10 = (y0 * W + x1) * 4;
      const i01 = (y1 * W + x0) * 4;
      const i11 = (y1 * W + x1) * 4;
      const o = (y * size.width + x) * 4;
      for (let ch = 0; ch < 4; ch++) {
        const top = f(f(p[i00 + ch] * gx) + f(p[i10 + ch] * fx));
        const bottom = f(f(p[i01 + ch] * gx) + f(p[i11 + ch] * fx));
        const v = f(f(top * gy) + f(bottom * fy));
        out[o + ch] = toByte(Math.max(v, 0));
      }
    }
  }
  return { width: size.width, height: size.height, data: out };
}

/**
 * The stack over a copy of the source, as the program renders it; throws a
 * RenderFailure where the program's renderer fails.
 */
export function renderStack(stack: EditStack, source: Rgba, mask: Mask | null): Rgba {
  let img: Rgba = { width: source.width, height: source.height, data: source.data.slice() };
  let cropped = false;
  for (const op of stack.ops) {
    if (op.type === 'adjust') {
      if (adjustInUse(op)) img = applyAdjust(img, op);
    } else if (op.type === 'masked_adjust' || op.type === 'background_removal') {
      if (cropped) throw new RenderFailure('mask_after_crop');
      img = op.type === 'masked_adjust' ? applyMaskedAdjust(img, op.adjust, op.invert, mask) : applyBackgroundRemoval(img, mask);
    } else {
      img = cropRotate(img, op);
      cropped = true;
    }
  }
  return img;
}
