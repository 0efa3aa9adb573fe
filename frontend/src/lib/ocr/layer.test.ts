import { describe, expect, it } from 'vitest';
import { busyDevice, matchedLine, matchedWords, pageText, placeLines } from './layer';
import type { OcrPage } from './types';

const page: OcrPage = {
  source_w: 400,
  source_h: 300,
  lines: [
    { quad: [10, 20, 110, 20, 110, 40, 10, 40], text: 'Opening hours ', confidence: 0.9 },
    { quad: [0, 0, 30, 40, 22, 46, -8, 6], text: 'turned', confidence: 0.8 },
    { quad: [1, 2, 3, 4, 5, 6, 7, null], text: 'unreadable', confidence: 0.7 },
    { quad: [5, 5, 5, 5, 5, 5, 5, 5], text: 'dot', confidence: 0.7 },
    { quad: [10, 60, 50, 60, 50, 70, 10, 70], text: '   ', confidence: 0.7 },
  ],
};

describe('the text layer', () => {
  it('places lines by their top-left corner, length, height and turn', () => {
    const placed = placeLines(page);
    expect(placed.map((p) => p.text)).toEqual(['Opening hours ', 'turned']);
    expect(placed[0]).toMatchObject({ index: 0, x: 10, y: 20, width: 100, height: 20, angle: 0 });
    expect(placed[1].width).toBeCloseTo(50);
    expect(placed[1].height).toBeCloseTo(10);
    expect(placed[1].angle).toBeCloseTo(53.13, 1);
  });
  it('copies every line with text, one per line', () => {
    expect(pageText(page)).toBe('Opening hours\nturned\nunreadable\ndot');
  });
  it('tells which words of a search the page holds', () => {
    expect(matchedWords(page, 'HOURS of opening')).toEqual(['hours', 'opening']);
    expect(matchedWords(page, 'turn')).toEqual(['turn']);
    expect(matchedWords(page, '  ')).toEqual([]);
  });
  it('marks the words of a search in the first line that holds one', () => {
    expect(matchedLine(page, 'hours')).toEqual([
      { text: 'Opening', mark: false },
      { text: ' ', mark: false },
      { text: 'hours', mark: true },
    ]);
    expect(matchedLine(page, 'nothing')).toBeNull();
  });
  it('knows the busy-elsewhere error by its code', () => {
    expect(busyDevice('{"code":"ml_running_elsewhere","device":"Studio"}')).toBe('Studio');
    expect(busyDevice('text recognition failed: x')).toBeNull();
    expect(busyDevice('{"code":"other"}')).toBeNull();
  });
});
