// After an import: recognise the text of the photos it brought, when the
// models are there (the pass takes only what was imported since it started).
import { Channel, invoke } from '$lib/ipc/bridge';
import type { OcrStatus } from './types';

export async function followUpTextScan(importStartedMs: number, importedPhotos: number): Promise<void> {
  if (importedPhotos <= 0) return;
  try {
    const status: OcrStatus = await invoke('ocr_status');
    if (!status.will_recognize) return;
    const onEvent = new Channel<unknown>(() => {});
    try {
      await invoke('ocr_scan_run', { onEvent, importedSinceUnixMs: importStartedMs });
    } finally {
      onEvent.close();
    }
  } catch {
    // A follow-up that cannot run now is taken up by the next scan.
  }
}
