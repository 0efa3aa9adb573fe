import { describe, expect, it } from 'vitest';
import { chooseLocale } from './locale';

describe('chooseLocale', () => {
  it.each([
    // stored, browser, expected
    ['pt', 'de-AT', 'de'], // unknown stored code falls through to the browser
    [null, 'zh-TW', 'zh'],
    [null, 'zh-Hans-CN', 'zh'],
    ['fr', 'ja-JP', 'fr'], // a valid stored code wins
    [null, 'DE', 'de'], // lower-cased
    [null, 'hu', 'hu'],
    [null, 'pt-BR', 'en'],
    [null, '', 'en'],
    [undefined, undefined, 'en'],
    ['DE', 'it-IT', 'it'], // stored codes are not lower-cased
  ] as const)('stored %s, browser %s → %s', (stored, browser, expected) => {
    expect(chooseLocale(stored, browser)).toBe(expected);
  });
});
