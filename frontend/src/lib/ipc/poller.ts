// Calls a status command at once and then every interval while the page is
// visible; stops while it is hidden and polls at once when it is shown again.
export class VisiblePoller {
  #timer: ReturnType<typeof setInterval> | null = null;
  #doc: Document | null = null;
  readonly #onVisibility = () => {
    if (!this.#doc) return;
    if (this.#doc.hidden) this.#stopTimer();
    else this.#startTimer();
  };

  constructor(
    private readonly tick: () => unknown,
    private readonly intervalMs: number,
  ) {}

  start(doc: Document): void {
    if (this.#doc) return;
    this.#doc = doc;
    doc.addEventListener('visibilitychange', this.#onVisibility);
    if (!doc.hidden) this.#startTimer();
  }

  dispose(): void {
    this.#stopTimer();
    this.#doc?.removeEventListener('visibilitychange', this.#onVisibility);
    this.#doc = null;
  }

  #startTimer(): void {
    if (this.#timer) return;
    void this.tick();
    this.#timer = setInterval(() => void this.tick(), this.intervalMs);
  }

  #stopTimer(): void {
    if (this.#timer) clearInterval(this.#timer);
    this.#timer = null;
  }
}
