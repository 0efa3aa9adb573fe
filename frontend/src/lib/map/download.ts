// The basemap pack's download as the map settings show it: a run of the shared
// downloader (../download/download) for its one file.
import type { DownloadRun } from '../download/download';

export {
  applyEvent,
  failureOf,
  FAILURE_CODES,
  finished,
  percent,
  startDownload,
  type DownloadEvent,
  type DownloadFailureCode,
} from '../download/download';

export interface MapStorageStatus {
  pack_installed: boolean;
  pack_size_bytes: number;
  cache_bytes: number;
  cache_capacity_bytes: number;
}

export type PackDownload = DownloadRun;
