import { describe, expect, it } from 'vitest';
import { handoverDelay, offersOtherLibrary, parseBootReport, pourStart, visibleSteps } from './boot';

const report = {
  steps: [
    { step: 'starting', state: { kind: 'done' } },
    { step: 'open_library', state: { kind: 'done' } },
    { step: 'migrate_database', state: { kind: 'failed', failure: 'migration_failed' } },
    { step: 'repair_details', state: { kind: 'pending' } },
    { step: 'load_library_data', state: { kind: 'pending' } },
  ],
  outcome: 'failed',
};

describe('splash', () => {
  it('lists the steps up to and including the first failed one', () => {
    const r = parseBootReport(report)!;
    expect(visibleSteps(r).map((s) => s.step)).toEqual(['starting', 'open_library', 'migrate_database']);
    expect(visibleSteps(r)[2].state).toEqual({ kind: 'failed', failure: 'migration_failed' });
  });

  it('keeps the reason of a failed library step and offers another library only for library failures', () => {
    const withReason = {
      ...report,
      steps: report.steps.map((s, i) =>
        i === 2 ? { ...s, state: { kind: 'failed', failure: 'library_open_failed', detail: 'library manifest is malformed' } } : s,
      ),
    };
    expect(visibleSteps(parseBootReport(withReason)!)[2].state).toEqual({
      kind: 'failed',
      failure: 'library_open_failed',
      detail: 'library manifest is malformed',
    });
    const cases: [string, boolean][] = [
      ['library_open_failed', true],
      ['migration_failed', true],
      ['load_failed', false],
      ['main_window_unresponsive', false],
    ];
    for (const [failure, offered] of cases) expect(offersOtherLibrary(failure), failure).toBe(offered);
  });

  it('refuses reports it cannot read', () => {
    expect(parseBootReport({ steps: [{ step: 'warp', state: { kind: 'done' } }], outcome: 'ready' })).toBeNull();
    expect(parseBootReport('ready')).toBeNull();
  });

  it('spaces pours at least 140 ms apart', () => {
    expect(pourStart(1000, null)).toBe(1000);
    expect(pourStart(1000, 950)).toBe(1090);
    expect(pourStart(1500, 950)).toBe(1500);
  });

  it('hands over after the 600 ms minimum or the last pour, plus the 200 ms fade', () => {
    expect(handoverDelay(100, 0, null)).toBe(700); // the minimum time on screen
    expect(handoverDelay(2000, 0, 1900)).toBe(620); // the last pour ends at 2420
    expect(handoverDelay(5000, 0, 1000)).toBe(200);
  });
});
