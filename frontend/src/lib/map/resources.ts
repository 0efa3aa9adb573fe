// Basemap resources: the map library loads every URL of the map's own scheme,
// `vornelic-map://<path>`; the program answers each as its map_resource
// command answers that path, from the offline pack, the resource cache or the
// tile server. The style documents name their resources under the tile
// server's origin; those URLs are rewritten to the scheme.
import { errorText } from '../ipc/bridge';

export const MAP_SCHEME = 'vornelic-map';

/** The public tile server's origin, as the style documents spell it. */
export const UPSTREAM_BASE = 'https://tiles.vornelic.app';

export type MapTheme = 'light' | 'dark';

/** The style document of each look. */
export function stylePath(theme: MapTheme): string {
  return theme === 'dark' ? 'styles/dark' : 'styles/positron';
}

/** `vornelic-map://<path>`, each segment percent-encoded. */
export function mapUrl(path: string): string {
  return `${MAP_SCHEME}://${path.split('/').map(encodeURIComponent).join('/')}`;
}

/** The path of a map-scheme URL (decoded), or null for any other URL. */
export function mapPath(url: string): string | null {
  const prefix = `${MAP_SCHEME}://`;
  if (!url.startsWith(prefix)) return null;
  try {
    return decodeURIComponent(url.slice(prefix.length));
  } catch {
    return null;
  }
}

/**
 * A URL under the tile server's origin becomes a map-scheme URL of the same
 * path; any other URL is left as it is.
 */
export function rewriteUpstream(url: string, base: string = UPSTREAM_BASE): string {
  const root = base.replace(/\/+$/, '');
  if (url === root || url === `${root}/`) return url;
  if (!url.startsWith(`${root}/`)) return url;
  return mapUrl(url.slice(root.length + 1));
}

/** The program's refusal of a resource: code invalid_path, unavailable or storage. */
export class MapResourceError extends Error {
  constructor(
    readonly code: string,
    message: string,
    readonly path: string,
  ) {
    super(message);
  }
  get unavailable(): boolean {
    return this.code === 'unavailable';
  }
}

/** A refusal's body {"code", "message"}; anything else counts as storage trouble. */
export function parseMapError(path: string, status: number, body: string): MapResourceError {
  try {
    const v = JSON.parse(body) as { code?: unknown; message?: unknown };
    if (v && typeof v.code === 'string') {
      return new MapResourceError(v.code, typeof v.message === 'string' ? v.message : '', path);
    }
  } catch {
    // not the program's error object
  }
  return new MapResourceError('storage', body || `map resource ${path}: status ${status}`, path);
}

export type Fetcher = (url: string, signal?: AbortSignal) => Promise<Response>;
const viaScheme: Fetcher = (url, signal) => fetch(url, { signal });

/** The resource's bytes; rejects with a MapResourceError. */
export async function fetchResource(path: string, signal?: AbortSignal, fetcher: Fetcher = viaScheme): Promise<ArrayBuffer> {
  let response: Response;
  try {
    response = await fetcher(mapUrl(path), signal);
  } catch (err) {
    throw new MapResourceError('storage', `map resource ${path}: ${errorText(err)}`, path);
  }
  if (!response.ok) throw parseMapError(path, response.status, await response.text());
  return response.arrayBuffer();
}

/** A JSON resource (style document, tile-set description), parsed from its bytes. */
export async function fetchJsonResource(path: string, signal?: AbortSignal, fetcher?: Fetcher): Promise<unknown> {
  const bytes = await fetchResource(path, signal, fetcher);
  try {
    return JSON.parse(new TextDecoder().decode(bytes));
  } catch (err) {
    throw new MapResourceError('storage', `map resource ${path} is not JSON: ${String(err)}`, path);
  }
}
