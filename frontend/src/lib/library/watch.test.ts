import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ShellBridge } from '../ipc/bridge';
import { FolderWatchLoop, type ReconcileStats, type SyncScanEvent } from './watch';

const quiet: ReconcileStats = {
  new_indexed: 0,
  repointed: 0,
  marked_missing: 0,
  cleared_missing: 0,
  restored: 0,
  unchanged: 4,
  failed: 0,
  removed_rows: 0,
  cancelled: false,
};

// The shell's channels, so that a fake command can send on the one it was given.
const listeners = new Map<number, (m: unknown) => void>();
let nextChannel = 1;
const bridge = {
  channel(onMessage: (m: unknown) => void) {
    const id = nextChannel++;
    listeners.set(id, onMessage);
    return { id };
  },
  unchannel: (id: number) => void listeners.delete(id),
} as unknown as ShellBridge;

beforeEach(() => {
  vi.stubGlobal('window', { __VORNELIC__: bridge });
  vi.useFakeTimers({ now: 1_000 });
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

type Pass = { cmd: 'library_sync_scan' | 'library_watch'; reports: ReconcileStats[]; takesMs: number };

// Runs each command of `passes` in turn: its reports are sent as finished
// passes after `takesMs`; calls beyond them stay open.
function fakeInvoke(passes: Pass[]) {
  const calls: [string, number][] = [];
  const invoke = vi.fn(async (cmd: string, args: { onEvent: { id: number } }) => {
    calls.push([cmd, Date.now()]);
    const pass = passes.shift();
    if (!pass) return new Promise(() => {});
    expect(cmd).toBe(pass.cmd);
    await new Promise((r) => setTimeout(r, pass.takesMs));
    for (const report of pass.reports) {
      const e: SyncScanEvent = { type: 'finished', report };
      listeners.get(args.onEvent.id)?.(e);
    }
    return cmd === 'library_sync_scan' ? pass.reports[0] : null;
  });
  return { invoke, calls };
}

describe('folder watch loop', () => {
  it('starts the follow-ups after passes that indexed new files, from the start of their call', async () => {
    const { invoke, calls } = fakeInvoke([
      { cmd: 'library_sync_scan', reports: [{ ...quiet, new_indexed: 3 }], takesMs: 500 },
      // A watch call whose passes change nothing, then one that repoints only.
      { cmd: 'library_watch', reports: [quiet, { ...quiet, repointed: 1 }], takesMs: 10_000 },
      // One long watch call with a pass that indexes files late in it.
      { cmd: 'library_watch', reports: [{ ...quiet, new_indexed: 1 }], takesMs: 60_000 },
    ]);
    const since: number[] = [];
    let reloads = 0;
    const loop = new FolderWatchLoop(invoke as never, () => reloads++, () => {}, 2_000, (ms) => since.push(ms));
    const started = loop.start();
    await vi.advanceTimersByTimeAsync(500);
    await started;
    expect(since).toEqual([1_000]);
    await vi.advanceTimersByTimeAsync(10_000 + 2_000 + 60_000 + 2_000);
    expect(calls.map(([cmd]) => cmd)).toEqual(['library_sync_scan', 'library_watch', 'library_watch', 'library_watch']);
    // The second watch call began at 1,000 + 500 + 10,000 + 2,000 ms.
    expect(since).toEqual([1_000, 13_500]);
    expect(reloads).toBe(3);
    loop.stop();
  });

  it('starts none for a pass without new files, nor after the loop stopped', async () => {
    const { invoke } = fakeInvoke([
      { cmd: 'library_sync_scan', reports: [{ ...quiet, marked_missing: 2, removed_rows: 1 }], takesMs: 100 },
    ]);
    const since: number[] = [];
    const loop = new FolderWatchLoop(invoke as never, () => {}, () => {}, 2_000, (ms) => since.push(ms));
    const started = loop.start();
    await vi.advanceTimersByTimeAsync(100);
    await started;
    loop.stop();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(since).toEqual([]);
  });

  it('reloads the views when the watch took in other devices\' changes, without a pass report', async () => {
    const invoke = vi.fn(async (cmd: string, args: { onEvent: { id: number } }) => {
      if (cmd === 'library_sync_scan') return quiet;
      await new Promise((r) => setTimeout(r, 100));
      listeners.get(args.onEvent.id)?.({ type: 'pulled' });
      return new Promise(() => {});
    });
    let reloads = 0;
    const events: unknown[] = [];
    const loop = new FolderWatchLoop(invoke as never, () => reloads++, (e) => events.push(e), 2_000);
    await loop.start();
    await vi.advanceTimersByTimeAsync(100);
    expect(reloads).toBe(1);
    expect(events).toEqual([]);
    loop.stop();
  });
});
