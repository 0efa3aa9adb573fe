import { describe, expect, it } from 'vitest';
import { apertureText, dimensions, exposureText, infoFacts, placeText, unquote } from './facts';

describe('facts', () => {
  it('reads the common fields from the catalog display texts, with units', () => {
    const facts = infoFacts({
      'Primary.Make': '"Canon"',
      'Primary.Model': '"Canon EOS 5D Mark IV"',
      'Primary.LensModel': '"EF24-105mm f/4L IS USM"',
      'Primary.ExposureTime': '10/2500 s',
      'Primary.FNumber': 'f/28/10',
      'Primary.ISOSpeedRatings': '400',
      'Primary.FocalLength': '50.0 mm',
      'Primary.FocalLengthIn35mmFilm': '80 mm',
      'Primary.Flash': '16',
      'Primary.ColorSpace': '65535',
      'Thumbnail.Compression': '6',
      'Primary.Software': '""',
    });
    expect(facts.common).toEqual([
      ['camera', { kind: 'text', text: 'Canon EOS 5D Mark IV' }],
      ['lens', { kind: 'text', text: 'EF24-105mm f/4L IS USM' }],
      ['exposure', { kind: 'text', text: '1/250 s' }],
      ['aperture', { kind: 'text', text: 'ƒ/2.8' }],
      ['iso', { kind: 'text', text: '400' }],
      ['focalLength', { kind: 'focal', length: '50 mm', equivalent: '80 mm' }],
      ['flash', { kind: 'flash', fired: false }],
    ]);
    // Every field under its tag's name, quotes gone, empty ones left out.
    expect(facts.all).toContainEqual(['ColorSpace', '65535']);
    expect(facts.all).toContainEqual(['Make', 'Canon']);
    expect(facts.all).toContainEqual(['Thumbnail.Compression', '6']);
    expect(facts.all.map(([k]) => k)).not.toContain('Software');
  });

  it('takes older rows with bare tags and numbers, and joins maker and model', () => {
    const facts = infoFacts({ Make: 'Vornelic', Model: 'Test Camera E2E', FNumber: 2.8, ExposureTime: '1/250', Flash: 1 });
    expect(Object.fromEntries(facts.common)).toEqual({
      camera: { kind: 'text', text: 'Vornelic Test Camera E2E' },
      aperture: { kind: 'text', text: 'ƒ/2.8' },
      exposure: { kind: 'text', text: '1/250 s' },
      flash: { kind: 'flash', fired: true },
    });
    expect(infoFacts({}).common).toEqual([]);
  });

  it.each([
    ['1/250 s', '1/250 s'],
    ['4/1000 s', '1/250 s'],
    ['2 s', '2 s'],
    ['5/2 s', '2.5 s'],
    ['0 s', null],
    ['junk', null],
  ])('shows exposure %s as %s', (raw, shown) => {
    expect(exposureText(raw)).toBe(shown);
  });

  it('formats apertures, quoted texts, sizes and places', () => {
    expect(apertureText('f/4')).toBe('ƒ/4');
    expect(apertureText('f/0/0')).toBeNull();
    expect(unquote('"A", "B"')).toBe('A, B');
    expect(unquote('0x0102')).toBe('0x0102');
    expect(dimensions({ width: 4032, height: 3024 })).toBe('4032 × 3024');
    expect(dimensions({ width: null, height: 3 })).toBeNull();
    expect(placeText({ place: 'Budapest', latitude: 1, longitude: 2 }, 'en')).toBe('Budapest');
    expect(placeText({ place: null, latitude: 47.49791, longitude: 19.04023 }, 'en')).toBe('47.49791, 19.04023');
    expect(placeText({ place: null, latitude: null, longitude: null }, 'en')).toBeNull();
  });
});
