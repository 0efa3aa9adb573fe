// The library's geotagged assets on the map: one GeoJSON point each, clustered
// by the map; every marker shows the newest asset it stands for.
import type { GeoPoint } from '../ipc/commands';

export interface PointProps {
  id: string;
  /** The asset's place in the program's order (newest first). */
  order: number;
}

export interface PointFeature {
  type: 'Feature';
  geometry: { type: 'Point'; coordinates: [number, number] };
  properties: PointProps;
}

export interface PointCollection {
  type: 'FeatureCollection';
  features: PointFeature[];
}

/** Points with coordinates a map can place; the program's order is kept. */
export function pointFeatures(points: readonly GeoPoint[]): PointCollection {
  const features: PointFeature[] = [];
  points.forEach((p, order) => {
    if (!Number.isFinite(p.latitude) || !Number.isFinite(p.longitude)) return;
    if (Math.abs(p.latitude) > 90 || Math.abs(p.longitude) > 180) return;
    features.push({
      type: 'Feature',
      geometry: { type: 'Point', coordinates: [p.longitude, p.latitude] },
      properties: { id: p.asset_id, order },
    });
  });
  return { type: 'FeatureCollection', features };
}

/** The cluster property that names a cluster's newest member. */
export const CLUSTER_PROPERTIES = { first: ['min', ['get', 'order']] } as const;

/** [[west, south], [east, north]] around every point, or null without points. */
export function pointBounds(fc: PointCollection): [[number, number], [number, number]] | null {
  if (fc.features.length === 0) return null;
  let w = Infinity;
  let s = Infinity;
  let e = -Infinity;
  let n = -Infinity;
  for (const f of fc.features) {
    const [lng, lat] = f.geometry.coordinates;
    w = Math.min(w, lng);
    e = Math.max(e, lng);
    s = Math.min(s, lat);
    n = Math.max(n, lat);
  }
  return [
    [w, s],
    [e, n],
  ];
}

/** One marker on screen: a single asset or a cluster of them. */
export interface Marker {
  key: string;
  lngLat: [number, number];
  count: number;
  /** The asset whose thumbnail the marker shows. */
  assetId: string;
  clusterId: number | null;
}

interface SourceFeature {
  geometry: { type: string; coordinates?: unknown };
  properties: Record<string, unknown> | null;
}

/**
 * The markers of the source's rendered features. A feature that lies on the
 * border of two tiles comes once from each: the first one counts.
 */
export function markersOf(features: readonly SourceFeature[], order: readonly string[]): Marker[] {
  const out = new Map<string, Marker>();
  for (const f of features) {
    const p = f.properties ?? {};
    const coords = f.geometry.type === 'Point' ? (f.geometry.coordinates as [number, number]) : null;
    if (!coords) continue;
    if (p.cluster) {
      const clusterId = Number(p.cluster_id);
      const first = Number(p.first);
      const assetId = order[first];
      if (!Number.isInteger(clusterId) || !assetId) continue;
      const key = `c${clusterId}`;
      if (!out.has(key)) {
        out.set(key, { key, lngLat: [coords[0], coords[1]], count: Number(p.point_count) || 0, assetId, clusterId });
      }
    } else if (typeof p.id === 'string') {
      const key = `a${p.id}`;
      if (!out.has(key)) out.set(key, { key, lngLat: [coords[0], coords[1]], count: 1, assetId: p.id, clusterId: null });
    }
  }
  return [...out.values()];
}

/** Leaves of a cluster in the program's order (newest first). */
export function leafIds(leaves: readonly SourceFeature[]): string[] {
  return leaves
    .map((l) => l.properties ?? {})
    .filter((p): p is { id: string; order: number } => typeof p.id === 'string')
    .sort((a, b) => Number(a.order) - Number(b.order))
    .map((p) => p.id);
}
