// The crash-reporting consent as the page keeps it: changed first, put back
// when the program could not save it.
import type { Invoke } from '../ipc/commands';

export interface Consent {
  loaded: boolean;
  optIn: boolean;
  prompted: boolean;
}

export const UNLOADED: Consent = { loaded: false, optIn: false, prompted: false };

function asConsent(v: unknown): Consent | null {
  if (!v || typeof v !== 'object') return null;
  const c = v as Record<string, unknown>;
  if (typeof c.opt_in !== 'boolean' || typeof c.prompted !== 'boolean') return null;
  return { loaded: true, optIn: c.opt_in, prompted: c.prompted };
}

export function showCrashPrompt(c: Consent): boolean {
  return c.loaded && !c.prompted;
}

export class ConsentModel {
  constructor(
    private readonly invoke: Invoke,
    private readonly get: () => Consent,
    private readonly set: (c: Consent) => void,
  ) {}

  async load(): Promise<void> {
    try {
      const c = asConsent(await this.invoke('crash_reporting_get'));
      if (c) this.set(c);
    } catch (err) {
      console.warn('[crash] consent could not be read:', err);
    }
  }

  /** Accept, decline, or the settings toggle. Rejects with the error text after restoring. */
  async choose(enabled: boolean): Promise<void> {
    const previous = this.get();
    this.set({ loaded: true, optIn: enabled, prompted: true });
    try {
      const c = asConsent(await this.invoke('crash_reporting_set', { enabled }));
      if (c) this.set(c);
    } catch (err) {
      this.set(previous);
      throw err;
    }
  }

  /** Closing the prompt without a choice. */
  async dismiss(): Promise<void> {
    const previous = this.get();
    this.set({ ...previous, prompted: true });
    try {
      const c = asConsent(await this.invoke('crash_reporting_dismiss_prompt'));
      if (c) this.set(c);
    } catch (err) {
      this.set(previous);
      throw err;
    }
  }
}
