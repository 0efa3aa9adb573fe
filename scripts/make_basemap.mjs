// Builds a real basemap: Natural Earth countries (world-atlas) cut into vector
// tiles of zooms 0 to the maximum zoom (3 for the tests' pack; the program's
// own offline pack goes further), with the two style documents and the tile-set
// description, written as a pack file (the `resources` table that the map
// reads, every value one gzip stream). Two runs give the same bytes: the
// program pins the digest of the pack it ships.
//
//   node make_basemap.mjs <node_modules folder> <output .sqlite> [max zoom] [name]
//
// The rows are written through the sqlite3 program (argv, no shell) into a
// temporary file that is renamed into place, so a failed run leaves no pack.
import { createRequire } from 'node:module';
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync, renameSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { gzipSync } from 'node:zlib';

const [modules, output, zoomArg = '3', name = 'Vornelic test basemap'] = process.argv.slice(2);
if (!modules || !output || !/^[0-9]$/.test(zoomArg)) {
  console.error('usage: make_basemap.mjs <node_modules folder> <output .sqlite> [max zoom 0-9] [name]');
  process.exit(2);
}

// The packages live in the interface's build tree, not beside this script.
const require = createRequire(join(modules, '..', 'package.json'));
const load = async (name) => import(pathToFileURL(require.resolve(name)).href);
const topojson = await load('topojson-client');
const { GeoJSONVT } = await load('@maplibre/geojson-vt');
const { fromGeojsonVt } = await load('@maplibre/vt-pbf');

// The style documents name resources under the public tile server's origin, as
// the server's own do; the interface rewrites that origin to its map scheme.
const UPSTREAM = 'https://tiles.vornelic.app';
const VERSION = '2026-10';
const MAX_ZOOM = Number(zoomArg);
// Rows carry the release's time, so two runs give the same rows.
const RELEASED_AT = Date.UTC(2026, 9, 1);

// Natural Earth rings and arcs that cross the antimeridian jump from +180 to
// -180 within one edge; such an edge would run around the whole world. Each
// point is moved by whole turns to lie within half a turn of the one before, so
// the edge crosses instead; the tiler wraps what lies beyond +-180. A ring
// around a pole (Antarctica's) is a whole turn by itself and stays as it is:
// its long edges lie along the pole, at the map's edge.
function unwrap(line, closed) {
  const moved = line.map((p) => [...p]);
  for (let i = 1; i < moved.length; i++) {
    while (moved[i][0] - moved[i - 1][0] > 180) moved[i][0] -= 360;
    while (moved[i][0] - moved[i - 1][0] < -180) moved[i][0] += 360;
  }
  if (closed && Math.abs(moved[0][0] - moved[moved.length - 1][0]) > 180) return line;
  return moved;
}
function unwrapGeometry(g) {
  switch (g.type) {
    case 'LineString':
      g.coordinates = unwrap(g.coordinates, false);
      break;
    case 'MultiLineString':
      g.coordinates = g.coordinates.map((l) => unwrap(l, false));
      break;
    case 'Polygon':
      g.coordinates = g.coordinates.map((r) => unwrap(r, true));
      break;
    case 'MultiPolygon':
      g.coordinates = g.coordinates.map((p) => p.map((r) => unwrap(r, true)));
      break;
  }
  return g;
}

const topo = JSON.parse(readFileSync(require.resolve('world-atlas/countries-50m.json'), 'utf8'));
const countries = topojson.feature(topo, topo.objects.countries);
for (const f of countries.features) {
  f.properties = { name: f.properties?.name ?? '' };
  if (f.geometry) unwrapGeometry(f.geometry);
}
const borders = unwrapGeometry(topojson.mesh(topo, topo.objects.countries, (a, b) => a !== b));
const coast = unwrapGeometry(topojson.mesh(topo, topo.objects.countries, (a, b) => a === b));

const layers = {
  countries: countries,
  boundaries: { type: 'FeatureCollection', features: [{ type: 'Feature', properties: {}, geometry: borders }] },
  coastline: { type: 'FeatureCollection', features: [{ type: 'Feature', properties: {}, geometry: coast }] },
};
const options = { maxZoom: MAX_ZOOM, indexMaxZoom: MAX_ZOOM, indexMaxPoints: 0, buffer: 64, extent: 4096 };
const indexes = Object.fromEntries(Object.entries(layers).map(([name, fc]) => [name, new GeoJSONVT(fc, options)]));

