import { describe, expect, it } from 'vitest';
import { SHORTCUTS, isTextTarget, keyLabel, matches } from './keyboard';

const key = (k: string, mods: { ctrl?: boolean; meta?: boolean; alt?: boolean } = {}) => ({
  key: k,
  ctrlKey: !!mods.ctrl,
  metaKey: !!mods.meta,
  altKey: !!mods.alt,
});

describe('shortcuts', () => {
  it('has the 43 entries of the keyboard map and the viewer\'s E that opens the editor', () => {
    expect(SHORTCUTS).toHaveLength(44);
    expect(SHORTCUTS.filter((s) => s.surface === 'editor').map((s) => s.keys)).toEqual(['Escape', 'Mod++', 'Mod+-', 'Mod+0']);
    expect(SHORTCUTS).toContainEqual({ id: 'edit', keys: 'E', surface: 'viewer' });
  });

  it.each([
    [key('a', { ctrl: true }), 'Mod+A', true],
    [key('A', { meta: true }), 'Mod+A', true],
    [key('a'), 'Mod+A', false],
    [key('a', { ctrl: true, alt: true }), 'Mod+A', false],
    [key('\\', { ctrl: true }), 'Mod+\\', true],
    [key('=', { ctrl: true }), 'Mod++', true],
    [key('Delete'), 'Delete', true],
    [key('Delete', { ctrl: true }), 'Delete', false],
    [key('i'), 'I', true],
  ])('%o matches %s: %s', (ev, keys, expected) => {
    expect(matches(ev, keys)).toBe(expected);
  });

  it('treats text fields, text areas, selects and editable content as text targets', () => {
    const el = (tagName: string, extra: Record<string, unknown> = {}) => ({ tagName, ...extra }) as unknown as EventTarget;
    expect(isTextTarget(el('INPUT', { type: 'text' }))).toBe(true);
    expect(isTextTarget(el('INPUT', { type: 'checkbox' }))).toBe(false);
    expect(isTextTarget(el('TEXTAREA'))).toBe(true);
    expect(isTextTarget(el('SELECT'))).toBe(true);
    expect(isTextTarget(el('DIV', { isContentEditable: true }))).toBe(true);
    expect(isTextTarget(el('BUTTON'))).toBe(false);
    expect(isTextTarget(null)).toBe(false);
  });
});

describe('keyLabel', () => {
  it('prints key names the way the language does', async () => {
    const { Translator } = await import('./i18n/catalogue');
    const { en } = await import('./i18n/catalogues/en');
    const de = (await import('./i18n/catalogues/de')).default as Record<string, string>;
    const german = new Translator('de', de, en);
    const english = new Translator('en', en, en);
    const cases: [string, string, string][] = [
      ['Mod+F', 'Ctrl+F', 'Strg+F'],
      ['Delete', 'Delete', 'Entf'],
      ['Escape', 'Esc', 'Esc'],
      ['Home', 'Home', 'Pos1'],
      ['PageUp', 'Page Up', 'Bild auf'],
      [' ', 'Space', 'Leertaste'],
      ['ArrowLeft', '←', '←'],
      ['Mod++', 'Ctrl++', 'Strg++'],
      ['?', '?', '?'],
    ];
    for (const [keys, inEnglish, inGerman] of cases) {
      expect(keyLabel(keys, (k) => english.t(k)), keys).toBe(inEnglish);
      expect(keyLabel(keys, (k) => german.t(k)), keys).toBe(inGerman);
    }
    // Every key name the table uses has a catalogue text.
    for (const s of SHORTCUTS) expect(keyLabel(s.keys, (k) => english.t(k)), s.keys).not.toMatch(/keys\./);
  });
});
