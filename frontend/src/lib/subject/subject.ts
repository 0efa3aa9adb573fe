// Select Subject as the viewer and the editor ask for it: the mask made sure
// of (the model runs when the photo has none), then its bytes.
import { invoke } from '$lib/ipc/bridge';
import { replyBytes, type Mask } from '$lib/editor/render';

/** The mask reply (LE u32 width, height, then width × height bytes), or null when it is not one. */
export function decodeMaskReply(reply: unknown): Mask | null {
  let bytes: Uint8Array;
  try {
    bytes = replyBytes(reply);
  } catch {
    return null;
  }
  if (bytes.byteLength < 8) return null;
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
