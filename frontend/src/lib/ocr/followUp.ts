// After an import: recognise the text of the photos it brought, when the
// models are there (the pass takes only what was imported since it started).
import { invoke } from '$lib/ipc/bridge';
import { runTextScan } from './scan.svelte';
import type { OcrStatus } from './types';

export async function followUpTextScan(importStartedMs: number, importedPhotos: number): Promise<void> {
  if (importedPhotos <= 0) return;
  try {
    const status: OcrStatus = await invoke('ocr_status');
    if (!status.will_recognize) return;
  } catch {
    // No library or no status: the next scan takes the photos up.
    return;
  }
  await runTextScan(importStartedMs);
}
