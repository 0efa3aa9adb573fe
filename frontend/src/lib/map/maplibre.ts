// The map library, loaded with the first map view (it is large), with its
// worker and the map scheme's protocol set up once per page.
import workerUrl from 'maplibre-gl/dist/maplibre-gl-worker.mjs?url';
import { MAP_SCHEME, fetchJsonResource, fetchResource, mapPath } from './resources';

export type MapLibrary = typeof import('maplibre-gl');

let ready: Promise<MapLibrary> | null = null;

export function loadMapLibrary(): Promise<MapLibrary> {
  ready ??= import('maplibre-gl').then((m) => {
    // The page's own scheme is no http(s) origin: the library cannot find its worker by itself.
    m.setWorkerUrl(new URL(workerUrl, document.baseURI).href);
    m.addProtocol(MAP_SCHEME, async (params, abort) => {
      const path = mapPath(params.url);
      if (path === null) throw new Error(`not a map resource: ${params.url}`);
      if (params.type === 'json') return { data: (await fetchJsonResource(path, abort.signal)) as object };
      const bytes = await fetchResource(path, abort.signal);
      return { data: params.type === 'string' ? new TextDecoder().decode(bytes) : bytes };
    });
    return m;
  });
  ready.catch(() => (ready = null));
  return ready;
}
