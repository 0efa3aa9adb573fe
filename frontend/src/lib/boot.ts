// The start-up steps as the splash draws them, and the main window's reports.
import { invoke } from './ipc/bridge';
import type { BootFailure, StepReport } from './ipc/commands';

export const BOOT_STEPS = ['starting', 'open_library', 'migrate_database', 'repair_details', 'load_library_data'] as const;
export type BootStep = (typeof BOOT_STEPS)[number];

/** The failures the program reports, each with its text (`splash.failures.<name>`). */
export const BOOT_FAILURES = [
  'main_window_unresponsive',
  'library_open_failed',
  'migration_failed',
  'load_failed',
] as const satisfies readonly BootFailure[];

export function isBootFailure(name: string): name is (typeof BOOT_FAILURES)[number] {
  return (BOOT_FAILURES as readonly string[]).includes(name);
}

export type StepState =
  | { kind: 'pending' }
  | { kind: 'running' }
  | { kind: 'done' }
  | { kind: 'skipped' }
  | { kind: 'failed'; failure: string; detail?: string };

export interface BootReport {
  steps: { step: BootStep; state: StepState }[];
  outcome: 'in_progress' | 'ready' | 'failed' | 'handed_over';
}

export const EMPTY_REPORT: BootReport = { steps: [], outcome: 'in_progress' };

export function parseBootReport(v: unknown): BootReport | null {
  if (!v || typeof v !== 'object') return null;
  const r = v as Record<string, unknown>;
  if (!Array.isArray(r.steps) || typeof r.outcome !== 'string') return null;
  const steps: BootReport['steps'] = [];
  for (const s of r.steps) {
    if (!s || typeof s !== 'object') return null;
    const e = s as { step?: unknown; state?: { kind?: unknown; failure?: unknown; detail?: unknown } };
    if (!(BOOT_STEPS as readonly unknown[]).includes(e.step) || !e.state || typeof e.state.kind !== 'string') return null;
    const state =
      e.state.kind === 'failed'
        ? {
            kind: 'failed' as const,
            failure: String(e.state.failure ?? ''),
            ...(typeof e.state.detail === 'string' && e.state.detail ? { detail: e.state.detail } : {}),
          }
        : ({ kind: e.state.kind } as StepState);
    steps.push({ step: e.step as BootStep, state });
  }
  return { steps, outcome: r.outcome as BootReport['outcome'] };
}

/** The splash lists the steps up to and including the first failed one. */
export function visibleSteps(report: BootReport): BootReport['steps'] {
  const failed = report.steps.findIndex((s) => s.state.kind === 'failed');
  return failed < 0 ? report.steps : report.steps.slice(0, failed + 1);
}

/**
 * Failures of the library itself, which trying again cannot mend: the splash
 * offers to hand over to the main window, where another library can be chosen.
 */
export function offersOtherLibrary(failure: string): boolean {
  return failure === 'library_open_failed' || failure === 'migration_failed';
}

export const POUR_GAP_MS = 140;
export const POUR_MS = 520;

/**
 * Each finished step "pours" in turn: it starts when the step is first seen
 * finished, but no sooner than 140 ms after the previous pour started.
 */
export function pourStart(firstSeenFinished: number, previousPourStart: number | null): number {
  return previousPourStart === null ? firstSeenFinished : Math.max(firstSeenFinished, previousPourStart + POUR_GAP_MS);
}

/** Milliseconds from `now` until the splash asks for the hand-over (fading 200 ms before). */
export function handoverDelay(now: number, mountedAt: number, lastPourStart: number | null): number {
  const pourEnd = lastPourStart === null ? 0 : lastPourStart + POUR_MS - now;
  return Math.max(0, 600 - (now - mountedAt), pourEnd) + 200;
}

/** Main window's reports; a failure to report is only logged. */
export async function reportStep(step: 'starting' | 'load_library_data', ok: boolean): Promise<void> {
  const report: StepReport = ok ? { kind: 'done' } : { kind: 'failed', failure: 'load_failed' };
  try {
    await invoke('boot_report', { step, report });
  } catch (err) {
    console.error(`[boot] failed to report the ${step} step`, err);
  }
}
