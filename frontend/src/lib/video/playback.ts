// How the viewer gets a video playing: the original straight away when the web
// view plays its type, otherwise (or when the original does not start) a
// playback proxy that the program builds once and keeps.
import type { Invoke } from '../ipc/commands';

/** Types the web view plays itself; anything else goes to the proxy at once. */
export const DIRECT_TYPES: ReadonlySet<string> = new Set(['video/mp4', 'video/quicktime', 'video/x-m4v', 'video/webm']);

/** A directly played original that has no metadata after this long falls back to the proxy. */
export const METADATA_WAIT_MS = 10_000;

export function playsDirectly(mimeType: string | null | undefined): boolean {
  return mimeType != null && DIRECT_TYPES.has(mimeType);
}

export type PlaybackState =
  | { kind: 'direct'; path: string }
  /** The proxy is being built (or looked up); the program reports no progress. */
  | { kind: 'preparing' }
  | { kind: 'proxy'; path: string }
  | { kind: 'cancelled' }
  | { kind: 'failed'; message: string | null };

export interface PlaybackTimers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const realTimers: PlaybackTimers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

/**
 * One video's playback while the viewer shows it. The element reports its
 * `loadedmetadata` and `error` events here; `dispose` when the viewer leaves the
 * asset cancels a build still running and drops every late reply.
 */
export class VideoPlayback {
  #state: PlaybackState;
  #seq = 0; // replies of older requests are ignored
  #timer: unknown = null;
  #disposed = false;
  readonly #id: string;
  readonly #invoke: Invoke;
  readonly #onChange: (state: PlaybackState) => void;
  readonly #timers: PlaybackTimers;

  constructor(
    asset: { id: string; original_path: string; mime_type: string | null },
    invoke: Invoke,
    onChange: (state: PlaybackState) => void,
    timers: PlaybackTimers = realTimers,
  ) {
    this.#id = asset.id;
    this.#invoke = invoke;
    this.#onChange = onChange;
    this.#timers = timers;
    if (playsDirectly(asset.mime_type)) {
      this.#state = { kind: 'direct', path: asset.original_path };
      this.#timer = timers.set(() => this.#fallBack(), METADATA_WAIT_MS);
    } else {
      this.#state = { kind: 'preparing' };
      this.#request();
    }
  }

  get state(): PlaybackState {
    return this.#state;
  }

  /** The element has the video's metadata: it is playing as it is. */
  metadataLoaded(): void {
    this.#clearTimer();
  }

  /** The element gave up on its source. */
  mediaError(): void {
    if (this.#disposed) return;
    if (this.#state.kind === 'direct') this.#fallBack();
    else if (this.#state.kind === 'proxy') this.#set({ kind: 'failed', message: null });
  }

  /** The user stops the build. */
  cancel(): void {
    if (this.#disposed || this.#state.kind !== 'preparing') return;
    this.#seq++;
    void this.#invoke('library_video_playback_cancel', { id: this.#id }).catch(() => {});
    this.#set({ kind: 'cancelled' });
  }

  /**
   * After a cancellation or a failure. The cancel call first makes the program
   * forget the failed build it remembers for this asset, so it really tries again.
   */
  retry(): void {
    if (this.#disposed || (this.#state.kind !== 'cancelled' && this.#state.kind !== 'failed')) return;
    const seq = ++this.#seq;
    this.#set({ kind: 'preparing' });
    this.#invoke('library_video_playback_cancel', { id: this.#id })
      .catch(() => {})
      .then(() => {
        if (seq === this.#seq && !this.#disposed) this.#request();
      });
  }

  dispose(): void {
    if (this.#disposed) return;
    this.#disposed = true;
    this.#clearTimer();
    this.#seq++;
    if (this.#state.kind === 'preparing')
      void this.#invoke('library_video_playback_cancel', { id: this.#id }).catch(() => {});
  }

  #fallBack(): void {
    this.#clearTimer();
    if (this.#disposed || this.#state.kind !== 'direct') return;
    this.#set({ kind: 'preparing' });
    this.#request();
  }

  #request(): void {
    const seq = ++this.#seq;
    this.#invoke('library_video_playback_path', { id: this.#id }).then(
      (path) => {
        if (seq === this.#seq && !this.#disposed) this.#set({ kind: 'proxy', path });
      },
      (err: unknown) => {
        if (seq === this.#seq && !this.#disposed) this.#set({ kind: 'failed', message: String(err) });
      },
    );
  }

  #set(state: PlaybackState): void {
    this.#state = state;
    this.#onChange(state);
  }

  #clearTimer(): void {
    if (this.#timer !== null) this.#timers.clear(this.#timer);
    this.#timer = null;
  }
}
