// The model setup of the analysis features as their settings rows show it:
// which files are there (and their sizes), the download with its progress and
// cancel, the failure, and the files this build cannot download, which the
// user places by hand. Each feature reads its status and downloads through its
// own two commands; the state lives here, so a download goes on while the user
// looks elsewhere, and one model download runs at a time (they share one cancel).
import { Channel, errorText, invoke } from '../ipc/bridge';
import { failureOf, finished, foldEvent, startDownload, type DownloadEvent, type DownloadRun } from '../download/download';
import type { Locale } from '../i18n/locale';
import type { OcrPackId } from '../ocr/types';

/** One expected file of a feature, as the status commands list them. */
export interface ModelFileRow {
  filename: string;
  path: string;
  present: boolean;
  /** The download's size from the file's record. */
  size_bytes?: number;
  /** False: this build knows no digest of the file, so it is placed by hand. */
  downloadable?: boolean;
  /** Present, but the runtime could not load it (its text), until the file changes. */
  load_error?: string | null;
}

export interface ModelSetupStatus {
  files: ModelFileRow[];
  /** Every file is there (the reply's own flag when it lists none); text: recognition can run. */
  ready: boolean;
  /** The models folder, where files placed by hand go. */
  folder: string | null;
  /** Text recognition: the language packs that are there, in the reply's order. */
  packs?: OcrPackId[];
  /** Whether a download would bring something this row still needs (else every missing downloadable file). */
  wanted?: boolean;
  /** This build cannot run the feature at all: nothing to install. */
  unavailable?: boolean;
}

/** How a feature's row reads its status and starts its download. */
export interface ModelSetupSource {
  load(): Promise<ModelSetupStatus>;
  download(onEvent: Channel<DownloadEvent>): Promise<unknown>;
}

export const MODEL_FEATURES = ['faces', 'text', 'subject', 'tags'] as const;
export type ModelFeature = (typeof MODEL_FEATURES)[number];

function folderOf(path: string): string {
  const at = path.lastIndexOf('/');
  return at > 0 ? path.slice(0, at) : path;
}

/**
 * A status reply read into rows: its `models` list, whether every file is
 * there (the reply's `readyKey` flag when it lists no files; a feature may
 * need more than its files to run, which its own view says) and its models folder.
 */
export function statusFromReply(reply: unknown, readyKey: string): ModelSetupStatus {
  const r = (reply && typeof reply === 'object' ? reply : {}) as Record<string, unknown>;
  const files = Array.isArray(r.models) ? (r.models as ModelFileRow[]) : [];
  const flag = r[readyKey];
  const ready = files.length > 0 ? files.every((f) => f.present) : flag === true;
  const folder = typeof r.models_dir === 'string' ? r.models_dir : files.length > 0 ? folderOf(files[0].path) : null;
  return { files, ready, folder };
}

/**
 * The text row: ready when recognition can run (the detector, the runtime and
 * one pack are enough), with the packs that are there; a download is wanted
 * while recognition cannot run or the packs of the interface's language are missing.
 */
export function textStatusFromReply(reply: unknown, locale: Locale): ModelSetupStatus {
  const r = (reply && typeof reply === 'object' ? reply : {}) as Record<string, unknown>;
  const packs = Array.isArray(r.packs) ? (r.packs as { id: OcrPackId; installed: boolean }[]) : [];
  const installed = packs.filter((p) => p.installed).map((p) => p.id);
  const ready = r.will_recognize === true;
  return {
    ...statusFromReply(reply, 'will_recognize'),
    ready,
    packs: installed,
    wanted: !ready || textPacksFor(locale).some((p) => !installed.includes(p)),
  };
}

/** The tags row: a build without the label vectors cannot tag, whatever is installed. */
export function tagStatusFromReply(reply: unknown): ModelSetupStatus {
  const r = (reply && typeof reply === 'object' ? reply : {}) as Record<string, unknown>;
  const status = statusFromReply(reply, 'will_tag');
  return r.labels_available === false ? { ...status, ready: false, unavailable: true, wanted: false } : status;
}

/** The files a row counts as installed, for its size. */
export function presentFiles(status: ModelSetupStatus): ModelFileRow[] {
  return status.files.filter((f) => f.present);
}

