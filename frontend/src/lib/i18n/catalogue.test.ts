import { IntlMessageFormat } from 'intl-messageformat';
import { describe, expect, it } from 'vitest';
import { Translator } from './catalogue';
import { en } from './catalogues/en';
import { MESSAGE_FAMILIES, familyKeys } from './families';
import { LOCALES } from './locale';

const others = LOCALES.filter((l) => l !== 'en');

/** Argument names a message uses, from its parsed form (nested plural and select branches included). */
function argumentNames(text: string): string[] {
  const names = new Set<string>();
  type Node = { type: number; value?: unknown; options?: Record<string, { value: Node[] }> };
  const walk = (nodes: Node[]) => {
    for (const n of nodes) {
      // literal (0) and pound (7) carry no argument
      if (n.type !== 0 && n.type !== 7 && typeof n.value === 'string') names.add(n.value);
      for (const opt of Object.values(n.options ?? {})) walk(opt.value);
    }
  };
  walk(new IntlMessageFormat(text, 'en').getAst() as Node[]);
  return [...names].sort();
}

describe('catalogues', () => {
  it.each(others)('%s has exactly the English keys, each a valid message with the same arguments', async (locale) => {
    const messages = (await import(`./catalogues/${locale}.ts`)).default as Record<string, string>;
    expect(Object.keys(messages).sort()).toEqual(Object.keys(en).sort());
    for (const [key, text] of Object.entries(messages)) {
      expect(() => new IntlMessageFormat(text, locale), `${locale} ${key}`).not.toThrow();
      expect(argumentNames(text), `${locale} ${key}`).toEqual(argumentNames(en[key as keyof typeof en]));
    }
  });

  it('English messages all parse', () => {
    for (const [key, text] of Object.entries(en)) {
      expect(() => new IntlMessageFormat(text, 'en'), key).not.toThrow();
    }
  });
});

// The page's sources as text.
function sources(): { file: string; text: string }[] {
  const files = import.meta.glob(['/src/**/*.ts', '/src/**/*.svelte', '!/src/**/*.test.ts'], {
    query: '?raw',
    import: 'default',
    eager: true,
  }) as Record<string, string>;
  return Object.entries(files).map(([file, text]) => ({ file, text }));
}

describe('message families', () => {
  it.each(LOCALES)('%s has every key a family makes', async (locale) => {
    const messages = (await import(`./catalogues/${locale}.ts`)).default ?? en;
    const missing = familyKeys().filter((k) => typeof messages[k] !== 'string');
    expect(missing).toEqual([]);
  });

  it('lists every key prefix the sources build a key from', () => {
    // A template whose fixed head is a dotted key: `settings.themeMode.${mode}`.
    const built = /\(\s*`([A-Za-z_][\w.]*)\.\$\{/g;
    const unlisted: string[] = [];
    let seen = 0;
    for (const { file, text } of sources()) {
      for (const m of text.matchAll(built)) {
        seen++;
        if (!(m[1] in MESSAGE_FAMILIES)) unlisted.push(`${file}: ${m[1]}`);
      }
    }
    expect(unlisted).toEqual([]);
    // The scan finds the families' own calls (it has not gone blind).
    expect(seen).toBeGreaterThanOrEqual(Object.keys(MESSAGE_FAMILIES).length);
  });
});

describe('Translator', () => {
  it('falls back to English for a missing or broken key, and shows unknown keys as themselves', () => {
    const tr = new Translator('de', { 'a.hello': 'Hallo {name}', 'a.broken': '{oops' }, {
      'a.hello': 'Hello {name}',
      'a.only': 'Only English',
      'a.broken': 'Fine',
    });
    expect(tr.t('a.hello', { name: 'Ada' })).toBe('Hallo Ada');
    expect(tr.t('a.only')).toBe('Only English');
    expect(tr.t('a.broken')).toBe('Fine');
    expect(tr.t('a.nowhere')).toBe('a.nowhere');
  });

  it('formats plurals per language', () => {
    const tr = new Translator('en', en, en);
    expect(tr.t('library.stats', { count: 1, size: '1 MB' })).toBe('1 item · 1 MB');
    expect(tr.t('library.stats', { count: 12408, size: '86.4 GB' })).toBe('12,408 items · 86.4 GB');
  });
});
