// The progress of import and adoption runs as their panels show it, built from
// the program's messages. Pure: the panel state is a reduction of the events.

export interface ImportStats {
  total_files: number;
  imported_photos: number;
  imported_videos: number;
  restored: number;
  skipped: number;
  failed: number;
  not_media: number;
  cancelled: boolean;
}

export type ImportEvent =
  | { type: 'scanning' }
  | { type: 'started'; total_files: number }
  | { type: 'file_started'; path: string }
  | { type: 'file_imported'; asset_id: string; path: string; asset_kind: string; warning?: string }
  | { type: 'file_restored'; asset_id: string; path: string }
  | { type: 'file_skipped'; path: string; existing_asset_id: string }
  | { type: 'file_failed'; path: string; error: string }
  | { type: 'file_not_media'; path: string }
  | { type: 'finished'; stats: ImportStats };

export type RunPhase = 'scanning' | 'running' | 'cancelling' | 'finished' | 'failed';

export interface RunState {
  id: string;
  kind: 'import' | 'adopt';
  phase: RunPhase;
  total: number;
  done: number;
  imported: number;
  skipped: number;
  notMedia: number;
  current: string | null;
  failures: { path: string; error: string }[];
  /** Files that went in with something to say (a source that had to be kept). */
  notes: { path: string; text: string }[];
  stats: ImportStats | null;
  error: string | null;
  startedAt: number;
}

export function newRun(id: string, kind: RunState['kind'], now: number): RunState {
  return {
    id,
    kind,
    phase: 'scanning',
    total: 0,
    done: 0,
    imported: 0,
    skipped: 0,
    notMedia: 0,
    current: null,
    failures: [],
    notes: [],
    stats: null,
    error: null,
    startedAt: now,
  };
}

/** The run after one message. */
export function reduce(run: RunState, e: ImportEvent): RunState {
  const next = { ...run };
  switch (e.type) {
    case 'scanning':
      break;
    case 'started':
      next.total = e.total_files;
      if (next.phase === 'scanning') next.phase = 'running';
      break;
    case 'file_started':
      next.current = e.path;
      break;
    case 'file_imported':
      if (e.warning) next.notes = [...run.notes, { path: e.path, text: e.warning }];
      next.done++;
      next.imported++;
      break;
    case 'file_restored':
      next.done++;
      next.imported++;
      break;
    case 'file_skipped':
      next.done++;
      next.skipped++;
      break;
    case 'file_not_media':
      next.done++;
      next.notMedia++;
      break;
    case 'file_failed':
      next.done++;
      next.failures = [...run.failures, { path: e.path, error: e.error }];
      break;
    case 'finished':
      next.phase = 'finished';
      next.stats = e.stats;
      next.current = null;
      break;
  }
  return next;
}

/** The last path component, for the current-file line. */
export function fileName(path: string): string {
  const cut = path.replace(/\/+$/, '');
  const at = cut.lastIndexOf('/');
  return at < 0 ? cut : cut.slice(at + 1);
}

/** The import picker's one filter: every extension the decoders take, both cases. */
export const PICKER_EXTENSIONS = (() => {
  const lower = [
    'jpg', 'jpeg', 'png', 'webp', 'avif', 'jxl', 'heic', 'heif', 'hif', 'tif', 'tiff', 'bmp', 'gif', 'ico', 'svg',
    'cr2', 'cr3', 'nef', 'arw', 'raf', 'dng', 'orf', 'rw2', 'raw', 'pef', 'srw', 'sr2', 'nrw', 'x3f', '3fr', 'iiq',
    'mov', 'mp4', 'mkv', 'webm', 'm4v', 'avi', 'mts', 'm2ts', '3gp', '3g2', 'mpg', 'mpeg', 'wmv',
  ];
  return [...lower, ...lower.map((x) => x.toUpperCase())];
})();

/** How often at most the open views reload while an import adds files. */
export const LIVE_REFRESH_MS = 3000;

/**
 * Reloads the open views while an import adds files, at most once per
 * `interval` ms: the first addition is shown at once, later ones in the next
 * round, so a long import fills the grid as it goes. `stop` drops a round
 * still waiting (the import's end reloads anyway).
 */
export function liveRefresh(
  reload: () => void,
  interval = LIVE_REFRESH_MS,
  now: () => number = Date.now,
): { added: () => void; stop: () => void } {
  let last = -Infinity;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const fire = () => {
    timer = null;
    last = now();
    reload();
  };
  return {
    added() {
      if (timer !== null) return;
      timer = setTimeout(fire, Math.max(0, last + interval - now()));
    },
    stop() {
      if (timer !== null) clearTimeout(timer);
      timer = null;
    },
  };
}

/** How long a finished run's report stays when it has nothing to keep. */
export const PANEL_CLOSE_MS = 6000;

/** Whether a run's report stays until dismissed: the run failed, or files did, or some went in with a note. */
export function staysOpen(run: RunState): boolean {
  return run.phase === 'failed' || run.failures.length > 0 || run.notes.length > 0;
}

/** Finished, with nothing left to read. */
function settled(run: RunState): boolean {
  return run.phase === 'finished' && !staysOpen(run);
}

/**
 * The runs the one panel shows once `run` starts, newest first: reports that
 * close by themselves make way at once; those that stay until dismissed stay.
 */
export function withNewRun(runs: readonly RunState[], run: RunState): RunState[] {
  return [run, ...runs.filter((r) => !settled(r))];
}

/**
 * Closes finished runs' reports by themselves `delay` ms after they finished,
 * unless they stay until dismissed. While the panel is held (the pointer is
 * on it), nothing closes; when it is let go, the time starts again.
 */
export function panelCloser(
  close: (id: string) => void,
  delay = PANEL_CLOSE_MS,
): { finished: (run: RunState) => void; hold: (held: boolean) => void; forget: (id: string) => void } {
  const timers = new Map<string, ReturnType<typeof setTimeout> | null>();
  let held = false;
  const start = (id: string) => {
    const old = timers.get(id);
    if (old) clearTimeout(old);
    timers.set(
      id,
      held
        ? null
        : setTimeout(() => {
            timers.delete(id);
            close(id);
          }, delay),
    );
  };
  return {
    finished(run) {
      if (settled(run)) start(run.id);
    },
    hold(on) {
      held = on;
      for (const id of [...timers.keys()]) {
        if (on) {
          const t = timers.get(id);
          if (t) clearTimeout(t);
          timers.set(id, null);
        } else start(id);
      }
    },
    forget(id) {
      const t = timers.get(id);
      if (t) clearTimeout(t);
      timers.delete(id);
    },
  };
}
