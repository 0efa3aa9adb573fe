// Basemap resources: the map library loads every URL of the map's own scheme,
// `vornelic-map://<path>`, through the program's map_resource command, which
// answers from the offline pack, the resource cache or the tile server. The
// style documents name their resources under the tile server's origin; those
// URLs are rewritten to the scheme.
import { codedError, errorText } from '../ipc/bridge';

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

/** The command's refusal {"code", "message"}; anything else counts as storage trouble. */
export function mapError(path: string, err: unknown): MapResourceError {
  const coded = codedError(err);
  if (coded) return new MapResourceError(coded.code, coded.message, path);
  return new MapResourceError('storage', errorText(err), path);
}

/** map_resource through the bridge: the bytes, or a rejection with the error object's text. */
export type ResourceCall = (path: string) => Promise<unknown>;

/** The resource's bytes; rejects with a MapResourceError the program gave. */
export async function fetchResource(path: string, call: ResourceCall): Promise<ArrayBuffer> {
  let reply: unknown;
  try {
    reply = await call(path);
  } catch (err) {
    throw mapError(path, err);
  }
  if (!(reply instanceof Uint8Array)) {
    throw new MapResourceError('storage', `map resource ${path}: the reply holds no bytes`, path);
  }
  // A view may share a larger buffer: hand over exactly its bytes.
  return reply.buffer.slice(reply.byteOffset, reply.byteOffset + reply.byteLength) as ArrayBuffer;
}

/** A JSON resource (style document, tile-set description), parsed from its bytes. */
export async function fetchJsonResource(path: string, call: ResourceCall): Promise<unknown> {
  const bytes = await fetchResource(path, call);
  try {
    return JSON.parse(new TextDecoder().decode(bytes));
  } catch (err) {
    throw new MapResourceError('storage', `map resource ${path} is not JSON: ${String(err)}`, path);
  }
}
