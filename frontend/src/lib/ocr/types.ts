// Text recognition's replies (ocr_status, ocr_asset_texts, ocr_recognize_asset).

export const OCR_PACKS = ['latin', 'cjk', 'cyrillic'] as const;
export type OcrPackId = (typeof OCR_PACKS)[number];

/** One recognised line: eight numbers x0, y0 … x3, y3 (top-left first, clockwise) in the page's pixels. */
export interface OcrLine {
  quad: (number | null)[];
  text: string;
  confidence: number | null;
}

/** The recognised text of one photo, in the pixels of the upright image the recogniser saw. */
export interface OcrPage {
  source_w: number;
  source_h: number;
  lines: OcrLine[];
}

export interface OcrStatus {
  backend: string;
  detector_installed: boolean;
  runtime_installed: boolean;
  packs: { id: OcrPackId; installed: boolean }[];
  counts: { pending: number; scanned: number };
  will_recognize: boolean;
  /** The files of the set, as the model setup row lists them. */
  models: { filename: string; path: string; present: boolean; size_bytes: number; downloadable: boolean; load_error?: string | null }[];
}
