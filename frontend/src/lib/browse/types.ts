// The replies of the browsing commands, with the program's snake_case keys.

export type AssetKind = 'photo' | 'video' | 'live_photo' | 'other';
export type Granularity = 'year' | 'month' | 'day';

export interface AssetRow {
  id: string;
  kind: AssetKind;
  width: number | null;
  height: number | null;
  duration_ms: number | null;
  capture_time_unix_ms: number | null;
  orientation: number | null;
  favorite: boolean;
  rating: number | null;
  has_edits: boolean;
  missing: boolean;
}

export interface ThumbRow {
  size: number;
  path: string;
  width: number;
  height: number;
}

export type ThumbMap = Record<string, ThumbRow[]>;

export interface AssetPage {
  rows: AssetRow[];
  next_cursor: string | null;
  thumbs: ThumbMap;
}

export interface Bucket {
  key: string;
  count: number;
  sample_asset_ids: string[];
}

export interface BucketList {
  buckets: Bucket[];
  thumbs: ThumbMap;
}

export interface MemoriesReply {
  rows: AssetRow[];
  thumbs: ThumbMap;
  capture_year_by_id: Record<string, number>;
}

export interface AssetView {
  id: string;
  kind: AssetKind;
  original_path: string;
  filename: string;
  mime_type: string | null;
  size_bytes: number | null;
  width: number | null;
  height: number | null;
  duration_ms: number | null;
  capture_time_unix_ms: number | null;
  orientation: number | null;
  favorite: boolean;
  rating: number | null;
  latitude: number | null;
  longitude: number | null;
  place: string | null;
  imported_at_unix_ms: number;
  deleted_at_unix_ms: number | null;
  has_thumbs: boolean;
  has_edits: boolean;
  missing_since_unix_ms: number | null;
  /** False: the viewer shows the photo through the `vornelic-view` scheme. */
  web_view_decodes: boolean;
  exif: Record<string, unknown>;
}

/** What a grid tile needs: the asset and the path of its first thumbnail row. */
export interface GridItem {
  id: string;
  kind: AssetKind;
  thumb: string | null;
  missing: boolean;
  favorite: boolean;
  /** The capture time (Unix ms) when the page knows it, for the tile's name. */
  time?: number | null;
}

export function gridItems(rows: readonly AssetRow[], thumbs: ThumbMap): GridItem[] {
  return rows.map((r) => ({
    id: r.id,
    kind: r.kind,
    thumb: thumbs[r.id]?.[0]?.path ?? null,
    missing: r.missing,
    favorite: r.favorite,
    time: r.capture_time_unix_ms,
  }));
}
