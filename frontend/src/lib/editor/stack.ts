// The edit stack as the page holds it: the same JSON shapes the program reads
// and writes (an object {ops}, each op tagged by `type`).

export const ADJUST_FIELDS = [
  'exposure',
  'highlights',
  'shadows',
  'contrast',
  'brightness',
  'saturation',
  'vibrance',
  'warmth',
  'tint',
  'sharpness',
] as const;
/** The editor's tools, and the two places a masked adjustment applies. */
export const EDITOR_TOOLS = ['adjust', 'crop', 'subject'] as const;
export type EditorTool = (typeof EDITOR_TOOLS)[number];
export const MASK_GROUPS = ['subject', 'background'] as const;

export type AdjustField = (typeof ADJUST_FIELDS)[number];
export type Adjust = Record<AdjustField, number>;

export interface CropRotate {
  rect_x: number;
  rect_y: number;
  rect_w: number;
  rect_h: number;
  rotation_deg: number;
}

export type EditOp =
  | ({ type: 'adjust' } & Adjust)
  | ({ type: 'crop_rotate' } & CropRotate)
  | { type: 'masked_adjust'; mask: 'subject'; invert: boolean; adjust: Adjust }
  | { type: 'background_removal'; mask: 'subject' };

export interface EditStack {
  ops: EditOp[];
}

export function neutralAdjust(): Adjust {
  return Object.fromEntries(ADJUST_FIELDS.map((f) => [f, 0])) as Adjust;
}

/** The renderer's test: a value is in use when its magnitude exceeds 1e-6 in single precision. */
const EPS = Math.fround(1e-6);
export const inUse = (v: number): boolean => Math.abs(Math.fround(v)) > EPS;
export const adjustInUse = (a: Adjust): boolean => ADJUST_FIELDS.some((f) => inUse(a[f]));

export const isMaskBased = (op: EditOp): boolean => op.type === 'masked_adjust' || op.type === 'background_removal';
export const needsMask = (stack: EditStack): boolean => stack.ops.some(isMaskBased);

/**
 * What the editor's controls set. A stack made by the editor always has this
 * shape; one made elsewhere is read into it (the first op of each kind).
 */
export interface EditorState {
  adjust: Adjust;
  subject: Adjust; // applied where the subject is
  background: Adjust; // applied where it is not
  removeBackground: boolean;
  crop: CropRotate | null;
}

export function emptyState(): EditorState {
  return { adjust: neutralAdjust(), subject: neutralAdjust(), background: neutralAdjust(), removeBackground: false, crop: null };
}

function adjustOf(op: Partial<Adjust>): Adjust {
  const a = neutralAdjust();
  for (const f of ADJUST_FIELDS) a[f] = typeof op[f] === 'number' ? (op[f] as number) : 0;
  return a;
}

export function stateFromStack(stack: EditStack): EditorState {
  const s = emptyState();
  const seen = new Set<string>();
  for (const op of stack.ops) {
    const key = op.type === 'masked_adjust' ? `masked:${op.invert}` : op.type;
    if (seen.has(key)) continue;
    seen.add(key);
    if (op.type === 'adjust') s.adjust = adjustOf(op);
    else if (op.type === 'masked_adjust') s[op.invert ? 'background' : 'subject'] = adjustOf(op.adjust);
    else if (op.type === 'background_removal') s.removeBackground = true;
    else s.crop = { rect_x: op.rect_x, rect_y: op.rect_y, rect_w: op.rect_w, rect_h: op.rect_h, rotation_deg: op.rotation_deg };
  }
  return s;
}

/** Mask-based ops first (they must precede a crop), then the adjustment, then the crop. */
export function stackFromState(s: EditorState): EditStack {
  const ops: EditOp[] = [];
  if (adjustInUse(s.subject)) ops.push({ type: 'masked_adjust', mask: 'subject', invert: false, adjust: { ...s.subject } });
  if (adjustInUse(s.background)) ops.push({ type: 'masked_adjust', mask: 'subject', invert: true, adjust: { ...s.background } });
  if (s.removeBackground) ops.push({ type: 'background_removal', mask: 'subject' });
  if (adjustInUse(s.adjust)) ops.push({ type: 'adjust', ...s.adjust });
  if (s.crop) ops.push({ type: 'crop_rotate', ...s.crop });
  return { ops };
}
