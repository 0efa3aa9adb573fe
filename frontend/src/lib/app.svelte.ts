// The main window's shared state: library status, current view, notices.
import { ActivityReporter } from './background/activity';
import { ConsentModel, UNLOADED, type Consent } from './background/crash';
import { grabFrame } from './background/frame';
import { IdleMaintenance } from './background/idle';
import { runUpdateCheck, type UpdateState } from './background/update';
import { VideoThumbCapture, type CaptureProgress } from './background/videoThumbs';
import type { ThumbRow } from './browse/types';
import { reportStep } from './boot';
import { codedError, errorText, fileSrc, invoke } from './ipc/bridge';
import { t } from './i18n/index.svelte';
import { parseStatus, type LibraryStatus } from './library/status';
import { SYNC_POLL_MS, SyncStatusPoller, type SyncStatus } from './library/sync';
import { SYNC_REPORT_MS, nextPass, type SyncPass } from './library/syncDisplay';
import { FolderWatchLoop, WATCH_RETRY_MS, type SyncScanEvent } from './library/watch';
import { KEY } from './prefs/keys';
import { readRaw, writeRaw } from './prefs/storage';
import { readMainView, readSidebarCollapsed, writeMainView, writeSidebarCollapsed, type MainView } from './prefs/views';
import { loadLibraryTheme } from './theme.svelte';
import { reloadAlbums } from './albums/albums.svelte';
import { tagAfterImport, tagAfterVideoThumbs } from './tags/scan.svelte';
import { recogniseImportedSince } from './ocr/followUp';

export type StatusState =
  | { kind: 'loading' }
  | { kind: 'status'; status: LibraryStatus }
  | { kind: 'error'; message: string };

export interface Toast {
  id: number;
  text: string;
  tone: 'error' | 'info';
}

export const app = $state({
  library: { kind: 'loading' } as StatusState,
  view: readMainView() as MainView,
  update: { kind: 'idle' } as UpdateState,
  dismissedUpdate: readRaw(KEY.updateDismissedVersion),
  consent: { ...UNLOADED } as Consent,
  toasts: [] as Toast[],
  shortcutsOpen: false,
  sidebarCollapsed: readSidebarCollapsed(),
  busyAction: false,
  /** Raised when the library's content changed under the views (an import finished, other devices' changes came in). */
  libraryGeneration: 0,
  /** The video-thumbnail capture's run on screen, null when there is none. */
  videoCapture: null as CaptureProgress | null,
  /** Thumbnail rows the capture made since the grids were loaded, by asset id. */
  capturedThumbs: {} as Record<string, ThumbRow[]>,
  /** The folder pass under way, or the last one's outcome for a short while. */
  syncPass: null as SyncPass | null,
  /** The last sync status read, for the offline banner. */
  syncStatus: null as SyncStatus | null,
});

let toastSeq = 0;
export function toast(text: string, tone: Toast['tone'] = 'error'): void {
  const id = ++toastSeq;
  app.toasts = [...app.toasts, { id, text, tone }];
  setTimeout(() => dismissToast(id), tone === 'error' ? 7000 : 4000);
}
export function dismissToast(id: number): void {
  app.toasts = app.toasts.filter((t) => t.id !== id);
}

// Where Escape in the search view goes back to.
let beforeSearch: MainView = { view: 'library', albumId: null, mediaType: null };

export function navigate(view: MainView): void {
  if (view.view === 'search' && app.view.view !== 'search') beforeSearch = app.view;
  app.view = view;
  writeMainView(view);
}

export function closeSearch(): void {
  navigate(beforeSearch);
}

export function toggleSidebar(): void {
  app.sidebarCollapsed = !app.sidebarCollapsed;
  writeSidebarCollapsed(app.sidebarCollapsed);
}

export const activity = new ActivityReporter(invoke);

export const consent = new ConsentModel(
  invoke,
  () => app.consent,
  (c) => {
    app.consent = c;
  },
);

export const videoThumbs = new VideoThumbCapture(invoke, {
  grab: grabFrame,
  urlOf: (path) => fileSrc(path, 'asset'),
  waitUntilResumed: (cancelled) => activity.waitUntilResumed(cancelled),
  onProgress: (p) => {
    app.videoCapture = p;
    // The run ended with new thumbnails: their videos can be tagged.
    if (p && p.current === null && p.done > 0) tagAfterVideoThumbs();
  },
  onThumbs: (id, rows) => {
    app.capturedThumbs = { ...app.capturedThumbs, [id]: rows };
  },
});

/** Captures frames for the videos that have no thumbnail yet. */
export function requestVideoThumbCapture(): void {
  if (typeof document !== 'undefined') videoThumbs.request();
}

export function checkForUpdate(): Promise<void> {
  return runUpdateCheck(invoke, app.update, (s) => {
    app.update = s;
  });
}

