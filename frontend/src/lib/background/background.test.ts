import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Invoke } from '../ipc/commands';
import { ActivityReporter } from './activity';
import { ConsentModel, UNLOADED, showCrashPrompt, type Consent } from './crash';
import { IDLE_MS, IdleMaintenance } from './idle';
import { parseUpdateReply, runUpdateCheck, showUpdateNotice, type UpdateState } from './update';

type Call = [string, Record<string, unknown> | undefined];

// A fake program replies whatever the case needs, malformed replies included:
// hence the one cast.
const fake = (reply: (cmd: string, args?: Record<string, unknown>) => unknown) =>
  (async (cmd: string, args?: Record<string, unknown>) => reply(cmd, args)) as unknown as Invoke;

function recorder(reply: (cmd: string, args?: Record<string, unknown>) => unknown = () => null) {
  const calls: Call[] = [];
  const invoke = fake((cmd, args) => {
    calls.push([cmd, args]);
    return reply(cmd, args);
  });
  return { calls, invoke };
}

const flush = () => new Promise<void>((r) => queueMicrotask(() => Promise.resolve().then(() => r())));

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
});
afterEach(() => {
  vi.useRealTimers();
});

describe('activity report', () => {
  it('opening and closing the viewer reports true then false exactly once each', async () => {
    const { calls, invoke } = recorder(() => ({ paused: false, resumes_in_ms: null }));
    const a = new ActivityReporter(invoke);
    a.update({ viewerOpen: true });
    a.update({ viewerOpen: true });
    a.update({ editorOpen: true }); // still busy: no report
    a.update({ editorOpen: false });
    a.update({ viewerOpen: false });
    a.update({ viewerOpen: false });
    await flush();
    expect(calls).toEqual([
      ['background_activity_report', { busy: true }],
      ['background_activity_report', { busy: false }],
    ]);
  });

  it('asks again after resumes_in_ms and keeps the newest answer', async () => {
    const replies = [
      { paused: true, resumes_in_ms: null },
      { paused: true, resumes_in_ms: 9000 },
      { paused: false, resumes_in_ms: null },
    ];
    const { calls, invoke } = recorder(() => replies.shift());
    const a = new ActivityReporter(invoke);
    const done = a.beginTask();
    done();
    await flush();
    expect(a.paused).toBe(true);
    vi.advanceTimersByTime(8999);
    expect(calls.map((c) => c[0])).toEqual(['background_activity_report', 'background_activity_report']);
    vi.advanceTimersByTime(1);
    await flush();
    expect(calls.at(-1)![0]).toBe('background_yield_status');
    expect(a.paused).toBe(false);
  });

  it('a failing report is ignored', async () => {
    const a = new ActivityReporter(vi.fn(async () => Promise.reject('boom')));
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    a.update({ hidden: true });
    await flush();
    expect(a.paused).toBe(false);
    warn.mockRestore();
  });
});

describe('idle maintenance', () => {
  function setup(busy = () => false, reaped: unknown = null) {
    const { calls, invoke } = recorder((cmd) => (cmd === 'library_reaper_run_if_due' ? reaped : null));
    const purged: number[] = [];
    const target = new EventTarget();
    const idle = new IdleMaintenance(invoke, { busy, taskRunning: () => false }, (n) => purged.push(n));
    idle.start(target);
    return { calls, idle, target, purged, names: () => calls.map((c) => c[0]) };
  }

  it('reaps at once and runs due maintenance once after two minutes without input', async () => {
    const s = setup();
    expect(s.names()).toEqual(['library_reaper_run_if_due']);
    vi.advanceTimersByTime(IDLE_MS - 1);
    expect(s.names()).not.toContain('library_maintenance_run_if_due');
    vi.advanceTimersByTime(1);
    vi.advanceTimersByTime(10 * IDLE_MS);
    s.target.dispatchEvent(new Event('keydown'));
    vi.advanceTimersByTime(10 * IDLE_MS);
    expect(s.names().filter((n) => n === 'library_maintenance_run_if_due')).toHaveLength(1);
    s.idle.dispose();
  });

  it('input pushes the deadline back', () => {
    const s = setup();
    vi.advanceTimersByTime(IDLE_MS - 1000);
    s.target.dispatchEvent(new Event('pointermove'));
    vi.advanceTimersByTime(IDLE_MS - 1);
    expect(s.names()).not.toContain('library_maintenance_run_if_due');
    vi.advanceTimersByTime(1);
    expect(s.names()).toContain('library_maintenance_run_if_due');
  });

  it('waits a full period again while the interface is busy', () => {
    let busy = true;
    const s = setup(() => busy);
    vi.advanceTimersByTime(IDLE_MS);
    expect(s.names()).not.toContain('library_maintenance_run_if_due');
    busy = false;
    vi.advanceTimersByTime(IDLE_MS - 1);
    expect(s.names()).not.toContain('library_maintenance_run_if_due');
    vi.advanceTimersByTime(1);
    expect(s.names()).toContain('library_maintenance_run_if_due');
  });

  it('a positive reaper count reloads the trash', async () => {
    const s = setup(() => false, 3);
    await flush();
    expect(s.purged).toEqual([3]);
    s.idle.dispose();
  });
});

