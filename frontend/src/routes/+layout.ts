import { initLocale } from '$lib/i18n/index.svelte';

// Rendered only in the web view: no server rendering, nothing prerendered.
export const ssr = false;
export const prerender = false;
export const trailingSlash = 'ignore';

export async function load() {
  await initLocale();
  return {};
}
