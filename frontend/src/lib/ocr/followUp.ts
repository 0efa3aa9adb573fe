// After an import or a folder pass that indexed new files: recognise the text
// of the photos imported since it began, when the models are there (the pass
// takes only what is still pending).
import { invoke } from '$lib/ipc/bridge';
import { runTextScan } from './scan.svelte';
import type { OcrStatus } from './types';

export async function recogniseImportedSince(sinceMs: number): Promise<void> {
  try {
    const status: OcrStatus = await invoke('ocr_status');
    if (!status.will_recognize) return;
  } catch {
    // No library or no status: the next scan takes the photos up.
    return;
  }
  await runTextScan(sinceMs);
}

/** An import's follow-up: only when it brought photos. */
export async function followUpTextScan(importStartedMs: number, importedPhotos: number): Promise<void> {
  if (importedPhotos > 0) await recogniseImportedSince(importStartedMs);
}
