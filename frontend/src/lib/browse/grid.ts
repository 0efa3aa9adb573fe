// The grid's arithmetic, free of the page: which rows to render, which
// thumbnails to prefetch, and appending pages without gaps or repeats.
import type { GridItem } from './types';

export interface Layout {
  columns: number;
  /** A tile's side: the columns share the whole width, so no strip is left over on the right. */
  cell: number;
  rowHeight: number;
  rowCount: number;
}

export function layoutFor(width: number, tile: number, gap: number, items: number, rowExtra = 0): Layout {
  const columns = Math.max(1, Math.floor((width + gap) / (tile + gap)));
  const cell = Math.max(tile, Math.floor(((width - gap * (columns - 1)) / columns) * 100) / 100);
  return { columns, cell, rowHeight: cell + gap + rowExtra, rowCount: Math.ceil(items / columns) };
}

/** Rows [first, end) to render: from two viewport heights above to three below. */
export function renderedRows(layout: Layout, scrollTop: number, viewport: number): [number, number] {
  if (layout.rowCount === 0 || layout.rowHeight <= 0) return [0, 0];
  const first = Math.max(0, Math.floor((scrollTop - 2 * viewport) / layout.rowHeight));
  const end = Math.min(layout.rowCount, Math.ceil((scrollTop + 4 * viewport) / layout.rowHeight));
  return [first, Math.max(first, end)];
}

/**
 * The rows to render in order: the range `renderedRows` gives, and the row of
 * the focused tile besides when it is outside it (the tile that has the
 * keyboard focus must stay in the page, or the focus drops to the page's body).
 */
export function rowsWithFocus(range: [number, number], focusRow: number | null): number[] {
  const rows: number[] = [];
  if (focusRow !== null && focusRow >= 0 && focusRow < range[0]) rows.push(focusRow);
  for (let r = range[0]; r < range[1]; r++) rows.push(r);
  if (focusRow !== null && focusRow >= range[1]) rows.push(focusRow);
  return rows;
}

/**
 * A tile's accessible name: its kind, its capture time (or `undated`) and its
 * marks, as a screen reader reads it out.
 */
export function tileName(
  item: Pick<GridItem, 'kind' | 'favorite' | 'missing' | 'time'>,
  words: { photo: string; video: string; undated: string; favorite: string; missing: string },
  formatTime: (unixMs: number) => string,
): string {
  const parts = [item.kind === 'video' ? words.video : words.photo];
  parts.push(item.time === null || item.time === undefined ? words.undated : formatTime(item.time));
  if (item.favorite) parts.push(words.favorite);
  if (item.missing) parts.push(words.missing);
  return parts.join(', ');
}

/**
 * Thumbnail paths of the rows within three viewport heights beyond the visible
 * area in the scroll direction: below when going down, above (nearest first)
 * when going up.
 */
export function prefetchPaths(
  layout: Layout,
  items: readonly GridItem[],
  scrollTop: number,
  viewport: number,
  down: boolean,
): string[] {
  if (layout.rowHeight <= 0) return [];
  const visibleFirst = Math.floor(scrollTop / layout.rowHeight);
  const visibleEnd = Math.ceil((scrollTop + viewport) / layout.rowHeight);
  const span = Math.ceil((3 * viewport) / layout.rowHeight);
  const rows: number[] = [];
  if (down) {
    for (let r = visibleEnd; r < Math.min(layout.rowCount, visibleEnd + span); r++) rows.push(r);
  } else {
    for (let r = visibleFirst - 1; r >= Math.max(0, visibleFirst - span); r--) rows.push(r);
  }
  const paths: string[] = [];
  for (const r of rows) {
    for (let i = r * layout.columns; i < Math.min(items.length, (r + 1) * layout.columns); i++) {
      const p = items[i].thumb;
      if (p) paths.push(p);
    }
  }
  return paths;
}

export function sameList(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((v, i) => v === b[i]);
}

export interface Page<T> {
  items: T[];
  next: string | null;
}

/** Keyset pages appended in order; one request at a time; an id already shown is never repeated. */
export class PagedList<T extends { id: string }> {
  items: T[] = [];
  #seen = new Set<string>();
  #cursor: string | null = null;
  #done = false;
  #loading: Promise<void> | null = null;

  constructor(private readonly fetch: (cursor: string | null) => Promise<Page<T>>) {}

  get done(): boolean {
    return this.#done;
  }

