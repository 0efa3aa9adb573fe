// Views stay mounted when the library changes under them (an import, other
// devices' changes, files changed in the folder): each reloads its own data in
// place, so that its scroll position, selection and open menus stay.
import { untrack } from 'svelte';
import { app } from '$lib/app.svelte';

/**
 * Runs `reload` each time the library's content changes while the calling
 * component is mounted (not at the start: the component loads its data then).
 * Called while the component initialises.
 */
export function onLibraryChange(reload: () => void): void {
  let seen = app.libraryGeneration;
  $effect(() => {
    const generation = app.libraryGeneration;
    if (generation === seen) return;
    seen = generation;
    untrack(reload);
  });
}
