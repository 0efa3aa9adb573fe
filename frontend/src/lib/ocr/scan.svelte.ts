// The text recognition pass as the page drives it: "Scan now" in Settings and
// the follow-up after an import; one at a time, its progress shown in the
// settings row whichever of the two started it.
import { Channel, errorText, invoke } from '$lib/ipc/bridge';
import type { ScanProgressEvent } from '$lib/ipc/commands';
import { liveRefresh } from '$lib/import/runs';

export const textScan = $state({
  running: false,
  done: 0,
  total: 0,
  failure: null as string | null,
  /** The device that runs the analysis instead, when the last scan met its lease. */
  heldBy: null as string | null,
  finished: 0,
  /** Bumped while the pass goes on, at most once a second: the counts shown are read again. */
  progressed: 0,
});

/** How often at most the settings read the counts again while the pass runs. */
export const COUNTS_REFRESH_MS = 1000;

/** Runs the pass over what was imported since `since` (all pending when null); the photos it finished. */
export async function runTextScan(since: number | null = null): Promise<number | null> {
  if (textScan.running) return null;
  textScan.running = true;
  textScan.failure = null;
  textScan.heldBy = null;
  textScan.done = 0;
  textScan.total = 0;
  const counts = liveRefresh(() => (textScan.progressed += 1), COUNTS_REFRESH_MS);
  const onEvent = new Channel<ScanProgressEvent>((e) => {
    if (e.type === 'started') {
      textScan.total = e.total;
      textScan.done = 0;
    } else if (e.type === 'progress') {
      textScan.done = e.done;
      textScan.total = e.total;
      counts.added();
    } else if (e.type === 'failed') textScan.failure = e.message;
  });
  try {
    const n = await invoke('ocr_scan_run', { onEvent, importedSinceUnixMs: since });
    textScan.finished += 1;
    if (typeof n === 'number') return n;
    textScan.heldBy = n.device;
    return null;
  } catch (err) {
    textScan.failure = errorText(err);
    return null;
  } finally {
    counts.stop();
    onEvent.close();
    textScan.running = false;
  }
}

export function cancelTextScan(): void {
  invoke('job_cancel', { kind: 'ocr_scan' }).catch(() => {});
}
