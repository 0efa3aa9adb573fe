// The list that Mod+A selects in: the grid on screen registers itself.
let current: (() => void) | null = null;

export function registerSelectable(selectAll: () => void): () => void {
  current = selectAll;
  return () => {
    if (current === selectAll) current = null;
  };
}

export function selectAllInCurrentList(): boolean {
  if (!current) return false;
  current();
  return true;
}
