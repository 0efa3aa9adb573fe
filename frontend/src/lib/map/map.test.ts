import { describe, expect, it } from 'vitest';
import { applyEvent, failureOf, finished, percent, startDownload, type DownloadEvent, type PackDownload } from './download';
import { leafIds, markersOf, pointBounds, pointFeatures } from './points';
import { MapResourceError, fetchJsonResource, fetchResource, mapPath, mapUrl, parseMapError, rewriteUpstream, stylePath } from './resources';

describe('map scheme URLs', () => {
  it.each([
    ['https://tiles.vornelic.app/planet', 'vornelic-map://planet'],
    ['https://tiles.vornelic.app/planet/2026-10/3/4/2.pbf', 'vornelic-map://planet/2026-10/3/4/2.pbf'],
    ['https://tiles.vornelic.app/fonts/Noto Sans/0-255.pbf', 'vornelic-map://fonts/Noto%20Sans/0-255.pbf'],
    // Not under the tile server: left alone, as is the bare origin.
    ['https://tiles.vornelic.app', 'https://tiles.vornelic.app'],
    ['https://tiles.vornelic.app.evil.test/planet', 'https://tiles.vornelic.app.evil.test/planet'],
    ['https://elsewhere.test/planet', 'https://elsewhere.test/planet'],
    ['vornelic-map://planet', 'vornelic-map://planet'],
  ])('%s becomes %s', (url, want) => {
    expect(rewriteUpstream(url)).toBe(want);
  });

  it('round-trips a path through the scheme, and reads no other URL', () => {
    for (const path of ['styles/positron', 'planet/x/1/2/3.pbf', 'fonts/Noto Sans Bold/0-255.pbf', 'a?b#c']) {
      expect(mapPath(mapUrl(path))).toBe(path);
    }
    expect(mapPath('https://tiles.vornelic.app/planet')).toBeNull();
    expect(mapPath('vornelic-map://bad%E0%A4%A')).toBeNull();
  });

  it('names a style per look', () => {
    expect(stylePath('light')).toBe('styles/positron');
    expect(stylePath('dark')).toBe('styles/dark');
  });
});

describe('map resources', () => {
  const seen: string[] = [];
  const answer = (status: number, body: string | Uint8Array<ArrayBuffer>) => async (url: string) => {
    seen.push(url);
    return new Response(body, { status });
  };

  it('asks the scheme for the path and gives the bytes, or the parsed JSON of a document', async () => {
    const bytes = await fetchResource('planet/2026-10/0/0/0.pbf', undefined, answer(200, new Uint8Array([1, 2, 3])));
    expect([...new Uint8Array(bytes)]).toEqual([1, 2, 3]);
    expect(seen).toEqual(['vornelic-map://planet/2026-10/0/0/0.pbf']);
    expect(await fetchJsonResource('styles/dark', undefined, answer(200, '{"version":8}'))).toEqual({ version: 8 });
  });

  it.each([
    [404, '{"code":"unavailable","message":"map resource styles/dark is not available offline"}', 'unavailable', true],
    [400, '{"code":"invalid_path","message":"invalid map resource path: parent segment"}', 'invalid_path', false],
    [500, '{"code":"storage","message":"map storage: disk I/O error"}', 'storage', false],
    [500, 'something else', 'storage', false],
  ])('a %i answer %s rejects with code %s', async (status, body, code, unavailable) => {
    const err = (await fetchResource('styles/dark', undefined, answer(status, body)).catch((e) => e)) as MapResourceError;
    expect(err).toBeInstanceOf(MapResourceError);
    expect(err.code).toBe(code);
    expect(err.unavailable).toBe(unavailable);
    expect(err.path).toBe('styles/dark');
    expect(err.message).toBe(body.startsWith('{') ? JSON.parse(body).message : body);
  });

  it('reads a failed request, or bytes that are no JSON, as a storage fault', async () => {
    const broken = async () => {
      throw new TypeError('Load failed');
    };
    for (const attempt of [fetchResource('planet', undefined, broken), fetchJsonResource('planet', undefined, answer(200, 'not json'))]) {
      const err = (await attempt.catch((e) => e)) as MapResourceError;
      expect(err).toBeInstanceOf(MapResourceError);
      expect(err.code).toBe('storage');
    }
  });

  it('says which resource failed when the answer has no body', () => {
    expect(parseMapError('p', 502, '').message).toBe('map resource p: status 502');
  });
});

