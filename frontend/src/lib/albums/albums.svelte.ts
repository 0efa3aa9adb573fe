// The album list of the open library, shared by the sidebar's views, the album
// view and the "add to album" picker; every change reloads it from the program.
import { invoke } from '../ipc/bridge';
import type { ThumbMap } from '../browse/types';
import type { SmartRule } from '../search/types';
import type { AlbumSummary } from './types';

export const albums = $state({ list: [] as AlbumSummary[], loaded: false });

export async function reloadAlbums(): Promise<void> {
  albums.list = await invoke('albums_list');
  albums.loaded = true;
}

export function albumById(id: string | null): AlbumSummary | undefined {
  return albums.list.find((a) => a.id === id);
}

export async function createAlbum(name: string): Promise<AlbumSummary> {
  const made = await invoke('albums_create_manual', { name });
  await reloadAlbums();
  return made;
}

export async function renameAlbum(id: string, name: string): Promise<void> {
  await invoke('albums_rename', { id, name });
  await reloadAlbums();
}

export async function deleteAlbum(id: string): Promise<void> {
  await invoke('albums_delete', { id });
  await reloadAlbums();
}

/** The number of assets newly in the album. */
export async function addToAlbum(albumId: string, assetIds: string[]): Promise<number> {
  const added = await invoke('albums_add_assets', { albumId, assetIds });
  await reloadAlbums();
  return added;
}

export async function removeFromAlbum(albumId: string, assetIds: string[]): Promise<number> {
  const removed = await invoke('albums_remove_assets', { albumId, assetIds });
  await reloadAlbums();
  return removed;
}

export async function setAlbumCover(albumId: string, assetId: string): Promise<void> {
  await invoke('albums_set_cover', { albumId, assetId });
  await reloadAlbums();
}

/** A smart album's stored rule; null when it does not read as one. */
export function smartRule(ruleJson: string): SmartRule | null {
  try {
    const rule = JSON.parse(ruleJson) as SmartRule;
    return rule && typeof rule === 'object' && 'root' in rule ? rule : null;
  } catch {
    return null;
  }
}

/**
 * The cover thumbnail path of each album: the pinned cover's, else the first
 * member's from a one-row page (of the rule's assets for a smart album).
 */
export async function coverPaths(list: readonly AlbumSummary[]): Promise<Record<string, string>> {
  const out: Record<string, string> = {};
  const first = (thumbs: ThumbMap, id: string) => thumbs[id]?.[0]?.path;
  const pinned = list.filter((a) => a.cover_asset_id);
  if (pinned.length > 0) {
    const thumbs = await invoke('library_asset_thumbs', { assetIds: pinned.map((a) => a.cover_asset_id as string) });
    for (const a of pinned) {
      const path = first(thumbs, a.cover_asset_id as string);
      if (path) out[a.id] = path;
    }
  }
  await Promise.all(
    list
      .filter((a) => !out[a.id] && (a.kind === 'smart' || a.asset_count > 0))
      .map(async (a) => {
        const rule = a.kind === 'smart' && a.rule_json ? smartRule(a.rule_json) : null;
        if (a.kind === 'smart' && !rule) return;
        // One album's failure leaves only its own tile blank.
        const page = await (rule
          ? invoke('albums_smart_page', { rule, cursor: null, limit: 1 })
          : invoke('albums_assets_page', { albumId: a.id, cursor: null, limit: 1 })
        ).catch(() => null);
        const row = page?.rows[0];
        const path = row && page ? first(page.thumbs, row.id) : undefined;
        if (path) out[a.id] = path;
      }),
  );
  return out;
}
