// Tells the program whether the user is busy so background passes hold back,
// and keeps the program's answer for the page's own background loops.
import type { Invoke } from '../ipc/commands';

export interface BackgroundStatus {
  paused: boolean;
  resumes_in_ms: number | null;
}

export interface BusyInputs {
  viewerOpen: boolean;
  editorOpen: boolean;
  foregroundTasks: number;
  hidden: boolean;
}

export function isBusy(i: BusyInputs): boolean {
  return i.viewerOpen || i.editorOpen || i.foregroundTasks > 0 || i.hidden;
}

function asStatus(v: unknown): BackgroundStatus | null {
  if (!v || typeof v !== 'object') return null;
  const s = v as Record<string, unknown>;
  if (typeof s.paused !== 'boolean') return null;
  return { paused: s.paused, resumes_in_ms: typeof s.resumes_in_ms === 'number' ? s.resumes_in_ms : null };
}

export class ActivityReporter {
  #inputs: BusyInputs = { viewerOpen: false, editorOpen: false, foregroundTasks: 0, hidden: false };
  #reported: boolean | null = null;
  #paused = false;
  #recheck: ReturnType<typeof setTimeout> | null = null;
  #generation = 0;

  constructor(private readonly invoke: Invoke) {}

  get paused(): boolean {
    return this.#paused;
  }

  get inputs(): Readonly<BusyInputs> {
    return this.#inputs;
  }

  /** Busy ignoring the hidden page (idle maintenance asks this). */
  get busyIgnoringHidden(): boolean {
    return isBusy({ ...this.#inputs, hidden: false });
  }

  update(change: Partial<BusyInputs>): void {
    this.#inputs = { ...this.#inputs, ...change };
    const busy = isBusy(this.#inputs);
    if (busy === this.#reported) return; // only changes are reported
    this.#reported = busy;
    void this.#ask('background_activity_report', () => this.invoke('background_activity_report', { busy }));
  }

  beginTask(): () => void {
    this.update({ foregroundTasks: this.#inputs.foregroundTasks + 1 });
    let done = false;
    return () => {
      if (done) return;
      done = true;
      this.update({ foregroundTasks: this.#inputs.foregroundTasks - 1 });
    };
  }

  /** After a performance-mode change the pause rule may differ. */
  refresh(): void {
    this.#askYieldStatus();
  }

  #askYieldStatus(): void {
    void this.#ask('background_yield_status', () => this.invoke('background_yield_status'));
  }

  async #ask(cmd: string, request: () => Promise<unknown>): Promise<void> {
    const gen = ++this.#generation;
    let reply: BackgroundStatus | null;
    try {
      reply = asStatus(await request());
    } catch (err) {
      console.warn(`[background] ${cmd} failed:`, err);
      return;
    }
    if (!reply || gen !== this.#generation) return; // a newer reply wins
    this.#apply(reply);
  }

  #apply(s: BackgroundStatus): void {
    this.#paused = s.paused;
    if (this.#recheck !== null) clearTimeout(this.#recheck);
    this.#recheck = null;
    if (s.paused && s.resumes_in_ms !== null) {
      this.#recheck = setTimeout(() => {
        this.#recheck = null;
        this.#askYieldStatus();
      }, s.resumes_in_ms);
    }
  }

  /** For the page's own background loops: resolves once not paused, checking every 250 ms. */
  async waitUntilResumed(cancelled: () => boolean = () => false): Promise<boolean> {
    while (this.#paused) {
      if (cancelled()) return false;
      await new Promise((r) => setTimeout(r, 250));
    }
    return !cancelled();
  }

  dispose(): void {
    if (this.#recheck !== null) clearTimeout(this.#recheck);
    this.#recheck = null;
    this.#generation++;
  }
}