describe('geo points', () => {
  const points = [
    { asset_id: 'a', latitude: 48.85, longitude: 2.35 },
    { asset_id: 'b', latitude: 0, longitude: 0 },
    { asset_id: 'c', latitude: 91, longitude: 10 },
    { asset_id: 'd', latitude: -33.9, longitude: 151.2 },
    { asset_id: 'e', latitude: Number.NaN, longitude: 1 },
  ];

  it('keeps placeable points in the program order, 0,0 included', () => {
    const fc = pointFeatures(points);
    expect(fc.features.map((f) => [f.properties.id, f.properties.order, f.geometry.coordinates])).toEqual([
      ['a', 0, [2.35, 48.85]],
      ['b', 1, [0, 0]],
      ['d', 3, [151.2, -33.9]],
    ]);
    expect(pointBounds(fc)).toEqual([
      [0, -33.9],
      [151.2, 48.85],
    ]);
    expect(pointBounds(pointFeatures([]))).toBeNull();
  });

  it('makes one marker per cluster and point, the newest member showing', () => {
    const order = ['a', 'b', 'c', 'd'];
    const pt = (x: number, y: number) => ({ type: 'Point', coordinates: [x, y] });
    const markers = markersOf(
      [
        { geometry: pt(1, 2), properties: { cluster: true, cluster_id: 7, point_count: 3, first: 1 } },
        { geometry: pt(1, 2), properties: { cluster: true, cluster_id: 7, point_count: 3, first: 1 } },
        { geometry: pt(5, 6), properties: { id: 'a', order: 0 } },
        { geometry: pt(5, 6), properties: { id: 'a', order: 0 } },
        { geometry: pt(9, 9), properties: { cluster: true, cluster_id: 8, point_count: 2, first: 99 } },
        { geometry: { type: 'LineString', coordinates: [] }, properties: { id: 'x' } },
        { geometry: pt(0, 0), properties: null },
      ],
      order,
    );
    expect(markers).toEqual([
      { key: 'c7', lngLat: [1, 2], count: 3, assetId: 'b', clusterId: 7 },
      { key: 'aa', lngLat: [5, 6], count: 1, assetId: 'a', clusterId: null },
    ]);
  });

  it('orders a cluster’s leaves newest first', () => {
    const leaf = (id: string, order: number) => ({ geometry: { type: 'Point' }, properties: { id, order } });
    expect(leafIds([leaf('d', 3), leaf('a', 0), leaf('b', 1)])).toEqual(['a', 'b', 'd']);
  });
});

describe('pack download', () => {
  const run = (events: DownloadEvent[]) => events.reduce<PackDownload>(applyEvent, startDownload(62_689_280));

  it('follows the progress of the one file', () => {
    const s = run([
      { type: 'started', files: 1, total_bytes: 1000 },
      { type: 'progress', file: 'world-basemap.sqlite', downloaded_bytes: 250, total_bytes: 1000 },
    ]);
    expect(s).toMatchObject({ kind: 'running', downloaded: 250, total: 1000 });
    expect(percent(s)).toBe(25);
    const done = applyEvent(s, { type: 'file_done', file: 'world-basemap.sqlite', skipped: false });
    expect(percent(done)).toBe(100);
    expect(finished(done)).toEqual({ kind: 'done', skipped: false });
  });

  it('tells a pack that was already in place', () => {
    const s = run([
      { type: 'started', files: 1, total_bytes: 1000 },
      { type: 'file_done', file: 'world-basemap.sqlite', skipped: true },
      { type: 'finished' },
    ]);
    expect(finished(s)).toEqual({ kind: 'done', skipped: true });
  });

  it('keeps the expected size while the server names none, and changes nothing after the end', () => {
    const s = run([{ type: 'started', files: 1, total_bytes: 0 }]);
    expect(s).toMatchObject({ total: 62_689_280 });
    expect(percent(startDownload(0))).toBe(0);
    const failed: PackDownload = { kind: 'failed', code: 'network', message: 'x' };
    expect(applyEvent(failed, { type: 'progress', file: 'f', downloaded_bytes: 1, total_bytes: 2 })).toBe(failed);
  });

  it.each([
    ['{"code":"checksum","file":"world-basemap.sqlite","message":"does not match"}', 'checksum', 'does not match'],
    ['{"code":"cancelled","file":"world-basemap.sqlite","message":"the download was cancelled"}', 'cancelled', 'the download was cancelled'],
    ['{"code":"disk","file":"world-basemap.sqlite","message":"the downloaded basemap pack does not open"}', 'disk', 'the downloaded basemap pack does not open'],
    ['the offline map download is not available in this build yet', 'other', 'the offline map download is not available in this build yet'],
  ])('reads the failure %s', (reply, code, message) => {
    expect(failureOf(reply)).toEqual({ code, message });
  });
});
