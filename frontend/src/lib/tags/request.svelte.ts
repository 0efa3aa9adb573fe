// A tag the viewer asks the search view to show: its display name, and a
// number that moves with every request so the same tag asked twice counts.
import { navigate } from '$lib/app.svelte';

export const tagRequest = $state({ name: null as string | null, seq: 0 });

export function searchForTag(name: string): void {
  tagRequest.name = name;
  tagRequest.seq += 1;
  navigate({ view: 'search', albumId: null, mediaType: null });
}
