import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Invoke } from '../ipc/commands';
import { SyncStatusPoller, type SyncStatus } from './sync';

function reply(remote: number): SyncStatus {
  return {
    volume_kind: 'network',
    link: 'online',
    waiting_changes: 0,
    synced_at_ms: null,
    remote_changes: remote,
    flush_stuck: null,
    undecodable_lines: [],
    cannot_catch_up: [],
  };
}

class FakeDocument extends EventTarget {
  hidden = false;
  show(hidden: boolean) {
    this.hidden = hidden;
    this.dispatchEvent(new Event('visibilitychange'));
  }
}

describe('sync status polling', () => {
  afterEach(() => vi.useRealTimers());

  it('reloads when remote changes grow, polls only while visible', async () => {
    vi.useFakeTimers();
    const replies = [1, 1, 3, 3, 4];
    const calls: string[] = [];
    const invoke = (async (cmd: string) => {
      calls.push(cmd);
      const n = replies.shift();
      if (n === undefined) throw new Error('no library is currently open');
      return reply(n);
    }) as Invoke;
    const grown: number[] = [];
    const poller = new SyncStatusPoller(invoke, (s) => grown.push(s.remote_changes), 5000);
    const doc = new FakeDocument();

    poller.start(doc as unknown as Document);
    await vi.advanceTimersByTimeAsync(0);
    // Changes taken in before the first reply count: the views may predate them.
    expect(grown).toEqual([1]);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(grown).toEqual([1, 3]);
    expect(calls).toEqual(['library_sync_status', 'library_sync_status', 'library_sync_status']);

    doc.show(true);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(calls.length).toBe(3);
    doc.show(false); // shown again: at once
    await vi.advanceTimersByTimeAsync(0);
    expect(calls.length).toBe(4);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(grown).toEqual([1, 3, 4]);
    // A failing reply changes nothing.
    await vi.advanceTimersByTimeAsync(5_000);
    expect(grown).toEqual([1, 3, 4]);
    poller.dispose();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(calls.length).toBe(6);
  });
});
