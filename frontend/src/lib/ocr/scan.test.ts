import { afterEach, describe, expect, it, vi } from 'vitest';

// The passes' progress arrives on a channel; here the test plays the program.
vi.mock('$lib/ipc/bridge', () => {
  class Channel<T> {
    constructor(readonly deliver: (message: T) => void) {}
    close() {}
  }
  return { Channel, invoke: vi.fn(), errorText: (e: unknown) => String(e) };
});

import { invoke } from '$lib/ipc/bridge';
import type { ScanProgressEvent } from '$lib/ipc/commands';
import { runTextScan, textScan } from './scan.svelte';
import { runTagScan, tagScan } from '../tags/scan.svelte';

afterEach(() => vi.useRealTimers());

describe('the settings counts during a pass', () => {
  it.each([
    ['text recognition', 'ocr_scan_run', runTextScan, textScan],
    ['tagging', 'tags_scan_run', runTagScan, tagScan],
  ] as const)('%s: read again while it goes on, at most once a second, and not after it', async (_name, command, run, state) => {
    vi.useFakeTimers();
    let send: (e: ScanProgressEvent) => void = () => {};
    let finish: (n: number) => void = () => {};
    vi.mocked(invoke).mockImplementation(((cmd: string, args: { onEvent: { deliver: (e: ScanProgressEvent) => void } }) => {
      expect(cmd).toBe(command);
      send = args.onEvent.deliver;
      return new Promise<number>((r) => (finish = r));
    }) as never);
    const start = state.progressed;
    const ran = run(null);
    send({ type: 'started', total: 300 } as ScanProgressEvent);
    await vi.advanceTimersByTimeAsync(0);
    expect(state.progressed).toBe(start);
    send({ type: 'progress', done: 1, total: 300 } as ScanProgressEvent);
    await vi.advanceTimersByTimeAsync(0);
    expect(state.progressed).toBe(start + 1);
    for (let done = 2; done < 100; done++) send({ type: 'progress', done, total: 300 } as ScanProgressEvent);
    await vi.advanceTimersByTimeAsync(999);
    expect(state.progressed).toBe(start + 1);
    await vi.advanceTimersByTimeAsync(1);
    expect(state.progressed).toBe(start + 2);
    send({ type: 'progress', done: 100, total: 300 } as ScanProgressEvent);
    finish(100);
    await ran;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(state.progressed).toBe(start + 2);
    expect(state.running).toBe(false);
  });
});
