// Housekeeping the page starts once the library is ready: the trash reaper at
// once, and due maintenance after two minutes without user input.
import type { Invoke } from '../ipc/commands';

export const IDLE_MS = 120_000;

export interface IdleConditions {
  /** The viewer or editor is open or a foreground task runs (a hidden page does not count). */
  busy(): boolean;
  /** A task of the activity indicator runs: import, scans, face crops, downloads. */
  taskRunning(): boolean;
}

const INPUT_EVENTS = ['pointerdown', 'pointermove', 'keydown', 'wheel'] as const;

export class IdleMaintenance {
  #lastInput = 0;
  #timer: ReturnType<typeof setTimeout> | null = null;
  #target: EventTarget | null = null;
  #done = false;
  readonly #onInput = () => {
    this.#lastInput = Date.now();
  };

  constructor(
    private readonly invoke: Invoke,
    private readonly conditions: IdleConditions,
    private readonly onTrashPurged: (count: number) => void = () => {},
  ) {}

  /** Runs the reaper and arms the idle timer; call once per page load. */
  start(target: EventTarget): void {
    if (this.#target || this.#done) return;
    void this.#reap();
    this.#target = target;
    for (const ev of INPUT_EVENTS) target.addEventListener(ev, this.#onInput, { capture: true, passive: true });
    this.#lastInput = Date.now();
    this.#arm(IDLE_MS);
  }

  async #reap(): Promise<void> {
    try {
      const purged = await this.invoke('library_reaper_run_if_due');
      if (typeof purged === 'number' && purged > 0) this.onTrashPurged(purged);
    } catch (err) {
      console.warn('[maintenance] the trash reaper failed:', err);
    }
  }

  #arm(ms: number): void {
    this.#timer = setTimeout(() => this.#check(), ms);
  }

  #check(): void {
    this.#timer = null;
    const since = Date.now() - this.#lastInput;
    if (since < IDLE_MS) return this.#arm(IDLE_MS - since);
    if (this.conditions.busy() || this.conditions.taskRunning()) return this.#arm(IDLE_MS);
    this.#stopListening();
    this.#done = true;
    this.invoke('library_maintenance_run_if_due').catch((err) => {
      console.warn('[maintenance] due maintenance failed:', err);
    });
  }

  #stopListening(): void {
    if (!this.#target) return;
    for (const ev of INPUT_EVENTS) this.#target.removeEventListener(ev, this.#onInput, { capture: true });
    this.#target = null;
  }

  dispose(): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
    this.#stopListening();
  }
}