const rows = [];
const put = (key, bytes) => rows.push([key, gzipSync(bytes, { level: 9 })]);

// Every tile of every zoom, the empty ocean ones too: a tile the pack lacks
// would send the map upstream while offline.
for (let z = 0; z <= MAX_ZOOM; z++) {
  for (let x = 0; x < 1 << z; x++) {
    for (let y = 0; y < 1 << z; y++) {
      const tile = {};
      for (const [name, index] of Object.entries(indexes)) {
        const t = index.getTile(z, x, y);
        if (t && t.features.length) tile[name] = t;
      }
      put(`planet/${z}/${x}/${y}.pbf`, Buffer.from(fromGeojsonVt(tile, { version: 2, extent: 4096 })));
    }
  }
}

const vectorLayers = Object.keys(layers).map((id) => ({ id, fields: id === 'countries' ? { name: 'String' } : {}, minzoom: 0, maxzoom: MAX_ZOOM }));
put(
  'planet',
  Buffer.from(
    JSON.stringify({
      tilejson: '3.0.0',
      name,
      version: VERSION,
      attribution: 'Natural Earth',
      scheme: 'xyz',
      tiles: [`${UPSTREAM}/planet/${VERSION}/{z}/{x}/{y}.pbf`],
      minzoom: 0,
      maxzoom: MAX_ZOOM,
      bounds: [-180, -85.0511, 180, 85.0511],
      vector_layers: vectorLayers,
    }),
  ),
);

// Two looks on the same layers: light (positron) and dark.
function style(name, c) {
  return {
    version: 8,
    name,
    sources: { basemap: { type: 'vector', url: `${UPSTREAM}/planet` } },
    layers: [
      { id: 'water', type: 'background', paint: { 'background-color': c.water } },
      { id: 'land', type: 'fill', source: 'basemap', 'source-layer': 'countries', paint: { 'fill-color': c.land } },
      {
        id: 'coastline',
        type: 'line',
        source: 'basemap',
        'source-layer': 'coastline',
        paint: { 'line-color': c.coast, 'line-width': ['interpolate', ['linear'], ['zoom'], 0, 0.6, 6, 1.4] },
      },
      {
        id: 'boundaries',
        type: 'line',
        source: 'basemap',
        'source-layer': 'boundaries',
        paint: { 'line-color': c.border, 'line-width': ['interpolate', ['linear'], ['zoom'], 0, 0.5, 6, 1.2] },
      },
    ],
  };
}
put('styles/positron', Buffer.from(JSON.stringify(style('positron', { water: '#d4dde1', land: '#f6f4ef', coast: '#b7c3c8', border: '#c7bfb4' }))));
put('styles/dark', Buffer.from(JSON.stringify(style('dark', { water: '#16181c', land: '#2a2d33', coast: '#3b4048', border: '#4c515b' }))));

const sql = [
  'PRAGMA journal_mode=DELETE;',
  'BEGIN;',
  'CREATE TABLE resources (key TEXT PRIMARY KEY, data BLOB NOT NULL, size INTEGER NOT NULL, stored_at INTEGER NOT NULL, used_at INTEGER NOT NULL);',
  'CREATE INDEX resources_used_at ON resources (used_at);',
];
for (const [key, data] of rows) {
  // Keys are made above from digits and fixed names: no quote can occur.
  sql.push(`INSERT INTO resources VALUES ('${key}', X'${data.toString('hex')}', ${data.length}, ${RELEASED_AT}, ${RELEASED_AT});`);
}
sql.push('COMMIT;');

const temp = `${output}.tmp`;
rmSync(temp, { force: true });
const run = spawnSync('sqlite3', [temp], { input: sql.join('\n'), encoding: 'utf8', maxBuffer: 64 << 20 });
if (run.error || run.status !== 0 || !existsSync(temp)) {
  console.error('make_basemap: sqlite3 failed:', run.error?.message ?? run.stderr);
  rmSync(temp, { force: true });
  process.exit(1);
}
renameSync(temp, output);
console.log(`make_basemap: ${rows.length} resources in ${output}`);
