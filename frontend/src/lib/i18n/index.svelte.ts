// The page's language: chosen once at start, switchable from the settings.
// English is part of the page; every other catalogue is loaded on first use.
import { KEY } from '../prefs/keys';
import { readRaw, writeRaw } from '../prefs/storage';
import { en, type MessageKey } from './catalogues/en';
import { Translator, type Catalogue } from './catalogue';
import { chooseLocale, type Locale } from './locale';

const loaders: Record<Exclude<Locale, 'en'>, () => Promise<{ default: Catalogue }>> = {
  de: () => import('./catalogues/de'),
  fr: () => import('./catalogues/fr'),
  it: () => import('./catalogues/it'),
  hu: () => import('./catalogues/hu'),
  ru: () => import('./catalogues/ru'),
  ja: () => import('./catalogues/ja'),
  zh: () => import('./catalogues/zh'),
};

const loaded = new Map<Locale, Catalogue>([['en', en]]);

async function catalogue(locale: Locale): Promise<Catalogue> {
  const have = loaded.get(locale);
  if (have) return have;
  try {
    const mod = await loaders[locale as Exclude<Locale, 'en'>]();
    loaded.set(locale, mod.default);
    return mod.default;
  } catch (err) {
    console.error(`[i18n] failed to load the ${locale} catalogue`, err);
    return en; // shown in English rather than not at all
  }
}

let current = $state(new Translator('en', en, en));

export const i18n = {
  get locale(): Locale {
    return current.locale;
  },
  /** Formats a message of the current language. Reactive in templates. */
  t(key: MessageKey, values?: Record<string, string | number>): string {
    return current.t(key, values);
  },
};

export type { MessageKey };

/** A message of the current language; the key must be one of the English catalogue's. */
export const t = (key: MessageKey, values?: Record<string, string | number>) => i18n.t(key, values);

async function apply(locale: Locale): Promise<void> {
  const messages = await catalogue(locale);
  current = new Translator(locale, messages, en);
  if (typeof document !== 'undefined') document.documentElement.lang = locale;
}

/** Picks the start-up language from storage and the browser, and loads it. */
export async function initLocale(): Promise<void> {
  const browser = typeof navigator === 'undefined' ? null : navigator.language;
  await apply(chooseLocale(readRaw(KEY.locale), browser));
}

/** The settings' language choice: remembered, then shown. */
export async function setLocale(locale: Locale): Promise<void> {
  writeRaw(KEY.locale, locale);
  await apply(locale);
}
