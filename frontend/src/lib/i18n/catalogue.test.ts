import { IntlMessageFormat } from 'intl-messageformat';
import { describe, expect, it } from 'vitest';
import { Translator } from './catalogue';
import { en } from './catalogues/en';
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