/** The text packs a download asks for: Latin, and the script of the interface's language. */
export function textPacksFor(locale: Locale): ('latin' | 'cjk' | 'cyrillic')[] {
  if (locale === 'ja' || locale === 'zh') return ['latin', 'cjk'];
  if (locale === 'ru') return ['latin', 'cyrillic'];
  return ['latin'];
}

export function featureSource(feature: ModelFeature, locale: () => Locale): ModelSetupSource {
  switch (feature) {
    case 'faces':
      return {
        load: async () => statusFromReply(await invoke('people_pipeline_info'), 'will_detect_faces'),
        download: (onEvent) => invoke('people_models_download', { onEvent }),
      };
    case 'text':
      return {
        load: async () => textStatusFromReply(await invoke('ocr_status'), locale()),
        // Its failure is its reply, not a rejection: anything but null failed.
        download: async (onEvent) => {
          const failure = await invoke('ocr_models_download', { packs: textPacksFor(locale()), onEvent });
          if (failure !== null) throw failure;
        },
      };
    case 'subject':
      return {
        load: async () => statusFromReply(await invoke('subject_models_status'), 'will_segment'),
        download: (onEvent) => invoke('subject_models_download', { onEvent }),
      };
    case 'tags':
      return {
        load: async () => tagStatusFromReply(await invoke('tags_status', {})),
        download: (onEvent) => invoke('tags_models_download', { onEvent }),
      };
  }
}

/** What a missing file needs: a download, or the user's hands. */
export function missingFiles(status: ModelSetupStatus): { download: ModelFileRow[]; byHand: ModelFileRow[] } {
  if (status.unavailable) return { download: [], byHand: [] };
  const missing = status.files.filter((f) => !f.present);
  return {
    download: missing.filter((f) => f.downloadable !== false),
    byHand: missing.filter((f) => f.downloadable === false),
  };
}

export function totalBytes(files: readonly ModelFileRow[]): number {
  return files.reduce((sum, f) => sum + (f.size_bytes ?? 0), 0);
}

export interface SetupState {
  status: ModelSetupStatus | null;
  /** The status command's error text. */
  error: string | null;
  run: DownloadRun;
}

export const modelSetups: Record<ModelFeature, SetupState> = $state({
  faces: { status: null, error: null, run: { kind: 'idle' } },
  text: { status: null, error: null, run: { kind: 'idle' } },
  subject: { status: null, error: null, run: { kind: 'idle' } },
  tags: { status: null, error: null, run: { kind: 'idle' } },
});

/** The feature whose download runs, if any. */
export function runningDownload(): ModelFeature | null {
  return MODEL_FEATURES.find((f) => modelSetups[f].run.kind === 'running') ?? null;
}

export async function refreshSetup(feature: ModelFeature, source: ModelSetupSource): Promise<void> {
  const s = modelSetups[feature];
  try {
    s.status = await source.load();
    s.error = null;
  } catch (err) {
    s.status = null;
    s.error = errorText(err);
  }
}

export async function downloadSetup(feature: ModelFeature, source: ModelSetupSource): Promise<void> {
  if (runningDownload() !== null) return;
  const s = modelSetups[feature];
  const files = s.status?.files ?? [];
  const sizes: Record<string, number> = Object.fromEntries(files.map((f) => [f.filename, f.size_bytes ?? 0]));
  s.run = startDownload(totalBytes(files));
  const channel = new Channel<DownloadEvent>((ev) => (s.run = foldEvent(s.run, ev, sizes)));
  try {
    await source.download(channel);
    s.run = finished(s.run);
  } catch (err) {
    s.run = { kind: 'failed', ...failureOf(err) };
  } finally {
    channel.close();
    await refreshSetup(feature, source);
  }
}

export async function cancelSetupDownload(feature: ModelFeature): Promise<void> {
  const s = modelSetups[feature];
  if (s.run.kind !== 'running' || s.run.cancelling) return;
  s.run = { ...s.run, cancelling: true };
  try {
    await invoke('job_cancel', { kind: 'model_download' });
  } catch (err) {
    console.warn('[models] the download could not be cancelled', err);
  }
}
