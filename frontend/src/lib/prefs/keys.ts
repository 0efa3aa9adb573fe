export const KEY = {
  locale: 'vornelic:locale',
  mainView: 'vornelic:main-view',
  navOrder: 'vornelic:nav-order',
  mediaTypesOrder: 'vornelic:media-types-order',
  mediaTypesOpen: 'vornelic:media-types-open',
  sidebarCollapsed: 'vornelic:sidebar-collapsed',
  gridMode: 'vornelic:grid-mode',
  albumsSort: 'vornelic:albums-sort',
  peopleView: 'vornelic:people-view',
  peopleSort: 'vornelic:people-sort',
  peoplePickerSort: 'vornelic:people-picker-sort',
  peopleSetupOptedOut: 'vornelic:people-setup-opted-out',
  editorSnapScale: 'vornelic:editor-snap-scale',
  updateDismissedVersion: 'vornelic:update-dismissed-version',
  /** Left over from older builds; dropped whenever the sidebar is created. */
  albumsOpen: 'vornelic:albums-open',
} as const;
