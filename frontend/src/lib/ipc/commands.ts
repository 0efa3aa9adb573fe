// Every program command the page calls: its name, the arguments it takes and the
// reply it sends. `invoke` accepts only these names, checks the arguments
// against them and types the reply, so a component needs neither a string of
// its own nor a cast. Replies keep the program's snake_case keys.
import type { AlbumMeta, AlbumSummary } from '../albums/types';
import type { BackgroundStatus } from '../background/activity';
import type { AssetPage, AssetView, BucketList, Granularity, MemoriesReply, ThumbMap, ThumbRow } from '../browse/types';
import type { BootStep } from '../boot';
import type { EditStack } from '../editor/stack';
import type { LibraryStatus } from '../library/status';
import type { SyncStatus } from '../library/sync';
import type { ReconcileStats, WatchEvent } from '../library/watch';
import type { SearchResults, SmartRule } from '../search/types';
import type { OcrPage, OcrStatus } from '../ocr/types';
import type { ThemeMode } from '../theme.svelte';
import type { Channel } from './bridge';
import type { ImportEvent, ImportStats } from '../import/runs';
import type { DownloadEvent, DownloadFailureReply } from '../download/download';
import type { MapStorageStatus } from '../map/download';
import type { MlLeaseStatus } from '../models/lease';
import type { LibraryTag, TagsStatus } from '../tags/types';

/** The messages of an analysis pass (tags, text recognition). */
export type ScanProgressEvent =
  | { type: 'started'; total: number }
  | { type: 'progress'; done: number; total: number }
  | { type: 'finished'; scanned: number; cancelled: boolean }
  | { type: 'failed'; message: string };

/** The arguments of a command that takes none. */
export type NoArgs = Record<string, never>;

export type PerformanceMode = 'auto' | 'light' | 'full';

export interface PerformanceReport {
  mode: PerformanceMode;
  auto_profile: 'light' | 'full';
  logical_cores: number;
  total_memory_bytes: number;
}

export interface MaintenanceStatus {
  last_run_unix_ms: number | null;
  integrity_ok: boolean | null;
}

export interface MaintenanceOutcome {
  integrity_ok: boolean;
}

export interface ConsentReply {
  opt_in: boolean;
  prompted: boolean;
}

export type UpdateReply =
  | { kind: 'up_to_date'; current_version: string }
  | { kind: 'available'; current_version: string; latest_version: string; download_url: string };

export type BootFailure = 'main_window_unresponsive' | 'library_open_failed' | 'migration_failed' | 'load_failed';

/** How the main window reports a start-up step it runs itself. */
export type StepReport = { kind: 'done' } | { kind: 'failed'; failure: BootFailure };

/** Save as copy's stages, and where the copy went. */
export interface SaveCopyProgress {
  stage: 'rendering' | 'importing';
}
export interface SavedCopy {
  dest: string;
  asset_id: string;
}

/** What an export wrote, and each asset it could not, in the order asked. */
export interface ExportSummary {
  exported: number;
  failed: { id: string; error: string }[];
  /** Stopped by job_cancel with kind asset_export. */
  cancelled: boolean;
}

export interface ThumbStorageStatus {
  volume_kind: 'local' | 'network';
  used_bytes: number;
  capacity_bytes: number;
  capacity_options_bytes: number[];
}

/** A live video without thumbnails, with its file's absolute path. */
export interface MissingVideoThumb {
  id: string;
  original_path: string;
  mime_type: string | null;
}

/** One thumbnail tier the page rendered: the image file's bytes as numbers 0..255. */
export interface VideoThumbPayload {
  size: number;
  bytes: number[];
  width: number;
  height: number;
}

/** A live asset's stored coordinates, in decimal degrees. */
export interface GeoPoint {
  asset_id: string;
  latitude: number;
  longitude: number;
}

/** What library_stats counts: the live assets and their bytes. */
export interface LibraryStats {
  library_uuid: string;
  schema_version: number;
  asset_count: number;
  total_size_bytes: number;
}

export interface PersonListItem {
  id: string;
  name: string | null;
  face_count: number;
  hidden: boolean;
  cover_face_id: string | null;
  cover_asset_id: string | null;
  cover_crop_path: string | null;
  cover_thumb_path: string | null;
  cover_thumb_width: number | null;
  cover_thumb_height: number | null;
  cover_bbox: [number, number, number, number] | null;
}

export interface PersonFaceItem {
  id: string;
  asset_id: string;
  bbox: [number, number, number, number];
  quality: number | null;
  crop_path: string | null;
  thumb_path: string | null;
  thumb_width: number | null;
  thumb_height: number | null;
  taken_at_unix_ms: number | null;
}

