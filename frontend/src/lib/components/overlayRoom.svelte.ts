// The room the corner overlays (import, sync and capture progress, notices,
// toasts) keep clear of: a view over the whole window (the viewer, the editor
// over it) claims its bar along the bottom and its panel along the right, and
// the overlays stand inside what is left, above every claim.

export interface Room {
  bottom: number;
  right: number;
}

let seq = 0;
const claims: Record<number, Room> = $state({});

/** What the overlays keep clear of: the largest claim on each side. */
export function roomOf(list: readonly Room[]): Room {
  return list.reduce((r, c) => ({ bottom: Math.max(r.bottom, c.bottom), right: Math.max(r.right, c.right) }), {
    bottom: 0,
    right: 0,
  });
}

export function overlayRoom(): Room {
  return roomOf(Object.values(claims));
}

/** A claim that follows the view's measures until it is released. */
export function claimRoom(): { set(room: Room): void; release(): void } {
  const id = ++seq;
  claims[id] = { bottom: 0, right: 0 };
  return {
    set(room) {
      if (id in claims && (claims[id].bottom !== room.bottom || claims[id].right !== room.right)) claims[id] = room;
    },
    release() {
      delete claims[id];
    },
  };
}
