// Theme: the mode is a library setting; the splash, which has no library,
// learns it from the program's remembered copy.
import { invoke } from './ipc/bridge';

export const THEME_MODES = ['light', 'dark', 'system'] as const;
export type ThemeMode = (typeof THEME_MODES)[number];

export function asThemeMode(v: unknown): ThemeMode {
  return (THEME_MODES as readonly unknown[]).includes(v) ? (v as ThemeMode) : 'system';
}

export function resolveTheme(mode: ThemeMode, prefersDark: boolean): 'light' | 'dark' {
  return mode === 'system' ? (prefersDark ? 'dark' : 'light') : mode;
}

const state = $state({ mode: 'system' as ThemeMode, resolved: 'light' as 'light' | 'dark' });

function prefersDark(): boolean {
  return typeof matchMedia === 'function' && matchMedia('(prefers-color-scheme: dark)').matches;
}

function paint(): void {
  state.resolved = resolveTheme(state.mode, prefersDark());
  if (typeof document === 'undefined') return;
  const root = document.documentElement;
  root.classList.toggle('dark', state.resolved === 'dark');
  root.style.colorScheme = state.resolved;
}

export const theme = {
  get mode(): ThemeMode {
    return state.mode;
  },
  get resolved(): 'light' | 'dark' {
    return state.resolved;
  },
};

export function applyMode(mode: ThemeMode): void {
  state.mode = mode;
  paint();
}

/** Follows the system colour scheme live; returns the unsubscribe. */
export function followSystemScheme(): () => void {
  if (typeof matchMedia !== 'function') return () => {};
  const mq = matchMedia('(prefers-color-scheme: dark)');
  const onChange = () => paint();
  mq.addEventListener('change', onChange);
  return () => mq.removeEventListener('change', onChange);
}

async function remember(mode: ThemeMode): Promise<void> {
  try {
    await invoke('app_theme_remember', { mode });
  } catch (err) {
    console.warn('[theme] the splash will not know the theme:', err);
  }
}

/** Main window: the library's theme, or system when none can be read. */
export async function loadLibraryTheme(): Promise<void> {
  let mode: ThemeMode = 'system';
  try {
    mode = asThemeMode(await invoke('library_settings_get', { key: 'theme' }));
  } catch {
    mode = 'system';
  }
  applyMode(mode);
  // Only the splash of the next start reads it back: nothing here waits for
  // the configuration file to be written.
  void remember(mode);
}

/** Applies at once; restores the previous mode when the library refuses it. */
export async function changeTheme(mode: ThemeMode): Promise<void> {
  const previous = state.mode;
  applyMode(mode);
  try {
    await invoke('library_settings_set', { key: 'theme', value: mode });
  } catch (err) {
    applyMode(previous);
    throw err;
  }
  await remember(mode);
}

/** Splash: the program's remembered mode, system for anything unknown. */
export async function loadRememberedTheme(): Promise<void> {
  let mode: ThemeMode = 'system';
  try {
    mode = asThemeMode(await invoke('app_theme_get'));
  } catch {
    mode = 'system';
  }
  applyMode(mode);
}
