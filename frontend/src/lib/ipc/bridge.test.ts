import { describe, expect, expectTypeOf, it, vi } from 'vitest';
import type { LibraryStatus } from '../library/status';
import { Channel, codedError, encodeFileSrc, invokeVia, thumbUrl, utcOffsetMinutes, type ShellBridge } from './bridge';
import type { PerformanceReport } from './commands';

function fakeBridge(reply: (cmd: string, args: Record<string, unknown>) => Promise<unknown>) {
  const listeners = new Map<number, (m: unknown) => void>();
  let next = 7;
  const bridge: ShellBridge & { deliver(id: number, m: unknown): void; calls: [string, unknown][] } = {
    calls: [],
    invoke(cmd, args) {
      bridge.calls.push([cmd, JSON.parse(JSON.stringify(args))]);
      return reply(cmd, args);
    },
    channel(onMessage) {
      const id = next++;
      listeners.set(id, onMessage);
      return { id };
    },
    unchannel: (id) => void listeners.delete(id),
    listen: () => () => {},
    convertFileSrc: encodeFileSrc,
    appVersion: '2026.12.0',
    platform: 'linux',
    deliver: (id, m) => listeners.get(id)?.(m),
  };
  return bridge;
}

describe('invokeVia', () => {
  it('sends {} without arguments, channels in their wire form, and resolves with the reply', async () => {
    const b = fakeBridge(async () => ({ kind: 'not_initialized' }));
    await expect(invokeVia(b, 'library_status')).resolves.toEqual({ kind: 'not_initialized' });
    const ch = new Channel(() => {}, b);
    await invokeVia(b, 'boot_watch', { onEvent: ch });
    expect(b.calls).toEqual([
      ['library_status', {}],
      ['boot_watch', { onEvent: { __vornelic_channel: ch.id } }],
    ]);
  });

  it.each([
    ['a text', 'no library is currently open', 'no library is currently open'],
    ['an Error', new Error('bridge gone'), 'bridge gone'],
    ['an object', { code: 'x' }, '{"code":"x"}'],
  ])('rejects with the error text when the program rejects with %s', async (_what, rejection, text) => {
    const b = fakeBridge(() => Promise.reject(rejection));
    await expect(invokeVia(b, 'library_status', {})).rejects.toBe(text);
  });

  it('rejects with a text when there is no program', async () => {
    await expect(invokeVia(undefined, 'library_status', {})).rejects.toBeTypeOf('string');
  });

  // The type check (svelte-check) fails on a call the command map does not allow;
  // each refused call below must stay refused.
  it('takes only the names, arguments and replies of the command map', async () => {
    const b = fakeBridge(async () => null);
    expectTypeOf(invokeVia(b, 'performance_set', { mode: 'light' })).resolves.toEqualTypeOf<PerformanceReport>();
    expectTypeOf(invokeVia(b, 'library_status')).resolves.toEqualTypeOf<LibraryStatus>();
    await invokeVia(b, 'library_create');
    await invokeVia(b, 'library_create', { path: '/srv/photos' });
    // @ts-expect-error not a command
    await invokeVia(b, 'library_statuss');
    // @ts-expect-error the mode is required
    await invokeVia(b, 'performance_set');
    // @ts-expect-error not a mode
    await invokeVia(b, 'performance_set', { mode: 'fast' });
    // @ts-expect-error an argument the command does not take
    await invokeVia(b, 'library_status', { path: '/srv/photos' });
    expect(b.calls.filter((c) => c[0] === 'library_create')).toEqual([
      ['library_create', {}],
      ['library_create', { path: '/srv/photos' }],
    ]);
  });
});

describe('coded errors', () => {
  it('decode the not-a-library JSON text and leave plain texts alone', () => {
    const text = JSON.stringify({ code: 'not_a_library', message: 'not a Vornelic library: /home/u/Pictures' });
    expect(codedError(text)).toEqual({ code: 'not_a_library', message: 'not a Vornelic library: /home/u/Pictures' });
    expect(codedError('io error at /x: no library at this root')).toBeNull();
    expect(codedError('{not json')).toBeNull();
    expect(codedError('{"message":"no code"}')).toBeNull();
  });
});

describe('channels', () => {
  it('deliver messages in order, including those that arrive before the handler', () => {
    const b = fakeBridge(async () => null);
    const ch = new Channel<number>(undefined, b);
    b.deliver(ch.id, 1);
    b.deliver(ch.id, 2);
    const seen: number[] = [];
    ch.onmessage = (m) => seen.push(m);
    b.deliver(ch.id, 3);
    b.deliver(ch.id, 4);
    expect(seen).toEqual([1, 2, 3, 4]);
  });

  it('deliver nothing after close, and close once', () => {
    const b = fakeBridge(async () => null);
    const unchannel = vi.spyOn(b, 'unchannel');
    const seen: unknown[] = [];
    const ch = new Channel((m) => seen.push(m), b);
    b.deliver(ch.id, 'a');
    ch.close();
    ch.close();
    b.deliver(ch.id, 'b');
    expect(seen).toEqual(['a']);
    expect(unchannel).toHaveBeenCalledTimes(1);
  });
});

describe('file URLs', () => {
  it.each([
    ['ab/abcdef.512.webp', 'vornelic-thumb://localhost/ab%2Fabcdef.512.webp'],
    ['a b/ü#?.webp', 'vornelic-thumb://localhost/a%20b%2F%C3%BC%23%3F.webp'],
    ['/abs/x%2F.webp', 'vornelic-thumb://localhost/%2Fabs%2Fx%252F.webp'],
  ])('%s', (path, url) => {
    expect(thumbUrl(path, fakeBridge(async () => null))).toBe(url);
  });
});

describe('time-zone offset', () => {
  it('is minutes east of Greenwich, never -0', () => {
    const at = (offset: number) => ({ getTimezoneOffset: () => offset }) as Date;
    expect(utcOffsetMinutes(at(-120))).toBe(120); // UTC+2
    expect(utcOffsetMinutes(at(300))).toBe(-300); // UTC-5
    expect(Object.is(utcOffsetMinutes(at(0)), 0)).toBe(true);
  });
});
