import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { ShellBridge } from './ipc/bridge';
import { applyMode, changeTheme, loadLibraryTheme, loadRememberedTheme, resolveTheme, theme } from './theme.svelte';

type Reply = (args: Record<string, unknown>) => unknown;

let calls: [string, Record<string, unknown>][];
function install(replies: Record<string, Reply>) {
  calls = [];
  const bridge = {
    invoke: async (cmd: string, args: Record<string, unknown>) => {
      calls.push([cmd, args]);
      const r = replies[cmd];
      if (!r) throw `no reply for ${cmd}`;
      return r(args);
    },
  } as unknown as ShellBridge;
  (globalThis as { window?: unknown }).window = { __VORNELIC__: bridge };
}

beforeEach(() => applyMode('system'));
afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe('theme', () => {
  it('resolves system from the colour-scheme preference', () => {
    expect(resolveTheme('system', true)).toBe('dark');
    expect(resolveTheme('system', false)).toBe('light');
    expect(resolveTheme('light', true)).toBe('light');
  });

  it('loads the library setting and tells the splash; unknown values and failed reads mean system', async () => {
    install({ library_settings_get: () => 'dark', app_theme_remember: () => null });
    await loadLibraryTheme();
    expect(theme.mode).toBe('dark');
    expect(calls).toEqual([
      ['library_settings_get', { key: 'theme' }],
      ['app_theme_remember', { mode: 'dark' }],
    ]);

    install({ library_settings_get: () => 'sepia', app_theme_remember: () => null });
    await loadLibraryTheme();
    expect(theme.mode).toBe('system');

    install({
      library_settings_get: () => {
        throw 'no library is currently open';
      },
      app_theme_remember: () => null,
    });
    await loadLibraryTheme();
    expect(theme.mode).toBe('system');
  });

  it('a change applies at once and is remembered for the splash', async () => {
    install({ library_settings_set: () => null, app_theme_remember: () => null });
    const pending = changeTheme('dark');
    expect(theme.mode).toBe('dark'); // before the reply
    await pending;
    expect(calls).toEqual([
      ['library_settings_set', { key: 'theme', value: 'dark' }],
      ['app_theme_remember', { mode: 'dark' }],
    ]);
  });

  it('a refused change restores the previous mode and tells the splash nothing', async () => {
    applyMode('light');
    install({
      library_settings_set: () => {
        throw 'database error: database is locked';
      },
      app_theme_remember: () => null,
    });
    await expect(changeTheme('dark')).rejects.toBe('database error: database is locked');
    expect(theme.mode).toBe('light');
    expect(calls.map((c) => c[0])).toEqual(['library_settings_set']);
  });

  it('the splash keeps system for an unknown remembered mode', async () => {
    install({ app_theme_get: () => 'Dark' });
    await loadRememberedTheme();
    expect(theme.mode).toBe('system');
    install({ app_theme_get: () => 'light' });
    await loadRememberedTheme();
    expect(theme.mode).toBe('light');
  });
});
