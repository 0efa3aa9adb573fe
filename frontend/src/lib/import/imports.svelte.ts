// Running imports and adoptions, all in one panel: each run has its own id,
// which its cancel button names, so cancelling one run leaves the others going.
// A finished run's report closes by itself unless it has something to keep.
import { app, applyStatus, refreshStatus, requestVideoThumbCapture, toast } from '$lib/app.svelte';
import { Channel, errorText, invoke, shell } from '$lib/ipc/bridge';
import { parseStatus } from '$lib/library/status';
import { t } from '$lib/i18n/index.svelte';
import { PICKER_EXTENSIONS, liveRefresh, newRun, panelCloser, reduce, withNewRun, type ImportEvent, type RunState } from './runs';
import { followUpScans } from './followUps';

export const imports = $state({ runs: [] as RunState[], dragging: false });

const closer = panelCloser((id) => dismissRun(id));

let seq = 0;
function runId(): string {
  seq += 1;
  return `run-${Date.now().toString(36)}-${seq}`;
}

function update(id: string, change: (r: RunState) => RunState): void {
  imports.runs = imports.runs.map((r) => (r.id === id ? change(r) : r));
}

function offsetMinutes(): number {
  return -new Date().getTimezoneOffset();
}

async function follow<T>(kind: RunState['kind'], call: (id: string, channel: Channel<ImportEvent>) => Promise<T>): Promise<T | null> {
  const id = runId();
  imports.runs = withNewRun(imports.runs, newRun(id, kind, Date.now()));
  // The open grid fills while the files arrive, not only at the end.
  const live = liveRefresh(() => {
    app.libraryGeneration += 1;
    void refreshStatus();
  });
  const settle = () => {
    const run = imports.runs.find((r) => r.id === id);
    if (run) closer.finished(run);
  };
  const channel = new Channel<ImportEvent>((e) => {
    update(id, (r) => reduce(r, e));
    if (e.type === 'file_imported' || e.type === 'file_restored') live.added();
    if (e.type === 'finished') settle();
  });
  try {
    return await call(id, channel);
  } catch (err) {
    update(id, (r) => ({ ...r, phase: 'failed', error: errorText(err), current: null }));
    return null;
  } finally {
    live.stop();
    channel.close();
    settle();
  }
}

/** Imports files and folders into the open library. */
export async function importPaths(paths: string[]): Promise<void> {
  if (paths.length === 0) return;
  const startedAt = Date.now();
  const stats = await follow('import', (id, onEvent) =>
    invoke('import_paths', { paths, importerOffsetMinutes: offsetMinutes(), onEvent, runId: id }),
  );
  if (stats) {
    app.libraryGeneration += 1;
    void refreshStatus();
    requestVideoThumbCapture();
    void followUpScans(startedAt, stats.imported_photos, stats.imported_videos);
  }
}

/** Makes `path` the library and catalogs what it holds. */
export async function adoptFolder(path: string, mode: 'index_in_place' | 'reorganize'): Promise<string | null> {
  let failure: string | null = null;
  const status = await follow('adopt', async (id, onEvent) => {
    try {
      return await invoke('library_adopt', { path, mode, importerOffsetMinutes: offsetMinutes(), onEvent, runId: id });
    } catch (err) {
      failure = errorText(err);
      throw err;
    }
  });
  const parsed = status ? parseStatus(status) : null;
  if (parsed) applyStatus(parsed);
  return failure;
}

export function cancelRun(id: string): void {
  update(id, (r) => (r.phase === 'finished' || r.phase === 'failed' ? r : { ...r, phase: 'cancelling' }));
  invoke('job_cancel', { kind: 'import', runId: id }).catch((err) => toast(errorText(err)));
}

export function dismissRun(id: string): void {
  closer.forget(id);
  imports.runs = imports.runs.filter((r) => r.id !== id);
}

/** The pointer on the panel keeps finished reports open. */
export function holdPanel(held: boolean): void {
  closer.hold(held);
}

/** The shell's file dialog: several files, no folders, the media filter. */
export async function pickAndImport(): Promise<void> {
  const bridge = shell();
  if (!bridge?.dialog) return;
  let chosen: unknown;
  try {
    chosen = await bridge.dialog.open({
      title: t('import.pickTitle'),
      multiple: true,
      directory: false,
      filters: [{ name: t('import.filterName'), extensions: PICKER_EXTENSIONS }],
    });
  } catch (err) {
    toast(errorText(err));
    return;
  }
  const paths = Array.isArray(chosen) ? chosen.filter((p): p is string => typeof p === 'string') : typeof chosen === 'string' ? [chosen] : [];
  await importPaths(paths);
}

/** Files dragged over the main window show the drop zone; a drop imports them. */
export function listenForDrops(): () => void {
  const bridge = shell();
  if (!bridge) return () => {};
  const ready = () => app.library.kind === 'status' && app.library.status.kind === 'ready';
  const offs = [
    bridge.listen('vornelic://drag-enter', () => (imports.dragging = ready())),
    bridge.listen('vornelic://drag-over', () => (imports.dragging = ready())),
    bridge.listen('vornelic://drag-leave', () => (imports.dragging = false)),
    bridge.listen('vornelic://drag-drop', (payload) => {
      imports.dragging = false;
      const paths = (payload as { paths?: unknown })?.paths;
      if (ready() && Array.isArray(paths)) void importPaths(paths.filter((p): p is string => typeof p === 'string'));
    }),
  ];
  return () => offs.forEach((off) => off());
}
