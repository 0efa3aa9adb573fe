import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Invoke } from '../ipc/commands';
import { METADATA_WAIT_MS, VideoPlayback, playsDirectly, type PlaybackState } from './playback';

type Call = [string, Record<string, unknown> | undefined];

// The program's replies are settled by the test, one pending promise per call.
function program() {
  const calls: Call[] = [];
  const pending: { cmd: string; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  const invoke = ((cmd: string, args?: Record<string, unknown>) => {
    calls.push([cmd, args]);
    if (cmd === 'library_video_playback_cancel') return Promise.resolve(null);
    return new Promise((resolve, reject) => pending.push({ cmd, resolve, reject }));
  }) as unknown as Invoke;
  return { calls, pending, invoke };
}

const flush = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

function start(mime: string | null, p = program()) {
  const states: PlaybackState[] = [];
  const playback = new VideoPlayback({ id: 'a1', original_path: '/lib/clip', mime_type: mime }, p.invoke, (s) => states.push(s));
  return { ...p, states, playback };
}

const PATH = ['library_video_playback_path', { id: 'a1' }];
const CANCEL = ['library_video_playback_cancel', { id: 'a1' }];

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
});
afterEach(() => {
  vi.useRealTimers();
});

describe('video playback', () => {
  it.each([
    ['video/mp4', true],
    ['video/quicktime', true],
    ['video/x-m4v', true],
    ['video/webm', true],
    ['video/x-msvideo', false],
    ['video/x-matroska', false],
    ['VIDEO/MP4', false],
    [null, false],
  ])('%s plays directly: %s', (mime, direct) => {
    expect(playsDirectly(mime)).toBe(direct);
    const { calls, playback } = start(mime);
    expect(playback.state.kind).toBe(direct ? 'direct' : 'preparing');
    expect(calls).toEqual(direct ? [] : [PATH]);
  });

  it('a direct original that loads its metadata in time never asks for a proxy', async () => {
    const { calls, playback } = start('video/mp4');
    expect(playback.state).toEqual({ kind: 'direct', path: '/lib/clip' });
    vi.advanceTimersByTime(METADATA_WAIT_MS - 1);
    playback.metadataLoaded();
    vi.advanceTimersByTime(60_000);
    await flush();
    expect(calls).toEqual([]);
    expect(playback.state.kind).toBe('direct');
  });

  it('falls back to the proxy when the original has no metadata after the wait, or reports an error', async () => {
    const late = start('video/mp4');
    vi.advanceTimersByTime(METADATA_WAIT_MS - 1);
    expect(late.calls).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(late.calls).toEqual([PATH]);
    expect(late.playback.state.kind).toBe('preparing');
    late.pending[0].resolve('/lib/.vornelic/proxies/ab/ab.mp4');
    await flush();
    expect(late.states.at(-1)).toEqual({ kind: 'proxy', path: '/lib/.vornelic/proxies/ab/ab.mp4' });

    const broken = start('video/quicktime');
    broken.playback.mediaError();
    expect(broken.calls).toEqual([PATH]);
    // The timer that was running is gone: no second request.
    vi.advanceTimersByTime(METADATA_WAIT_MS * 2);
    expect(broken.calls).toEqual([PATH]);
  });

  it('a failed build shows its text; trying again forgets the failure first, then asks anew', async () => {
    const { calls, pending, playback, states } = start('video/x-msvideo');
    pending[0].reject('ffmpeg could not build a playback proxy for /lib/clip.avi: bad data');
    await flush();
    expect(states.at(-1)).toEqual({ kind: 'failed', message: 'ffmpeg could not build a playback proxy for /lib/clip.avi: bad data' });
    playback.retry();
    expect(playback.state.kind).toBe('preparing');
    await flush();
    expect(calls).toEqual([PATH, CANCEL, PATH]);
    pending[1].resolve('/p.mp4');
    await flush();
    expect(playback.state).toEqual({ kind: 'proxy', path: '/p.mp4' });
    // A proxy the element cannot play either is a failure without a text.
    playback.mediaError();
    expect(playback.state).toEqual({ kind: 'failed', message: null });
  });

  it('cancelling stops the build and ignores its late reply; trying again starts a new one', async () => {
    const { calls, pending, playback } = start(null);
    playback.cancel();
    expect(playback.state.kind).toBe('cancelled');
    expect(calls).toEqual([PATH, CANCEL]);
    pending[0].reject('the playback proxy for /lib/clip was cancelled');
    await flush();
    expect(playback.state.kind).toBe('cancelled');
    playback.cancel(); // nothing runs: no second cancel
    expect(calls).toEqual([PATH, CANCEL]);
    playback.retry();
    await flush();
    expect(calls).toEqual([PATH, CANCEL, CANCEL, PATH]);
    pending[1].resolve('/p.mp4');
    await flush();
    expect(playback.state).toEqual({ kind: 'proxy', path: '/p.mp4' });
  });

  it('leaving the asset cancels a running build and drops every later reply and event', async () => {
    const building = start('video/x-msvideo');
    building.playback.dispose();
    expect(building.calls).toEqual([PATH, CANCEL]);
    building.pending[0].resolve('/p.mp4');
    await flush();
    building.playback.retry();
    building.playback.mediaError();
    expect(building.states).toEqual([]);
    expect(building.calls).toEqual([PATH, CANCEL]);

    // A direct original has nothing to cancel, and its timer is gone.
    const direct = start('video/webm');
    direct.playback.dispose();
    vi.advanceTimersByTime(METADATA_WAIT_MS * 2);
    direct.playback.mediaError();
    expect(direct.calls).toEqual([]);
  });
});