  /**
   * Reads the list again from its start, as many items as it held (at least
   * one page), and takes the new pages in one step: what is shown is never a
   * half-read list. The library changed under it; items may have come, gone
   * or moved.
   */
  async reload(): Promise<void> {
    while (this.#loading) await this.#loading.catch(() => {});
    const want = this.items.length;
    const run = (async () => {
      const items: T[] = [];
      const seen = new Set<string>();
      let cursor: string | null = null;
      let done = false;
      do {
        const page = await this.fetch(cursor);
        for (const item of page.items) {
          if (seen.has(item.id)) continue;
          seen.add(item.id);
          items.push(item);
        }
        cursor = page.next;
        done = page.next === null;
      } while (!done && items.length < want);
      this.items = items;
      this.#seen = seen;
      this.#cursor = cursor;
      this.#done = done;
    })();
    this.#loading = run.finally(() => {
      this.#loading = null;
    });
    return this.#loading;
  }

  /** Loads the next page unless one is loading or the list is complete. */
  more(): Promise<void> {
    if (this.#done) return Promise.resolve();
    if (this.#loading) return this.#loading;
    this.#loading = this.fetch(this.#cursor)
      .then((page) => {
        for (const item of page.items) {
          if (this.#seen.has(item.id)) continue;
          this.#seen.add(item.id);
          this.items.push(item);
        }
        this.#cursor = page.next;
        this.#done = page.next === null;
      })
      .finally(() => {
        this.#loading = null;
      });
    return this.#loading;
  }
}

/** The grid index the key moves to, or null when the key is no move. */
export function moveIndex(key: string, index: number, count: number, columns: number, rowsPerPage: number): number | null {
  if (count === 0) return null;
  const clamp = (i: number) => Math.min(count - 1, Math.max(0, i));
  switch (key) {
    case 'ArrowLeft':
      return clamp(index - 1);
    case 'ArrowRight':
      return clamp(index + 1);
    case 'ArrowUp':
      return clamp(index - columns);
    case 'ArrowDown':
      return clamp(index + columns);
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    case 'PageUp':
      return clamp(index - columns * rowsPerPage);
    case 'PageDown':
      return clamp(index + columns * rowsPerPage);
    default:
      return null;
  }
}

/** The timeline cursor text: the capture time (nothing for an undated asset), a bar, the id. */
export function pageCursor(captureTime: number | null, id: string): string {
  return `${captureTime === null ? '' : String(captureTime)}|${id}`;
}

/**
 * The UUID text just below `id` in the catalog's text order (lower-case hex, so
 * the order of the 128-bit numbers), or null for the nil UUID.
 */
export function uuidBefore(id: string): string | null {
  const hex = id.toLowerCase().replaceAll('-', '');
  if (!/^[0-9a-f]{32}$/.test(hex)) return null;
  const n = BigInt(`0x${hex}`);
  if (n === 0n) return null;
  const h = (n - 1n).toString(16).padStart(32, '0');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

/**
 * A bucket's assets as timeline pages: a bucket is one stretch of the timeline
 * (its capture-time range, or the undated tail), so its rows are the timeline's
 * from just before its first asset on. `ids` is the bucket's membership, in
 * order; pages stop at the first row that is not a member or once every member
 * came.
 */
export function bucketPages<T extends { id: string }>(
  ids: readonly string[],
  firstCursor: string,
  fetchPage: (cursor: string) => Promise<Page<T>>,
): (cursor: string | null) => Promise<Page<T>> {
  const members = new Set(ids);
  let taken = 0;
  return async (cursor) => {
    if (taken >= members.size) return { items: [], next: null };
    const page = await fetchPage(cursor ?? firstCursor);
    const items: T[] = [];
    for (const item of page.items) {
      if (!members.has(item.id) || taken >= members.size) return { items, next: null };
      items.push(item);
      taken++;
    }
    return { items, next: taken >= members.size ? null : page.next };
  };
}

export interface Section<T> {
  key: number;
  /** The index of the section's first item in the whole list. */
  start: number;
  items: T[];
}

/** The list cut into runs of items with the same key, in list order (memories by capture year). */
export function sections<T extends { id: string }>(items: readonly T[], keyOf: (item: T) => number): Section<T>[] {
  const out: Section<T>[] = [];
  items.forEach((item, i) => {
    const key = keyOf(item);
    const last = out[out.length - 1];
    if (last && last.key === key) last.items.push(item);
    else out.push({ key, start: i, items: [item] });
  });
  return out;
}
