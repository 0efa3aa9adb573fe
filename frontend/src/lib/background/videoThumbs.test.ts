import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Invoke, MissingVideoThumb } from '../ipc/commands';
import {
  CAPTURE_TIMEOUT_MS,
  CLEAR_AFTER_MS,
  CaptureError,
  capturable,
  fitFrame,
  VideoThumbCapture,
  type CaptureProgress,
  type Frame,
  type GrabFrame,
} from './videoThumbs';
import { DIRECT_TYPES } from '../video/playback';

const row = (id: string, mime: string | null = 'video/mp4'): MissingVideoThumb => ({
  id,
  original_path: `/lib/${id}.mp4`,
  mime_type: mime,
});
const frame: Frame = { bytes: new Uint8Array([137, 80, 78, 71]), width: 320, height: 180 };

function world(queue: MissingVideoThumb[], grab: GrabFrame, paused: () => boolean = () => false) {
  const calls: [string, unknown][] = [];
  const shown: (CaptureProgress | null)[] = [];
  const thumbs: Record<string, unknown> = {};
  const invoke = (async (cmd: string, args?: Record<string, unknown>) => {
    calls.push([cmd, args]);
    if (cmd === 'library_assets_missing_video_thumbs') return queue;
    if (cmd === 'library_asset_set_video_thumbs') return [{ size: 512, path: `/t/${args?.assetId}`, width: 320, height: 180 }];
    return null;
  }) as unknown as Invoke;
  const capture = new VideoThumbCapture(invoke, {
    grab,
    urlOf: (p) => `asset://localhost/${encodeURIComponent(p)}`,
    waitUntilResumed: async (cancelled) => {
      while (paused()) {
        if (cancelled()) return false;
        await new Promise((r) => setTimeout(r, 250));
      }
      return !cancelled();
    },
    onProgress: (p) => shown.push(p),
    onThumbs: (id, rows) => (thumbs[id] = rows),
  });
  return { calls, shown, thumbs, capture, last: () => shown[shown.length - 1] };
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
});
afterEach(() => {
  vi.useRealTimers();
});

describe('video thumbnail capture', () => {
  it('fits frames within 512 pixels, rounding each side and never below 1', () => {
    const cases: [number, number, number, number][] = [
      [1920, 1080, 512, 288],
      [1080, 1920, 288, 512],
      [320, 240, 320, 240],
      [4000, 3, 512, 1],
      [513, 1, 512, 1],
      [1000, 333, 512, 170],
    ];
    for (const [w, h, ew, eh] of cases) expect(fitFrame(w, h), `${w}x${h}`).toEqual({ width: ew, height: eh });
  });

  it('keeps the videos the viewer plays directly, and those of unknown type', () => {
    expect(DIRECT_TYPES.size).toBeGreaterThan(0);
    for (const m of [...DIRECT_TYPES, null]) expect(capturable(row('a', m)), String(m)).toBe(true);
    for (const m of ['video/x-msvideo', 'video/x-matroska']) expect(capturable(row('a', m)), m).toBe(false);
  });

  it('sends each frame as a 512 tier, shows the rows at once and clears a clean run', async () => {
    const urls: string[] = [];
    const w = world([row('a'), row('b', 'video/x-msvideo'), row('c', null)], async (url) => {
      urls.push(url);
      return frame;
    });
    w.capture.request();
    await vi.advanceTimersByTimeAsync(0);
    expect(urls).toEqual(['asset://localhost/%2Flib%2Fa.mp4', 'asset://localhost/%2Flib%2Fc.mp4']);
    const sent = w.calls.filter(([c]) => c === 'library_asset_set_video_thumbs').map(([, a]) => a);
    expect(sent).toEqual([
      { assetId: 'a', payload: [{ size: 512, bytes: [137, 80, 78, 71], width: 320, height: 180 }] },
      { assetId: 'c', payload: [{ size: 512, bytes: [137, 80, 78, 71], width: 320, height: 180 }] },
    ]);
    expect(Object.keys(w.thumbs)).toEqual(['a', 'c']);
    expect(w.last()).toEqual({ done: 2, failed: 0, total: 2, current: null, failures: [] });
    await vi.advanceTimersByTimeAsync(CLEAR_AFTER_MS);
    expect(w.last()).toBeNull();
  });

  it('counts load errors and timeouts as failures, goes on, and keeps them until dismissed', async () => {
    const w = world([row('slow'), row('broken'), row('fine')], (url, signal) => {
      if (url.includes('broken')) return Promise.reject(new CaptureError('video load failed'));
      if (url.includes('slow'))
        return new Promise<Frame>((_, reject) => signal.addEventListener('abort', () => reject(new CaptureError('aborted'))));
      return Promise.resolve(frame);
    });
    w.capture.request();
    await vi.advanceTimersByTimeAsync(CAPTURE_TIMEOUT_MS - 1);
    expect(w.last()?.current).toBe('slow');
    await vi.advanceTimersByTimeAsync(1);
    expect(w.last()).toEqual({
      done: 1,
      failed: 2,
      total: 3,
      current: null,
      failures: [
        { id: 'slow', reason: `capture timed out after ${CAPTURE_TIMEOUT_MS} ms` },
        { id: 'broken', reason: 'video load failed' },
      ],
    });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(w.last()?.failed).toBe(2);
    w.capture.dismiss();
    expect(w.last()).toBeNull();
  });

  it('waits while the background is paused, stops when cancelled, and runs again when asked during a run', async () => {
    let paused = true;
    const grabbed: string[] = [];
    const w = world(
      [row('a'), row('b')],
      async (url) => {
        grabbed.push(url);
        return frame;
      },
      () => paused,
    );
    w.capture.request();
    await vi.advanceTimersByTimeAsync(1000);
    expect(grabbed).toEqual([]);
    w.capture.request(); // during the run: one more pass afterwards
    paused = false;
    await vi.advanceTimersByTimeAsync(500);
    expect(grabbed.length).toBe(4);
    expect(w.calls.filter(([c]) => c === 'library_assets_missing_video_thumbs').length).toBe(2);

    paused = true;
    w.capture.request();
    await vi.advanceTimersByTimeAsync(300);
    w.capture.cancel();
    await vi.advanceTimersByTimeAsync(1000);
    expect(grabbed.length).toBe(4);
  });
});
