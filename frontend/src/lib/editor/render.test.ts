import { describe, expect, it } from 'vitest';
import { canvasSize, cropRotate, decodeSourceReply, renderStack, RenderFailure, sampleMask, type Rgba } from './render';
import { neutralAdjust, stackFromState, stateFromStack, emptyState, type Adjust, type EditStack } from './stack';

function grey(value: number, width = 1, height = 1, alpha = 255): Rgba {
  const data = new Uint8ClampedArray(width * height * 4);
  for (let i = 0; i < data.length; i += 4) data.set([value, value, value, alpha], i);
  return { width, height, data };
}
const adjust = (a: Partial<Adjust>): EditStack => ({ ops: [{ type: 'adjust', ...neutralAdjust(), ...a }] });
const px = (img: Rgba, i = 0) => [...img.data.subarray(i * 4, i * 4 + 4)];

describe('the tonal adjustment', () => {
  it('gives the values the program gives', () => {
    const cases: { what: string; src: number[]; a: Partial<Adjust>; want: number[] }[] = [
      { what: 'exposure 1 doubles linear light', src: [128, 128, 128], a: { exposure: 1 }, want: [175, 175, 175] },
      { what: 'contrast -1 is linear 0.5', src: [10, 128, 250], a: { contrast: -1 }, want: [186, 186, 186] },
      { what: 'vibrance gives a grey a red cast', src: [128, 128, 128], a: { vibrance: 0.5 }, want: [128, 93, 93] },
      { what: 'saturation leaves a grey', src: [128, 128, 128], a: { saturation: 0.8 }, want: [128, 128, 128] },
      { what: 'negative vibrance leaves a grey', src: [90, 90, 90], a: { vibrance: -0.5 }, want: [90, 90, 90] },
      { what: 'black stays black', src: [0, 0, 0], a: { vibrance: 1 }, want: [0, 0, 0] },
      { what: 'sharpness alone round-trips a flat pixel', src: [37, 200, 3], a: { sharpness: 1 }, want: [37, 200, 3] },
      { what: 'warmth clamps', src: [255, 128, 0], a: { warmth: 1 }, want: [255, 128, 0] },
    ];
    for (const c of cases) {
      const src: Rgba = { width: 1, height: 1, data: new Uint8ClampedArray([...c.src, 77]) };
      expect(px(renderStack(adjust(c.a), src, null)), c.what).toEqual([...c.want, 77]);
    }
  });

  it('encodes through its table as the formula does, at every byte boundary', () => {
    // Linear values across [0, 1] and beyond, densely: the table's byte equals the direct formula's.
    const direct = (c: number) => {
      const v = c > 0 ? (c < 1 ? c : 1) : 0;
      const r = Math.round(Math.fround(Math.fround(Math.pow(v, Math.fround(1 / Math.fround(2.2)))) * 255));
      return Math.min(255, Math.max(0, r));
    };
    const src: Rgba = { width: 1, height: 1, data: new Uint8ClampedArray([0, 0, 0, 255]) };
    for (let i = -10; i <= 20010; i++) {
      const c = Math.fround(i / 20000);
      // exposure chosen so the linear value of byte 255 (1.0) becomes c
      const exposure = c > 0 ? Math.log2(c) : -200;
      src.data.set([255, 255, 255, 255]);
      const out = renderStack(adjust({ exposure }), src, null);
      const want = direct(Math.fround(1 * Math.fround(Math.pow(2, Math.fround(exposure)))));
      if (out.data[0] !== want) throw new Error(`byte for ${c}: ${out.data[0]} against ${want}`);
    }
  });

  it('sharpens over the clipped window and never touches alpha', () => {
    // A bright centre on a 3 × 3 grey: corners average 4, edges 6, the centre 9.
    const img = grey(100, 3, 3, 200);
    img.data.set([190, 190, 190, 200], 4 * 4);
    const out = renderStack(adjust({ sharpness: 1 }), img, null);
    expect(px(out, 0)).toEqual([78, 78, 78, 200]); // 100 + (100 − 122.5)
    expect(px(out, 1)).toEqual([85, 85, 85, 200]); // 100 + (100 − 115)
    expect(px(out, 4)).toEqual([255, 255, 255, 200]); // 190 + 80
    const narrow = grey(100, 2, 100);
    expect(renderStack(adjust({ sharpness: 1 }), narrow, null).data).toEqual(narrow.data);
  });
});

