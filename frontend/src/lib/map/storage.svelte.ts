// The map's storage as the settings show it: the pack and the cache, and the
// pack download, which goes on while the user looks elsewhere.
import { Channel, errorText, invoke } from '../ipc/bridge';
import { applyEvent, failureOf, finished, startDownload, type DownloadEvent, type MapStorageStatus, type PackDownload } from './download';

export const mapStorage = $state({
  status: null as MapStorageStatus | null,
  error: null as string | null,
  download: { kind: 'idle' } as PackDownload,
  clearing: false,
  /** Raised when a pack was attached: an open map reloads its style. */
  packGeneration: 0,
  /** The map's panel sent the user here: the settings bring the map rows into view. */
  focusSettings: false,
});

export async function refreshMapStorage(): Promise<void> {
  try {
    mapStorage.status = await invoke('map_storage_status');
    mapStorage.error = null;
  } catch (err) {
    mapStorage.error = errorText(err);
  }
}

export async function downloadPack(): Promise<void> {
  if (mapStorage.download.kind === 'running') return;
  mapStorage.download = startDownload(mapStorage.status?.pack_size_bytes ?? 0);
  const channel = new Channel<DownloadEvent>((ev) => (mapStorage.download = applyEvent(mapStorage.download, ev)));
  try {
    await invoke('map_pack_download', { onEvent: channel });
    mapStorage.download = finished(mapStorage.download);
    mapStorage.packGeneration += 1;
  } catch (err) {
    mapStorage.download = { kind: 'failed', ...failureOf(err) };
  } finally {
    channel.close();
    await refreshMapStorage();
  }
}

export async function cancelPackDownload(): Promise<void> {
  const d = mapStorage.download;
  if (d.kind !== 'running' || d.cancelling) return;
  mapStorage.download = { ...d, cancelling: true };
  try {
    await invoke('job_cancel', { kind: 'map_pack_download' });
  } catch (err) {
    mapStorage.error = errorText(err);
  }
}

export async function clearMapCache(): Promise<void> {
  if (mapStorage.clearing) return;
  mapStorage.clearing = true;
  try {
    mapStorage.status = await invoke('map_cache_clear');
    mapStorage.error = null;
  } catch (err) {
    mapStorage.error = errorText(err);
  } finally {
    mapStorage.clearing = false;
  }
}
