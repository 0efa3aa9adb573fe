// Keeps the keyboard inside a modal dialog: Tab and Shift+Tab go round its
// controls, Escape asks it to close, and when it goes the focus returns to
// what had it before (the button that opened it), so a keyboard user is not
// left at the top of the page.

/** What can take the focus with Tab. */
export const TABBABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[contenteditable="true"]',
  '[tabindex]:not([tabindex="-1"])',
].join(', ');

/** The element side of the trap, as far as it needs one (the DOM's, or a test's). */
export interface TrapElement {
  focus(): void;
  getClientRects(): { length: number };
  isConnected: boolean;
}

export interface TrapRoot<E extends TrapElement> extends TrapElement {
  querySelectorAll(selector: string): Iterable<E>;
  contains(other: unknown): boolean;
}

export interface TrapKey {
  key: string;
  shiftKey: boolean;
  preventDefault(): void;
}

/**
 * The element Tab (or, `back`, Shift+Tab) moves to from `current` among the
 * dialog's tabbable ones in order: round from the last to the first and back,
 * and to the first (or last) from anywhere else. Null when there is none.
 */
export function nextInCycle<E>(items: readonly E[], current: E | null, back: boolean): E | null {
  if (items.length === 0) return null;
  const at = current === null ? -1 : items.indexOf(current);
  if (at < 0) return back ? items[items.length - 1] : items[0];
  return items[(at + (back ? items.length - 1 : 1)) % items.length];
}

export interface FocusTrap {
  /** Handles a key on the dialog; true when it was the trap's (Tab, Escape). */
  key(ev: TrapKey): boolean;
  /** Brings a focus that left the dialog back into it. */
  keepInside(target: unknown): void;
  /** The dialog goes: the focus returns to where it was before it opened. */
  release(): void;
}

/**
 * Starts a trap on `root`: the focus goes to `initial` when given, else to the
 * first tabbable element, else to the root itself (which must then have
 * tabindex -1). `active` reads the element that has the focus.
 */
export function createFocusTrap<E extends TrapElement>(
  root: TrapRoot<E>,
  opts: { active: () => unknown; onEscape: () => void; initial?: E | null },
): FocusTrap {
  const opener = opts.active() as TrapElement | null;
  const tabbable = () => [...root.querySelectorAll(TABBABLE)].filter((e) => e.getClientRects().length > 0);
  const start = () => (opts.initial ?? tabbable()[0] ?? root).focus();
  start();
  return {
    key(ev) {
      if (ev.key === 'Escape') {
        ev.preventDefault();
        opts.onEscape();
        return true;
      }
      if (ev.key !== 'Tab') return false;
      ev.preventDefault();
      const items = tabbable();
      const current = opts.active() as E | null;
      (nextInCycle(items, current, ev.shiftKey) ?? root).focus();
      return true;
    },
    keepInside(target) {
      if (target !== root && !root.contains(target)) start();
    },
    release() {
      if (opener && opener.isConnected && typeof opener.focus === 'function') opener.focus();
    },
  };
}
