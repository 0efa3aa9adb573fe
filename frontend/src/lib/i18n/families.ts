// The message keys the page builds from a value (`mediaTypes.${key}`): each
// family is a key prefix and the list of values it is built from, so that the
// catalogue check sees every key such a call can make. The type check sees
// them too, through each value's type; a call that builds a key from a value
// not listed here fails the catalogue check.
import { BOOT_FAILURES } from '../boot';
import { NAMED_ASPECTS } from '../editor/crop';
import { RENDER_ERRORS } from '../editor/render';
import { ADJUST_FIELDS, EDITOR_TOOLS, MASK_GROUPS } from '../editor/stack';
import { KEY_NAMES, SHORTCUT_IDS, SURFACES } from '../keyboard';
import { FAILURE_CODES } from '../download/download';
import { OCR_PACKS } from '../ocr/types';
import { ALBUM_SORTS, GRID_MODES, MEDIA_TYPE_KEYS } from '../prefs/views';
import { PERFORMANCE_MODES } from '../settings/performance';
import { THEME_MODES } from '../theme.svelte';

export const MESSAGE_FAMILIES: Readonly<Record<string, readonly string[]>> = {
  mediaTypes: MEDIA_TYPE_KEYS,
  'browse.mode': GRID_MODES,
  'albums.sort': ALBUM_SORTS,
  'settings.themeMode': THEME_MODES,
  'settings.performanceModes': PERFORMANCE_MODES,
  'settings.map.failure': FAILURE_CODES,
  'settings.models.failure': FAILURE_CODES,
  'settings.models.text.pack': OCR_PACKS,
  'shortcuts.surface': SURFACES,
  'shortcuts.action': SHORTCUT_IDS,
  'splash.failures': BOOT_FAILURES,
  keys: KEY_NAMES,
  'editor.adjust': ADJUST_FIELDS,
  'editor.tool': EDITOR_TOOLS,
  'editor.subject': MASK_GROUPS,
  'editor.crop': NAMED_ASPECTS,
  'editor.render': RENDER_ERRORS,
};

/** Every key the families make. */
export function familyKeys(): string[] {
  return Object.entries(MESSAGE_FAMILIES).flatMap(([prefix, values]) => values.map((v) => `${prefix}.${v}`));
}
