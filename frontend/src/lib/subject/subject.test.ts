import { describe, expect, it } from 'vitest';
import { decodeMaskReply } from './subject';

function payload(width: number, height: number, extra = 0): Uint8Array {
  const bytes = new Uint8Array(8 + width * height + extra);
  const view = new DataView(bytes.buffer);
  view.setUint32(0, width, true);
  view.setUint32(4, height, true);
  for (let i = 8; i < bytes.length; i++) bytes[i] = i & 255;
  return bytes;
}

describe('decodeMaskReply', () => {
  it('reads the size and the bytes after the header', () => {
    const mask = decodeMaskReply(payload(3, 2));
    expect(mask).not.toBeNull();
    expect([mask!.width, mask!.height]).toEqual([3, 2]);
    expect([...mask!.data]).toEqual([8, 9, 10, 11, 12, 13]);
  });
  it('reads the indexed bytes a web view message reply makes of them', () => {
    const mask = decodeMaskReply({ ...payload(2, 1) });
    expect(mask && [mask.width, mask.height, ...mask.data]).toEqual([2, 1, 8, 9]);
  });
  it.each([
    ['too short', new Uint8Array(7)],
    ['a byte too many', payload(3, 2, 1)],
    ['a byte short', payload(3, 2).subarray(0, 13)],
    ['an empty mask', payload(0, 5)],
    ['text', 'mask'],
    ['JSON', { width: 1, height: 1 }],
  ])('refuses %s', (_, reply) => {
    expect(decodeMaskReply(reply)).toBeNull();
  });
});