describe('crop and rotate', () => {
  it('sizes the canvas as the program does', () => {
    expect(canvasSize(100, 50, 45)).toEqual({ width: 107, height: 107 });
    expect(canvasSize(100, 50, 10)).toEqual({ width: 108, height: 67 });
    expect(canvasSize(100, 50, -10)).toEqual({ width: 108, height: 67 });
    expect(canvasSize(100, 50, 0.00005)).toEqual({ width: 100, height: 50 });
  });

  it('refuses what the program refuses, in its order', () => {
    const img = grey(9, 100, 50);
    const cases: [Partial<{ rect_x: number; rect_y: number; rect_w: number; rect_h: number; rotation_deg: number }>, string | null][] = [
      [{ rect_w: 0, rotation_deg: 90 }, 'empty_crop'],
      [{ rotation_deg: 45.5 }, 'rotation_out_of_range'],
      [{ rotation_deg: -60 }, 'rotation_out_of_range'],
      [{ rotation_deg: 10, rect_w: 108, rect_h: 67 }, null],
      [{ rotation_deg: 10, rect_x: 1, rect_w: 108, rect_h: 67 }, 'crop_out_of_bounds'],
      [{ rect_w: 101 }, 'crop_out_of_bounds'],
      [{ rect_x: 99, rect_y: 49, rect_w: 1, rect_h: 1 }, null],
    ];
    for (const [op, want] of cases) {
      const full = { rect_x: 0, rect_y: 0, rect_w: 100, rect_h: 50, rotation_deg: 0, ...op };
      let got: string | null = null;
      try {
        cropRotate(img, full);
      } catch (e) {
        got = (e as RenderFailure).reason;
      }
      expect(got, JSON.stringify(op)).toBe(want);
    }
  });

  it('leaves the corners transparent and the photo opaque up to its edge, last row and column included', () => {
    const out = cropRotate(grey(200, 100, 50), { rect_x: 0, rect_y: 0, rect_w: 108, rect_h: 67, rotation_deg: 10 });
    expect(px(out, 0)).toEqual([0, 0, 0, 0]);
    expect(px(out, 33 * 108 + 54)).toEqual([200, 200, 200, 255]);
    // The rotation about the centre of a 1-px-wide strip reaches its last column.
    const strip = grey(50, 4, 4);
    const turned = cropRotate(strip, { rect_x: 0, rect_y: 0, rect_w: 6, rect_h: 6, rotation_deg: 45 });
    expect(turned.data.some((v, i) => i % 4 === 3 && v === 255)).toBe(true);
  });

  it('a positive angle moves what was above the centre to the right', () => {
    const img = grey(0, 21, 21);
    for (let y = 0; y < 10; y++) for (let x = 0; x < 21; x++) img.data.set([255, 255, 255, 255], (y * 21 + x) * 4);
    const out = cropRotate(img, { rect_x: 0, rect_y: 0, rect_w: 29, rect_h: 29, rotation_deg: 45 });
    const right = px(out, 14 * 29 + 22);
    const left = px(out, 14 * 29 + 6);
    expect(right[0]).toBe(255);
    expect(left[0]).toBe(0);
  });
});

describe('masks', () => {
  it('samples at pixel centres and clamps at the edges', () => {
    const mask = { width: 2, height: 1, data: new Uint8Array([0, 255]) };
    const got = [0, 1, 2, 3].map((x) => Math.round(sampleMask(mask, (x + 0.5) / 4, 0.5) * 100) / 100);
    expect(got).toEqual([0, 0.25, 0.75, 1]);
  });

  it('needs the mask only for ops that do something, and only before a crop', () => {
    const masked = (exposure: number): EditStack => ({
      ops: [{ type: 'masked_adjust', mask: 'subject', invert: false, adjust: { ...neutralAdjust(), exposure } }],
    });
    const img = grey(128);
    expect(px(renderStack(masked(0), img, null))).toEqual([128, 128, 128, 255]);
    expect(() => renderStack(masked(0.5), img, null)).toThrow('mask_unavailable');
    const full = { width: 1, height: 1, data: new Uint8Array([255]) };
    expect(px(renderStack(masked(1), img, full))).toEqual([175, 175, 175, 255]);
    const afterCrop: EditStack = {
      ops: [{ type: 'crop_rotate', rect_x: 0, rect_y: 0, rect_w: 1, rect_h: 1, rotation_deg: 0 }, ...masked(0).ops],
    };
    expect(() => renderStack(afterCrop, img, full)).toThrow('mask_after_crop');
    const removal: EditStack = { ops: [{ type: 'background_removal', mask: 'subject' }] };
    const half = { width: 1, height: 1, data: new Uint8Array([50]) };
    expect(px(renderStack(removal, grey(9, 1, 1, 100), half))).toEqual([9, 9, 9, 50]);
    expect(px(renderStack(removal, grey(9, 1, 1, 20), half))).toEqual([9, 9, 9, 20]);
  });
});

describe('the editor state', () => {
  it('round-trips through a stack with mask ops before the crop', () => {
    const s = emptyState();
    s.adjust.exposure = 0.5;
    s.background.saturation = -1;
    s.removeBackground = true;
    s.crop = { rect_x: 1, rect_y: 2, rect_w: 3, rect_h: 4, rotation_deg: 5 };
    const stack = stackFromState(s);
    expect(stack.ops.map((o) => o.type)).toEqual(['masked_adjust', 'background_removal', 'adjust', 'crop_rotate']);
    expect(stateFromStack(stack)).toEqual(s);
    expect(stackFromState(emptyState())).toEqual({ ops: [] });
  });

  it('reads the source reply', () => {
    const bytes = new Uint8Array([2, 0, 0, 0, 1, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8]);
    const img = decodeSourceReply(bytes);
    expect([img.width, img.height, [...img.data]]).toEqual([2, 1, [1, 2, 3, 4, 5, 6, 7, 8]]);
    expect(() => decodeSourceReply(bytes.subarray(0, 12))).toThrow();
  });
});
