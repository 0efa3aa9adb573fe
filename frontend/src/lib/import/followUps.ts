// What runs once photos or videos came into the library, by an import or as a
// copy saved from the editor: their tagging and text recognition.
import { followUpTextScan } from '$lib/ocr/followUp';
import { tagAfterImport } from '$lib/tags/scan.svelte';

/** The scans for what arrived since `startedAt`; each runs only when its models are there. */
export function followUpScans(startedAt: number, photos: number, videos: number): Promise<void> {
  const scans: Promise<void>[] = [];
  if (photos + videos > 0) scans.push(tagAfterImport(startedAt));
  scans.push(followUpTextScan(startedAt, photos));
  return Promise.all(scans).then(() => undefined);
}

/** A copy saved from the editor is one new photo, scanned as an imported one is. */
export function followUpSavedCopy(startedAt: number): Promise<void> {
  return followUpScans(startedAt, 1, 0);
}
