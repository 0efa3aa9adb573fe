// The tagging pass as the page drives it: "Scan now" in Settings and the
// follow-up after an import; one at a time, its progress shown where asked.
import { Channel, errorText, invoke } from '$lib/ipc/bridge';
import type { ScanProgressEvent } from '$lib/ipc/commands';
import { liveRefresh } from '$lib/import/runs';

export const tagScan = $state({
  running: false,
  done: 0,
  total: 0,
  failure: null as string | null,
  finished: 0,
  /** Bumped while the pass goes on, at most once a second: the counts shown are read again. */
  progressed: 0,
});

/** How often at most the settings read the counts again while the pass runs. */
export const COUNTS_REFRESH_MS = 1000;

/** Runs the pass over what was imported since `since` (all pending when null). */
export async function runTagScan(since: number | null = null): Promise<number | null> {
  if (tagScan.running) return null;
  tagScan.running = true;
  tagScan.failure = null;
  tagScan.done = 0;
  tagScan.total = 0;
  const counts = liveRefresh(() => (tagScan.progressed += 1), COUNTS_REFRESH_MS);
  const onEvent = new Channel<ScanProgressEvent>((e) => {
    if (e.type === 'started') tagScan.total = e.total;
    else if (e.type === 'progress') {
      tagScan.done = e.done;
      tagScan.total = e.total;
      counts.added();
    } else if (e.type === 'failed') tagScan.failure = e.message;
  });
  try {
    const n = await invoke('tags_scan_run', { onEvent, importedSinceUnixMs: since });
    tagScan.finished += 1;
    return n;
  } catch (err) {
    tagScan.failure = errorText(err);
    return null;
  } finally {
    counts.stop();
    onEvent.close();
    tagScan.running = false;
  }
}

// The start of the last import: its videos are tagged once the page has drawn
// their thumbnails.
let lastImportStart: number | null = null;

/** After an import of photos or videos: tag them, when this build and the models can. */
export async function tagAfterImport(since: number): Promise<void> {
  lastImportStart = since;
  try {
    const status = await invoke('tags_status', {});
    if (status.will_tag) await runTagScan(since);
  } catch {
    // No library or no tagging: the next scan takes the photos up.
  }
}

/** The page drew video thumbnails: the imported videos can be tagged now. */
export function tagAfterVideoThumbs(): void {
  if (lastImportStart !== null) void tagAfterImport(lastImportStart);
}

export function cancelTagScan(): void {
  invoke('job_cancel', { kind: 'tag_scan' }).catch(() => {});
}
