import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ShellBridge } from '../ipc/bridge';
import { followUpSavedCopy, followUpScans } from './followUps';

// A program whose models are all there (or none are): records every call.
function program(modelsThere: boolean) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  let nextChannel = 1;
  const bridge = {
    channel: () => ({ id: nextChannel++ }),
    unchannel: () => {},
    async invoke(cmd: string, args: Record<string, unknown>) {
      calls.push({ cmd, args });
      if (cmd === 'ocr_status') return { will_recognize: modelsThere };
      if (cmd === 'tags_status') return { will_tag: modelsThere };
      return 1;
    },
  } as unknown as ShellBridge;
  vi.stubGlobal('window', { __VORNELIC__: bridge });
  return calls;
}

const scans = (calls: { cmd: string; args: Record<string, unknown> }[]) =>
  calls
    .filter((c) => c.cmd.endsWith('_scan_run'))
    .map((c) => [c.cmd, c.args.importedSinceUnixMs])
    .sort();

afterEach(() => vi.unstubAllGlobals());

describe('the scans after new photos or videos', () => {
  it.each([
    { what: 'a saved copy', run: () => followUpSavedCopy(5_000), want: [['ocr_scan_run', 5_000], ['tags_scan_run', 5_000]] },
    { what: 'photos imported', run: () => followUpScans(5_000, 3, 0), want: [['ocr_scan_run', 5_000], ['tags_scan_run', 5_000]] },
    { what: 'videos only', run: () => followUpScans(5_000, 0, 2), want: [['tags_scan_run', 5_000]] },
    { what: 'nothing new', run: () => followUpScans(5_000, 0, 0), want: [] },
  ])('$what: each scan from the start time', async ({ run, want }) => {
    const calls = program(true);
    await run();
    expect(scans(calls)).toEqual(want);
  });

  it('run no scan when the models are not there', async () => {
    const calls = program(false);
    await followUpSavedCopy(5_000);
    expect(calls.map((c) => c.cmd).sort()).toEqual(['ocr_status', 'tags_status']);
  });
});