export function dismissUpdate(version: string): void {
  writeRaw(KEY.updateDismissedVersion, version);
  app.dismissedUpdate = version;
}

// --- library status -------------------------------------------------------

let firstReadyHandled = false;
let idle: IdleMaintenance | null = null;
let syncPoller: SyncStatusPoller | null = null;
let watchLoop: FolderWatchLoop | null = null;

/** Other devices' changes arrived: reload the views, the status and the theme. */
function onRemoteChanges(): void {
  app.libraryGeneration += 1;
  void refreshStatus();
  void loadLibraryTheme();
  void loadAlbums();
}

let syncReportTimer: ReturnType<typeof setTimeout> | null = null;

/** A folder pass's event reaches the sync display. */
function onSyncEvent(e: SyncScanEvent): void {
  if (syncReportTimer) clearTimeout(syncReportTimer);
  syncReportTimer = null;
  app.syncPass = nextPass(app.syncPass, e);
  if (app.syncPass?.kind === 'finished') {
    syncReportTimer = setTimeout(() => {
      app.syncPass = null;
      syncReportTimer = null;
    }, SYNC_REPORT_MS);
  }
}

/** Stops the folder pass under way; what it has done stays done. */
export function cancelSync(): void {
  invoke('job_cancel', { kind: 'sync' }).catch((err) => toast(errorText(err)));
}

/** Work that starts the first time the library is ready in this page. */
async function onFirstReady(): Promise<void> {
  // Album list and theme are the library data.
  let ok = true;
  await Promise.all([loadLibraryTheme(), loadAlbums().catch(() => (ok = false))]);
  await reportStep('load_library_data', ok);
  idle = new IdleMaintenance(invoke, {
    busy: () => activity.busyIgnoringHidden,
    taskRunning: () => false,
  });
  if (typeof window !== 'undefined') idle.start(window);
  syncPoller = new SyncStatusPoller(invoke, onRemoteChanges, SYNC_POLL_MS, (status) => {
    app.syncStatus = status;
  });
  if (typeof document !== 'undefined') syncPoller.start(document);
  requestVideoThumbCapture();
  // Files changed outside the program: the pass that found them reloads the
  // views, and files it indexed are tagged and recognised as an import's are.
  watchLoop = new FolderWatchLoop(invoke, onRemoteChanges, onSyncEvent, WATCH_RETRY_MS, (since) => {
    void tagAfterImport(since);
    void recogniseImportedSince(since);
  });
  void watchLoop.start();
}

function loadAlbums(): Promise<void> {
  return reloadAlbums();
}

export function applyStatus(s: LibraryStatus): void {
  setStatus(s);
}

function setStatus(s: LibraryStatus): void {
  app.library = { kind: 'status', status: s };
  if (s.kind === 'ready' && !firstReadyHandled) {
    firstReadyHandled = true;
    void onFirstReady();
  } else if (s.kind === 'ready') {
    void watchLoop?.start();
  } else {
    // The folder watch runs only while the library is ready.
    watchLoop?.stop();
    app.syncPass = null;
  }
}

export async function refreshStatus(): Promise<void> {
  try {
    const s = parseStatus(await invoke('library_status'));
    if (!s) throw t('library.statusUnreadable');
    setStatus(s);
  } catch (err) {
    // A failed refresh keeps what was shown before; a first failure is the screen.
    if (app.library.kind === 'loading' || app.library.kind === 'error') {
      app.library = { kind: 'error', message: errorText(err) };
    } else toast(errorText(err));
  }
}

export type LibraryActionError = { notALibrary: true; path: string } | { notALibrary: false; message: string };

/** Creates (or opens) a library; `path` null means the default location. */
export async function createLibrary(path: string | null): Promise<LibraryActionError | null> {
  return libraryAction(() => invoke('library_create', path === null ? {} : { path }), path ?? '');
}

export async function openLibraryAt(path: string): Promise<LibraryActionError | null> {
  return libraryAction(() => invoke('library_open_at', { path }), path);
}

async function libraryAction(request: () => Promise<LibraryStatus>, path: string): Promise<LibraryActionError | null> {
  app.busyAction = true;
  try {
    const s = parseStatus(await request());
    if (!s) return { notALibrary: false, message: t('library.replyUnreadable') };
    setStatus(s);
    return null;
  } catch (err) {
    const coded = codedError(err);
    if (coded?.code === 'not_a_library') return { notALibrary: true, path };
    return { notALibrary: false, message: errorText(err) };
  } finally {
    app.busyAction = false;
  }
}

export function disposeBackground(): void {
  idle?.dispose();
  syncPoller?.dispose();
  watchLoop?.stop();
  videoThumbs.dispose();
  activity.dispose();
}
