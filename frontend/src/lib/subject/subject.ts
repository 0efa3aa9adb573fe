// Select Subject as the viewer and the editor ask for it: the mask made sure
// of (the model runs when the photo has none), then its bytes.
import { invoke } from '$lib/ipc/bridge';
import type { Mask } from '$lib/editor/render';

function asBytes(reply: unknown): Uint8Array | null {
  // The bytes may come from another script realm, where instanceof fails.
  if (ArrayBuffer.isView(reply) && !(reply instanceof DataView))
    return new Uint8Array(reply.buffer, reply.byteOffset, reply.byteLength);
  // Through the web view's message reply a typed array arrives as a plain
  // object of its indexed bytes.
  if (reply && typeof reply === 'object') {
    const values = Object.values(reply);
    if (values.every((v) => typeof v === 'number' && v >= 0 && v <= 255 && Number.isInteger(v)))
      return Uint8Array.from(values as number[]);
  }
  return null;
}

/** The mask reply (LE u32 width, height, then width × height bytes), or null when it is not one. */
export function decodeMaskReply(reply: unknown): Mask | null {
  const bytes = asBytes(reply);
  if (!bytes || bytes.byteLength < 8) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const width = view.getUint32(0, true);
  const height = view.getUint32(4, true);
  if (width < 1 || height < 1 || bytes.byteLength !== 8 + width * height) return null;
  return { width, height, data: bytes.subarray(8) };
}

/** The asset's subject mask; null when the reply cannot be read. Rejects with the program's text. */
export async function loadSubjectMask(id: string): Promise<Mask | null> {
  await invoke('subject_detect', { id });
  return decodeMaskReply(await invoke('subject_mask', { id }));
}
