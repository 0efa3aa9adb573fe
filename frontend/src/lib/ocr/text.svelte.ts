// One shown photo's recognised text: the stored page, or recognition now when
// there is none and the models are there. The viewer's layer and its info
// panel read the same state.
import { errorText, invoke } from '$lib/ipc/bridge';
import type { OcrPage, OcrStatus } from './types';

export type TextPhase = 'idle' | 'loading' | 'ready' | 'absent' | 'recognizing' | 'failed';

export class PhotoText {
  id = $state<string | null>(null);
  page = $state<OcrPage | null>(null);
  phase = $state<TextPhase>('idle');
  error = $state<string | null>(null);
  canRecognize = $state(false);
  #seq = 0;

  /** The stored page of asset `id`; none stored leaves recognition to the user. */
  async load(id: string): Promise<void> {
    const seq = ++this.#seq;
    this.id = id;
    this.page = null;
    this.error = null;
    this.phase = 'loading';
    try {
      const [page, status] = await Promise.all([
        invoke('ocr_asset_texts', { id }),
        invoke('ocr_status').catch(() => null as OcrStatus | null),
      ]);
      if (seq !== this.#seq) return;
      this.canRecognize = status?.will_recognize ?? false;
      this.page = page;
      this.phase = page ? 'ready' : 'absent';
    } catch (err) {
      if (seq !== this.#seq) return;
      this.error = errorText(err);
      this.phase = 'failed';
    }
  }

  /** Recognises the shown photo now; its page is stored and replaces what was shown. */
  async recognize(): Promise<void> {
    const id = this.id;
    if (!id) return;
    const seq = ++this.#seq;
    this.phase = 'recognizing';
    this.error = null;
    try {
      const page = await invoke('ocr_recognize_asset', { id });
      if (seq !== this.#seq) return;
      this.page = page;
      this.phase = 'ready';
    } catch (err) {
      if (seq !== this.#seq) return;
      this.error = errorText(err);
      this.phase = 'failed';
    }
  }

  clear(): void {
    this.#seq++;
    this.id = null;
    this.page = null;
    this.phase = 'idle';
  }
}