describe('update check', () => {
  it('parses replies, and failures of any kind become failed', async () => {
    expect(parseUpdateReply({ kind: 'up_to_date', current_version: '2026.12.0' })).toEqual({
      kind: 'up_to_date',
      currentVersion: '2026.12.0',
    });
    expect(parseUpdateReply({ kind: 'available', current_version: '2026.12.0' })).toEqual({ kind: 'failed' });
    const states: UpdateState[] = [];
    await runUpdateCheck(async () => Promise.reject('could not reach x'), { kind: 'idle' }, (s) => states.push(s));
    expect(states).toEqual([{ kind: 'checking' }, { kind: 'failed' }]);
  });

  it('does not start a second check while one runs', async () => {
    const { calls, invoke } = recorder();
    await runUpdateCheck(invoke, { kind: 'checking' }, () => {});
    expect(calls).toEqual([]);
  });

  it('shows the notice only for an available version not dismissed', () => {
    const available: UpdateState = { kind: 'available', currentVersion: 'a', latestVersion: '2027.1.0', downloadUrl: 'u' };
    expect(showUpdateNotice(available, null)).toBe(true);
    expect(showUpdateNotice(available, '2027.1.0')).toBe(false);
    expect(showUpdateNotice(available, '2026.12.1')).toBe(true);
    expect(showUpdateNotice({ kind: 'up_to_date', currentVersion: 'a' }, null)).toBe(false);
  });
});

describe('crash-report consent', () => {
  function model(reply: (cmd: string) => unknown) {
    let state: Consent = { ...UNLOADED };
    const seen: Consent[] = [];
    const m = new ConsentModel(
      fake((cmd) => reply(cmd)),
      () => state,
      (c) => {
        state = c;
        seen.push(c);
      },
    );
    return { m, seen, get: () => state };
  }

  it('shows the prompt while not prompted, and applies a choice at once', async () => {
    const { m, seen, get } = model((cmd) =>
      cmd === 'crash_reporting_get' ? { opt_in: false, prompted: false } : { opt_in: true, prompted: true },
    );
    await m.load();
    expect(showCrashPrompt(get())).toBe(true);
    await m.choose(true);
    expect(seen[1]).toEqual({ loaded: true, optIn: true, prompted: true }); // before the reply
    expect(showCrashPrompt(get())).toBe(false);
  });

  it.each([
    ['choose', (m: ConsentModel) => m.choose(true)],
    ['dismiss', (m: ConsentModel) => m.dismiss()],
  ])('%s restores the previous values when the program refuses', async (_name, act) => {
    const { m, get } = model((cmd) => {
      if (cmd === 'crash_reporting_get') return { opt_in: false, prompted: false };
      throw 'failed to save the app config';
    });
    await m.load();
    await expect(act(m)).rejects.toBe('failed to save the app config');
    expect(get()).toEqual({ loaded: true, optIn: false, prompted: false });
  });
});
