import { IntlMessageFormat } from 'intl-messageformat';
import type { Locale } from './locale';

export type Catalogue = Record<string, string>;

/**
 * Formats dotted message keys from one catalogue with English underneath:
 * a key the catalogue lacks, or whose text does not parse, comes from English;
 * a key English lacks shows as itself so the gap is visible.
 */
export class Translator {
  readonly #cache = new Map<string, IntlMessageFormat | null>();

  constructor(
    readonly locale: Locale,
    readonly messages: Catalogue,
    readonly english: Catalogue,
  ) {}

  #format(key: string): IntlMessageFormat | null {
    if (this.#cache.has(key)) return this.#cache.get(key)!;
    let fmt: IntlMessageFormat | null = null;
    for (const [text, loc] of [
      [this.messages[key], this.locale],
      [this.english[key], 'en'],
    ] as const) {
      if (text === undefined) continue;
      try {
        fmt = new IntlMessageFormat(text, loc);
        break;
      } catch {
        // a broken translation falls back to English
      }
    }
    this.#cache.set(key, fmt);
    return fmt;
  }

  t(key: string, values?: Record<string, string | number>): string {
    const fmt = this.#format(key);
    if (!fmt) return key;
    try {
      return String(fmt.format(values));
    } catch {
      return key;
    }
  }
}
