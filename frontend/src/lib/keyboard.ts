// Keyboard shortcuts: one table that the key handlers and the shortcut map share.

/** What each shortcut does; each names its line of the shortcut map (`shortcuts.action.<id>`). */
export const SHORTCUT_IDS = [
  'search',
  'toggleSidebar',
  'import',
  'keyboardMap',
  'moveUp',
  'moveDown',
  'moveLeft',
  'moveRight',
  'first',
  'last',
  'pageUp',
  'pageDown',
  'open',
  'openSpace',
  'trash',
  'selectAll',
  'clearSelection',
  'purge',
  'close',
  'previous',
  'next',
  'info',
  'zoomIn',
  'zoomOut',
  'zoomReset',
  'selectText',
  'edit',
  'up',
  'down',
  'openResult',
] as const;
export type ShortcutId = (typeof SHORTCUT_IDS)[number];

export const SURFACES = ['global', 'library', 'recents', 'recentlyDeleted', 'viewer', 'editor', 'search'] as const;

export type Surface = (typeof SURFACES)[number];

export interface Shortcut {
  id: ShortcutId;
  keys: string; // "Mod+A", "ArrowLeft", "?" ...; Mod is Ctrl or Cmd
  surface: Surface;
}

const arrows = [
  ['ArrowUp', 'moveUp'],
  ['ArrowDown', 'moveDown'],
  ['ArrowLeft', 'moveLeft'],
  ['ArrowRight', 'moveRight'],
] as const;

export const SHORTCUTS: readonly Shortcut[] = [
  { id: 'search', keys: 'Mod+F', surface: 'global' },
  { id: 'toggleSidebar', keys: 'Mod+\\', surface: 'global' },
  { id: 'import', keys: 'Mod+I', surface: 'global' },
  { id: 'keyboardMap', keys: '?', surface: 'global' },
  ...arrows.map(([keys, id]) => ({ id, keys, surface: 'library' as const })),
  { id: 'first', keys: 'Home', surface: 'library' },
  { id: 'last', keys: 'End', surface: 'library' },
  { id: 'pageUp', keys: 'PageUp', surface: 'library' },
  { id: 'pageDown', keys: 'PageDown', surface: 'library' },
  { id: 'open', keys: 'Enter', surface: 'library' },
  { id: 'openSpace', keys: ' ', surface: 'library' },
  { id: 'trash', keys: 'Delete', surface: 'library' },
  { id: 'selectAll', keys: 'Mod+A', surface: 'library' },
  { id: 'clearSelection', keys: 'Escape', surface: 'library' },
  ...arrows.map(([keys, id]) => ({ id, keys, surface: 'recents' as const })),
  { id: 'trash', keys: 'Delete', surface: 'recents' },
  { id: 'selectAll', keys: 'Mod+A', surface: 'recents' },
  { id: 'clearSelection', keys: 'Escape', surface: 'recents' },
  { id: 'purge', keys: 'Delete', surface: 'recentlyDeleted' },
  { id: 'selectAll', keys: 'Mod+A', surface: 'recentlyDeleted' },
  { id: 'clearSelection', keys: 'Escape', surface: 'recentlyDeleted' },
  { id: 'close', keys: 'Escape', surface: 'viewer' },
  { id: 'previous', keys: 'ArrowLeft', surface: 'viewer' },
  { id: 'next', keys: 'ArrowRight', surface: 'viewer' },
  { id: 'info', keys: 'I', surface: 'viewer' },
  { id: 'zoomIn', keys: 'Mod++', surface: 'viewer' },
  { id: 'zoomOut', keys: 'Mod+-', surface: 'viewer' },
  { id: 'zoomReset', keys: 'Mod+0', surface: 'viewer' },
  { id: 'selectText', keys: 'Mod+A', surface: 'viewer' },
  { id: 'edit', keys: 'E', surface: 'viewer' },
  { id: 'close', keys: 'Escape', surface: 'editor' },
  { id: 'zoomIn', keys: 'Mod++', surface: 'editor' },
  { id: 'zoomOut', keys: 'Mod+-', surface: 'editor' },
  { id: 'zoomReset', keys: 'Mod+0', surface: 'editor' },
  { id: 'up', keys: 'ArrowUp', surface: 'search' },
  { id: 'down', keys: 'ArrowDown', surface: 'search' },
  { id: 'openResult', keys: 'Enter', surface: 'search' },
  { id: 'close', keys: 'Escape', surface: 'search' },
];

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey?: boolean;
  altKey?: boolean;
}

/** Whether a key event is the shortcut's key combination. */
export function matches(ev: KeyLike, keys: string): boolean {
  const mod = keys.startsWith('Mod+') && keys.length > 4;
  const key = mod ? keys.slice(4) : keys;
  if (mod !== (ev.ctrlKey || ev.metaKey)) return false;
  if (ev.altKey) return false;
  if (key === '+') return ev.key === '+' || ev.key === '=';
  return ev.key.length === 1 && key.length === 1 ? ev.key.toLowerCase() === key.toLowerCase() : ev.key === key;
}

/** Text fields keep their own keys (select-all there selects text). */
export function isTextTarget(el: EventTarget | null): boolean {
  if (!el || typeof (el as Element).tagName !== 'string') return false;
  const e = el as HTMLElement;
  const tag = e.tagName.toLowerCase();
  if (tag === 'textarea' || tag === 'select') return true;
  if (tag === 'input') {
    const type = ((e as HTMLInputElement).type || 'text').toLowerCase();
    return !['button', 'checkbox', 'radio', 'range', 'submit', 'reset', 'color', 'file', 'image'].includes(type);
  }
  return e.isContentEditable === true;
}

/** Keys whose printed name each catalogue gives (`keys.<name>`). */
export const KEY_NAMES = ['ctrl', 'space', 'home', 'end', 'pageUp', 'pageDown', 'enter', 'delete', 'escape'] as const;
export type KeyName = (typeof KEY_NAMES)[number];

const NAMED_KEYS: Record<string, KeyName> = {
  Ctrl: 'ctrl',
  ' ': 'space',
  Home: 'home',
  End: 'end',
  PageUp: 'pageUp',
  PageDown: 'pageDown',
  Enter: 'enter',
  Delete: 'delete',
  Escape: 'escape',
};

const ARROWS: Record<string, string> = { ArrowUp: '↑', ArrowDown: '↓', ArrowLeft: '←', ArrowRight: '→' };

/**
 * Shown in the shortcut map and the sidebar: Mod as Ctrl on this platform, key
 * names as the language prints them on keyboards (`name` looks up `keys.<name>`).
 */
export function keyLabel(keys: string, name: (key: `keys.${KeyName}`) => string): string {
  const parts = keys.startsWith('Mod+') && keys.length > 4 ? ['Ctrl', keys.slice(4)] : [keys];
  return parts
    .map((k) => (k in NAMED_KEYS ? name(`keys.${NAMED_KEYS[k]}`) : (ARROWS[k] ?? k)))
    .join('+');
}
