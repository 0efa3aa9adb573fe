// The actions on a selection of assets, shared by the grids and the viewer,
// and what each does to the items a view already shows.
import { invoke, shell } from '$lib/ipc/bridge';
import type { ExportSummary } from '$lib/ipc/commands';
import type { GridItem } from './types';

/** Where a selection is acted on: live assets, or the trash. */
export type ActionPlace = 'live' | 'trash';

/** The items with the given ids gone (after trash, restore or purge). */
export function withoutIds<T extends { id: string }>(items: readonly T[], ids: ReadonlySet<string>): T[] {
  return items.filter((i) => !ids.has(i.id));
}

/** The items with the favourite flag set on the given ids. */
export function withFavorite(items: readonly GridItem[], ids: ReadonlySet<string>, favorite: boolean): GridItem[] {
  return items.map((i) => (ids.has(i.id) && i.favorite !== favorite ? { ...i, favorite } : i));
}

/** One flag for a whole selection: favourite them all unless all already are. */
export function favoriteTarget(items: readonly GridItem[], ids: ReadonlySet<string>): boolean {
  const chosen = items.filter((i) => ids.has(i.id));
  return chosen.length === 0 || chosen.some((i) => !i.favorite);
}

/** The index to show after the item at `index` left a list now `length` long; null when it is empty. */
export function indexAfterRemoval(index: number, length: number): number | null {
  if (length === 0) return null;
  return Math.min(index, length - 1);
}

export async function setFavorite(ids: readonly string[], favorite: boolean): Promise<void> {
  // The command takes one asset; a selection is a run of calls in order.
  for (const id of ids) await invoke('library_asset_set_favorite', { id, favorite });
}

export const moveToTrash = (ids: readonly string[]) => invoke('library_asset_soft_delete', { ids: [...ids] });
export const restore = (ids: readonly string[]) => invoke('library_asset_restore', { ids: [...ids] });
export const purge = (ids: readonly string[]) => invoke('library_asset_purge', { ids: [...ids] });
export const reveal = (id: string) => invoke('library_asset_reveal', { id });
export const copyImage = (id: string) => invoke('library_asset_copy_image', { id });
export const exportTo = (ids: readonly string[], destDir: string): Promise<ExportSummary> =>
  invoke('library_asset_export', { ids: [...ids], destDir });

/** A folder chosen in the desktop's dialog, opened at the home folder rather
 * than on recent files, where no folder can be chosen; null when cancelled. */
export async function chooseFolder(title: string): Promise<string | null> {
  const bridge = shell();
  const dest = await bridge?.dialog?.open({
    title,
    directory: true,
    multiple: false,
    ...(bridge.homeDir ? { defaultPath: bridge.homeDir } : {}),
  });
  return typeof dest === 'string' && dest !== '' ? dest : null;
}
