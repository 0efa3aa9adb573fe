// The tag commands' replies as the program sends them.

export interface LibraryTag {
  id: string;
  name: string;
  names: string[];
  count: number;
  theme: string;
  theme_name: string;
  theme_rank: number;
}

export interface TagsStatus {
  backend: string;
  model_installed: boolean;
  runtime_installed: boolean;
  counts: { pending: number; tagged: number };
  will_tag: boolean;
  labels_available: boolean;
  unavailable_reason: string | null;
  /** The files of the set, as the model setup row lists them. */
  models: { filename: string; path: string; present: boolean; size_bytes: number; downloadable: boolean; load_error?: string | null }[];
}

// One theme of the picker: its name, rank and labels in the order given.
export interface TagTheme {
  id: string;
  name: string;
  rank: number;
  tags: LibraryTag[];
}
