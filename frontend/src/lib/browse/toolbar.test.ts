import { describe, expect, it } from 'vitest';
import { fitActions, zoomLabel, type FitItem } from './toolbar';

const items = (...pairs: [number, number][]): FitItem[] => pairs.map(([width, rank]) => ({ width, rank }));

describe('fitActions', () => {
  it.each([
    // name, items, room, expected
    ['all fit exactly: no menu button is taken', items([100, 0], [100, 1]), 216, [true, true]],
    ['one too many: the least important goes', items([100, 0], [100, 2], [100, 1]), 300, [true, false, true]],
    ['the menu button takes room of its own', items([100, 0], [100, 1]), 215, [true, false]],
    ['nothing fits beside the button', items([100, 0]), 50, [false]],
    ['an equal rank keeps the earlier one', items([60, 1], [60, 1], [60, 1]), 180, [true, true, false]],
    // After the first that does not fit no smaller, less important one sneaks in.
    ['ranks are kept strictly', items([40, 0], [200, 1], [10, 2]), 200, [true, false, false]],
    ['no room at all', items([30, 0], [30, 1]), 0, [false, false]],
    ['nothing to fit', [], 100, []],
  ])('%s', (_name, list, room, expected) => {
    expect(fitActions(list, room, 8, 34)).toEqual(expected);
  });
});

describe('zoomLabel', () => {
  it.each([
    [null, 1, ''],
    [0, 1, ''],
    [Number.NaN, 1, ''],
    [0.4567, 1, '46%'],
    [0.4, 1.25, '50%'],
    [1, 1, '100%'],
    [0.25, 8, '200%'],
  ])('fitted %s at zoom %s reads "%s"', (fitted, zoom, expected) => {
    expect(zoomLabel(fitted, zoom)).toBe(expected);
  });
});
