// Selection of every grid: a set of ids and an anchor for Shift ranges.

export interface Selection {
  readonly ids: ReadonlySet<string>;
  readonly anchor: string | null;
}

export interface ClickMods {
  mod?: boolean; // Ctrl or Cmd
  shift?: boolean;
}

export const EMPTY_SELECTION: Selection = { ids: new Set(), anchor: null };

/** A left click on `id`; `order` is the grid's display order. */
export function clickSelect(sel: Selection, id: string, mods: ClickMods, order: readonly string[]): Selection {
  if (mods.shift && sel.anchor !== null) {
    const a = order.indexOf(sel.anchor);
    const b = order.indexOf(id);
    if (a >= 0 && b >= 0) {
      const [lo, hi] = a <= b ? [a, b] : [b, a];
      return { ids: new Set(order.slice(lo, hi + 1)), anchor: sel.anchor };
    }
  }
  if (mods.mod) {
    const ids = new Set(sel.ids);
    if (ids.has(id)) ids.delete(id);
    else ids.add(id);
    return { ids, anchor: id };
  }
  return { ids: new Set([id]), anchor: id };
}

/** A right click keeps a selection that holds the item, else selects only it. */
export function contextSelect(sel: Selection, id: string): Selection {
  return sel.ids.has(id) ? sel : { ids: new Set([id]), anchor: id };
}

export function selectAll(order: readonly string[]): Selection {
  return { ids: new Set(order), anchor: order[0] ?? null };
}

/**
 * The selection of what a view still shows after it read its items again:
 * the same selection when all of it is still there.
 */
export function keepShown(sel: Selection, shown: Iterable<string>): Selection {
  const present = new Set(shown);
  if ([...sel.ids].every((id) => present.has(id)) && (sel.anchor === null || present.has(sel.anchor))) return sel;
  return {
    ids: new Set([...sel.ids].filter((id) => present.has(id))),
    anchor: sel.anchor !== null && present.has(sel.anchor) ? sel.anchor : null,
  };
}
