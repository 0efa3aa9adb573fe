export const LOCALES = ['en', 'de', 'it', 'fr', 'hu', 'ru', 'ja', 'zh'] as const;
export type Locale = (typeof LOCALES)[number];

/** Each language named in itself, for the language picker. */
export const LOCALE_NAMES: Record<Locale, string> = {
  en: 'English',
  de: 'Deutsch',
  it: 'Italiano',
  fr: 'Français',
  hu: 'Magyar',
  ru: 'Русский',
  ja: '日本語',
  zh: '中文',
};

export function isLocale(code: unknown): code is Locale {
  return typeof code === 'string' && (LOCALES as readonly string[]).includes(code);
}

/**
 * The stored choice when it is one of ours; else the browser's language, an
 * exact code first, then its part before the first hyphen; else English.
 */
export function chooseLocale(stored: string | null | undefined, browserLanguage: string | null | undefined): Locale {
  if (isLocale(stored)) return stored;
  const lang = (browserLanguage ?? '').toLowerCase();
  if (isLocale(lang)) return lang;
  const base = lang.split('-')[0];
  if (isLocale(base)) return base;
  return 'en';
}