export interface PersonDetail {
  id: string;
  name: string | null;
  cover_face_id: string | null;
  hidden: boolean;
  created_at_unix_ms: number;
  updated_at_unix_ms: number;
}

export interface PersonTie {
  person_a: string;
  person_b: string;
  shared_photographs: number;
}

/** The face pass's progress record. */
export interface FaceProcessingStatus {
  phase: { phase: 'not_started' | 'scanning' | 'clustering' | 'idle'; done?: number; total?: number };
  last_run_unix_ms: number | null;
}

/** A face scan: the photos analysed, or why it did not run. */
export type FaceScanReply = number | { code: 'scan_running' } | { code: 'ml_running_elsewhere'; device: string };

/** The crop back-fill's messages on its channel. */
export type FaceCropBackfillEvent =
  | { type: 'started'; total: number }
  | { type: 'progress'; done: number; total: number }
  | { type: 'finished'; generated: number; cancelled: boolean }
  | { type: 'failed'; message: string };

/** A crop back-fill: the faces whose crop is there now, or why it did not run. */
export type FaceCropBackfillReply = number | { code: 'backfill_running' };

/** What the face models need and whether they are in place. */
export interface FacePipelineInfo {
  backend: 'onnx';
  models_dir: string;
  models: { filename: string; path: string; present: boolean; size_bytes: number; downloadable: boolean; load_error?: string | null }[];
  will_detect_faces: boolean;
}

/** What Select Subject needs and whether it is in place. */
export interface SubjectModelsStatus {
  backend: 'onnx';
  models: { filename: string; path: string; present: boolean; size_bytes: number; downloadable: boolean; load_error?: string | null }[];
  will_segment: boolean;
}

