// The tag picker's grouping and the hand-over of a tag from the viewer to the
// search view.
import type { LibraryTag, TagTheme } from './types';

// Themes in their rank order, each with its labels by name in the locale.
export function groupByTheme(tags: LibraryTag[], locale: string): TagTheme[] {
  const byId = new Map<string, TagTheme>();
  for (const tag of tags) {
    let theme = byId.get(tag.theme);
    if (!theme) {
      theme = { id: tag.theme, name: tag.theme_name, rank: tag.theme_rank, tags: [] };
      byId.set(tag.theme, theme);
    }
    theme.tags.push(tag);
  }
  const collator = new Intl.Collator(locale);
  const themes = [...byId.values()].sort((a, b) => a.rank - b.rank);
  for (const theme of themes) theme.tags.sort((a, b) => collator.compare(a.name, b.name));
  return themes;
}

// The id of the label shown as `name` in the viewer, among the library's tags.
export function idOfName(tags: LibraryTag[], name: string): string | null {
  return tags.find((t) => t.name === name)?.id ?? null;
}

// Labels kept only once, in the order first chosen.
export function toggle(selected: string[], id: string): string[] {
  return selected.includes(id) ? selected.filter((s) => s !== id) : [...selected, id];
}

// The photos of both searches, in the order of the first.
export function bothIds(first: { id: string }[], second: { id: string }[]): Set<string> {
  const inSecond = new Set(second.map((r) => r.id));
  return new Set(first.filter((r) => inSecond.has(r.id)).map((r) => r.id));
}

// What the search shows for a text, for tags, or for both: with both, the
// text's results with only the photos that also carry every tag.
export function combine<T extends { photos: { rows: { id: string }[] } }>(byText: T | null, byTags: T | null): T | null {
  if (!byText || !byTags) return byText ?? byTags;
  const keep = bothIds(byText.photos.rows, byTags.photos.rows);
  return { ...byText, photos: { ...byText.photos, rows: byText.photos.rows.filter((r) => keep.has(r.id)) } };
}
