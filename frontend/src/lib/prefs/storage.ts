// The main window's view state in local storage. Every value is a string; a
// missing, unreadable or malformed value reads as the key's default, and a
// storage that cannot be reached at all behaves as empty.

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

let override: KeyValueStore | null = null;

/** Tests hand in their own store; the page uses the web view's local storage. */
export function useStore(store: KeyValueStore | null): void {
  override = store;
}

function store(): KeyValueStore | null {
  if (override) return override;
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null; // access itself can throw when storage is disabled
  }
}

export function readRaw(key: string): string | null {
  try {
    return store()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeRaw(key: string, value: string): void {
  try {
    store()?.setItem(key, value);
  } catch {
    // full or disabled storage: the choice just isn't remembered
  }
}

export function removeRaw(key: string): void {
  try {
    store()?.removeItem(key);
  } catch {
    // nothing to do
  }
}

export function readJson(key: string): unknown {
  const raw = readRaw(key);
  if (raw === null) return undefined;
  try {
    return JSON.parse(raw) as unknown;
  } catch {
    return undefined;
  }
}

export function readFlag(key: string): boolean {
  return readRaw(key) === '1';
}

export function writeFlag(key: string, on: boolean): void {
  writeRaw(key, on ? '1' : '0');
}

export function readChoice<T extends string>(key: string, allowed: readonly T[], fallback: T): T {
  const raw = readRaw(key);
  return raw !== null && (allowed as readonly string[]).includes(raw) ? (raw as T) : fallback;
}