export interface Commands {
  /** The number of assets newly made members. */
  albums_add_assets: { args: { albumId: string; assetIds: string[] }; reply: number };
  albums_assets_page: { args: { albumId: string; cursor: string | null; limit: number | null }; reply: AssetPage };
  albums_create_manual: { args: { name: string }; reply: AlbumSummary };
  /** The rule is kept as sent; pages and counts of it say when it cannot run. */
  albums_create_smart: { args: { name: string; rule: SmartRule }; reply: AlbumSummary };
  albums_delete: { args: { id: string }; reply: null };
  albums_geo_points: { args: NoArgs; reply: GeoPoint[] };
  albums_list: { args: NoArgs; reply: AlbumSummary[] };
  albums_meta: { args: { id: string }; reply: AlbumMeta };
  /** The number of members taken out. */
  albums_remove_assets: { args: { albumId: string; assetIds: string[] }; reply: number };
  albums_rename: { args: { id: string; name: string }; reply: null };
  albums_set_cover: { args: { albumId: string; assetId: string }; reply: null };
  albums_search_query: { args: { query: string }; reply: SearchResults };
  albums_search_tags: { args: { labels: string[] }; reply: SearchResults };
  albums_set_position: { args: { albumId: string; assetId: string; position: number }; reply: null };
  albums_set_sort_order: { args: { id: string; sortOrder: number }; reply: null };
  albums_smart_count: { args: { rule: SmartRule }; reply: number };
  albums_smart_page: { args: { rule: SmartRule; cursor: string | null; limit: number | null }; reply: AssetPage };
  app_theme_get: { args: NoArgs; reply: ThemeMode };
  app_theme_remember: { args: { mode: ThemeMode }; reply: null };
  background_activity_report: { args: { busy: boolean }; reply: BackgroundStatus };
  background_yield_status: { args: NoArgs; reply: BackgroundStatus };
  boot_handover: { args: NoArgs; reply: null };
  boot_quit: { args: NoArgs; reply: null };
  boot_report: { args: { step: BootStep; report: StepReport }; reply: null };
  boot_retry: { args: NoArgs; reply: null };
  boot_watch: { args: { onEvent: Channel<unknown> }; reply: null };
  clipboard_write_text: { args: { text: string }; reply: null };
  /**
   * runId: the import or adoption run to stop; without it every import run stops.
   * The basemap pack download has its own kind, map_pack_download.
   */
  job_cancel: {
    args: { kind: 'import'; runId?: string } | { kind: 'model_download' } | { kind: 'map_pack_download' } | { kind: 'sync' } | { kind: 'save_copy' } | { kind: 'tag_scan' } | { kind: 'ocr_scan' } | { kind: 'face_scan' } | { kind: 'face_crops' } | { kind: 'asset_export' };
    reply: null;
  };
  import_paths: {
    args: { paths: string[]; importerOffsetMinutes: number; onEvent: Channel<ImportEvent>; runId?: string };
    reply: ImportStats;
  };
  crash_reporting_dismiss_prompt: { args: NoArgs; reply: ConsentReply };
  crash_reporting_get: { args: NoArgs; reply: ConsentReply };
  crash_reporting_set: { args: { enabled: boolean }; reply: ConsentReply };
  library_asset_copy_image: { args: { id: string }; reply: null };
  library_asset_export: { args: { ids: string[]; destDir: string }; reply: ExportSummary };
  library_asset_purge: { args: { ids: string[] }; reply: null };
  library_asset_restore: { args: { ids: string[] }; reply: null };
  library_asset_reveal: { args: { id: string }; reply: null };
  library_asset_set_favorite: { args: { id: string; favorite: boolean }; reply: null };
  library_asset_soft_delete: { args: { ids: string[] }; reply: null };
  /** The asset's thumbnail rows after the call. */
  library_asset_set_video_thumbs: { args: { assetId: string; payload: VideoThumbPayload[] }; reply: ThumbRow[] };
  library_asset_thumbs: { args: { assetIds: string[] }; reply: ThumbMap };
  /** null: no asset has the id. */
  library_asset_view: { args: { id: string }; reply: AssetView | null };
  library_assets_buckets: { args: { granularity: Granularity; viewerOffsetMinutes: number }; reply: BucketList };
  /** The number of assets in the trash. */
  library_assets_count_deleted: { args: NoArgs; reply: number };
  library_assets_in_bucket: {
    args: { granularity: Granularity; bucketKey: string; viewerOffsetMinutes: number };
    reply: string[];
  };
  library_assets_on_this_day: {
    args: { viewerOffsetMinutes: number; month: number; day: number; beforeYear: number };
    reply: MemoriesReply;
  };
  library_assets_missing_video_thumbs: { args: NoArgs; reply: MissingVideoThumb[] };
  library_assets_page: { args: { cursor: string | null; limit: number | null }; reply: AssetPage };
  library_assets_page_deleted: {
    args: { cursor: string | null; limit: number | null };
    reply: AssetPage & { deleted_at_unix_ms: Record<string, number> };
  };
  library_assets_page_recents: {
    args: { cursor: string | null; limit: number | null };
    reply: AssetPage & { imported_at_unix_ms: Record<string, number> };
  };
  library_adopt: {
    args: {
      path: string;
      mode: 'index_in_place' | 'reorganize';
      importerOffsetMinutes: number;
      onEvent: Channel<ImportEvent>;
      runId?: string;
    };
    reply: LibraryStatus;
  };
  /** Without a path: the default location. */
  library_create: { args: { path?: string }; reply: LibraryStatus };
  library_maintenance_run: { args: NoArgs; reply: MaintenanceOutcome };
  /** null: not due yet. */
  library_maintenance_run_if_due: { args: NoArgs; reply: MaintenanceOutcome | null };
  library_maintenance_status: { args: NoArgs; reply: MaintenanceStatus };
  library_open_at: { args: { path: string }; reply: LibraryStatus };
  /** The number of items purged; null: not due yet. */
  library_reaper_run_if_due: { args: NoArgs; reply: number | null };
  library_root_open: { args: NoArgs; reply: null };
  /** null: the key is not set. */
  library_settings_get: { args: { key: string }; reply: unknown };
  library_settings_set: { args: { key: string; value: unknown }; reply: null };
  library_stats: { args: NoArgs; reply: LibraryStats };
  library_status: { args: NoArgs; reply: LibraryStatus };
  library_sync_scan: { args: { importerOffsetMinutes: number; onEvent: Channel<WatchEvent> }; reply: ReconcileStats };
  library_sync_status: { args: NoArgs; reply: SyncStatus };
  library_watch: { args: { importerOffsetMinutes: number; onEvent: Channel<WatchEvent> }; reply: null };
  /** The absolute path of the asset's playback proxy, built first when needed. */
  library_video_playback_path: { args: { id: string }; reply: string };
  library_video_playback_cancel: { args: { id: string }; reply: null };
  /** The pack's size and the cache after clearing it. */
  map_cache_clear: { args: NoArgs; reply: MapStorageStatus };
  /** Rejects with {code, file, message}. */
  map_pack_download: { args: { onEvent: Channel<DownloadEvent> }; reply: null };
  /** The resource's bytes; rejects with {code, message}. */
  map_resource: { args: { path: string }; reply: Uint8Array };
  map_storage_status: { args: NoArgs; reply: MapStorageStatus };
  performance_get: { args: NoArgs; reply: PerformanceReport };
  performance_set: { args: { mode: PerformanceMode }; reply: PerformanceReport };
  system_open_url: { args: { url: string }; reply: null };
  /** The display names of the asset's labels in the locale, best first. */
  tags_for_asset: { args: { id: string; locale: string }; reply: string[] };
  tags_library_list: { args: { locale: string; selected: string[] }; reply: LibraryTag[] };
  /** Rejects with {code, file, message}. */
  tags_models_download: { args: { onEvent: Channel<DownloadEvent> }; reply: null };
  /** The assets finished; rejects with the reason when this build cannot tag. */
  tags_scan_run: { args: { onEvent: Channel<ScanProgressEvent>; importedSinceUnixMs?: number | null }; reply: number };
  tags_status: { args: NoArgs; reply: TagsStatus };
  thumb_storage_set_capacity: { args: { capacityBytes: number }; reply: ThumbStorageStatus };
  thumb_storage_status: { args: NoArgs; reply: ThumbStorageStatus };
  thumbs_prefetch: { args: { paths: string[] }; reply: unknown };
  update_check: { args: NoArgs; reply: UpdateReply };
  editor_get_stack: { args: { id: string }; reply: EditStack };
  editor_revert: { args: { id: string }; reply: null };
  editor_set_stack: { args: { id: string; stack: EditStack }; reply: null };
  editor_save_copy: { args: { id: string; stack: EditStack; onProgress: Channel<SaveCopyProgress> }; reply: SavedCopy | null };
  editor_source_rgba: { args: { id: string; maxEdge: number }; reply: Uint8Array };
  ml_lease_status: { args: NoArgs; reply: MlLeaseStatus };
  ocr_asset_texts: { args: { id: string }; reply: OcrPage | null };
  /** null: every file is in place; otherwise the failure, as the reply and not a rejection. */
  ocr_models_download: {
    args: { packs: ('latin' | 'cjk' | 'cyrillic')[]; onEvent: Channel<DownloadEvent> };
    reply: DownloadFailureReply | null;
  };
  ocr_recognize_asset: { args: { id: string }; reply: OcrPage };
  /** The photos finished, or the device that runs the analysis now. */
  ocr_scan_run: {
    args: { onEvent: Channel<ScanProgressEvent>; importedSinceUnixMs?: number | null };
    reply: number | { code: 'ml_running_elsewhere'; device: string };
  };
  ocr_status: { args: NoArgs; reply: OcrStatus };
  people_create_from_faces: { args: { faceIds: string[]; name?: string | null }; reply: string };
  people_delete: { args: { id: string }; reply: null };
  people_face_crops_backfill: { args: { onEvent: Channel<FaceCropBackfillEvent> }; reply: FaceCropBackfillReply };
  people_faces: { args: { personId: string; cursor?: string | null; limit?: number | null }; reply: PersonFaceItem[] };
  people_get: { args: { id: string }; reply: PersonDetail | null };
  people_hide: { args: { id: string; hidden: boolean }; reply: null };
  people_list: { args: { includeHidden: boolean }; reply: PersonListItem[] };
  people_merge: { args: { src: string; dst: string }; reply: null };
  /** Rejects with {code, file, message}. */
  people_models_download: { args: { onEvent: Channel<DownloadEvent> }; reply: null };
  people_pending_count: { args: NoArgs; reply: number };
  people_pipeline_info: { args: NoArgs; reply: FacePipelineInfo };
  people_processing_status: { args: NoArgs; reply: FaceProcessingStatus };
  people_reassign_faces: { args: { faceIds: string[]; toPersonId: string }; reply: null };
  people_rename: { args: { id: string; name: string }; reply: null };
  people_rescan: { args: NoArgs; reply: FaceScanReply };
  people_rescan_full: { args: NoArgs; reply: FaceScanReply };
  people_scan_run: { args: NoArgs; reply: FaceScanReply };
  people_set_cover: { args: { personId: string; faceId?: string | null }; reply: null };
  people_ties: { args: { includeHidden: boolean }; reply: PersonTie[] };
  subject_cutout_copy: { args: { id: string }; reply: null };
  subject_cutout_export: { args: { id: string; destDir: string }; reply: string };
  subject_detect: { args: { id: string }; reply: { width: number; height: number } };
  subject_mask: { args: { id: string }; reply: Uint8Array };
  /** Rejects with {code, file, message}. */
  subject_models_download: { args: { onEvent: Channel<DownloadEvent> }; reply: null };
  subject_models_status: { args: NoArgs; reply: SubjectModelsStatus };
}

export type CommandName = keyof Commands;
export type CommandArgs<C extends CommandName> = Commands[C]['args'];
export type CommandReply<C extends CommandName> = Commands[C]['reply'];

/** A call's arguments: none needed for a command that takes none. */
export type CallArgs<C extends CommandName> = NoArgs extends CommandArgs<C>
  ? [args?: CommandArgs<C>]
  : [args: CommandArgs<C>];

/** A typed call of a command, as the background models take it injected. */
export type Invoke = <C extends CommandName>(cmd: C, ...args: CallArgs<C>) => Promise<CommandReply<C>>;
