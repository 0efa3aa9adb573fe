// What a toolbar of fixed width shows: the actions that fit in the room left,
// the most important first, the rest in its overflow menu; and the zoom label
// the viewer and the editor show.

/** One action as the fitting sees it: its width in the bar and its rank (0 first to stay). */
export interface FitItem {
  width: number;
  rank: number;
}

/**
 * Which items stay in the bar (true) and which go into the menu, given the
 * `room` they share, the `gap` before each item and the width of the menu's
 * button. All fit: none go. Otherwise the button takes its place and the items
 * stay in rank order while they fit; after the first that does not, none
 * further down the ranks stays, so a less important one never displaces it.
 */
export function fitActions(items: readonly FitItem[], room: number, gap: number, moreWidth: number): boolean[] {
  const total = items.reduce((sum, i) => sum + gap + i.width, 0);
  if (total <= room) return items.map(() => true);
  const kept = items.map(() => false);
  let left = room - gap - moreWidth;
  const order = items.map((_, i) => i).sort((a, b) => items[a].rank - items[b].rank || a - b);
  for (const i of order) {
    const need = gap + items[i].width;
    if (need > left) break;
    kept[i] = true;
    left -= need;
  }
  return kept;
}

/**
 * The zoom label: the shown scale against the original's pixels (the fitted
 * scale times the zoom), as a whole percentage; empty while the fitted scale
 * is not known yet, so that no guess is shown before it.
 */
export function zoomLabel(fitted: number | null, zoom: number): string {
  if (fitted === null || !Number.isFinite(fitted) || fitted <= 0) return '';
  return `${Math.round(fitted * zoom * 100)}%`;
}
