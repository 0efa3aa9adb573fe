import { describe, expect, it } from 'vitest';
import { foldEvent, startDownload, percent, type DownloadEvent, type DownloadRun } from '../download/download';
import { leaseLine } from './lease';
import { missingFiles, presentFiles, statusFromReply, tagStatusFromReply, textPacksFor, textStatusFromReply, totalBytes } from './setup.svelte';

describe('model status replies', () => {
  const models = [
    { filename: 'scrfd_10g_bnkps.onnx', path: '/d/onnx/scrfd_10g_bnkps.onnx', present: true, size_bytes: 100, downloadable: true },
    { filename: 'glintr100.onnx', path: '/d/onnx/glintr100.onnx', present: false, size_bytes: 200, downloadable: false },
    { filename: 'libonnxruntime.so', path: '/opt/v/libonnxruntime.so', present: true, size_bytes: 50 },
  ];

  it('reads the files, the readiness flag and the folder', () => {
    const s = statusFromReply({ backend: 'onnx', models_dir: '/d/onnx', models, will_detect_faces: false }, 'will_detect_faces');
    expect(s).toEqual({ files: models, ready: false, folder: '/d/onnx' });
    expect(missingFiles(s)).toEqual({ download: [], byHand: [models[1]] });
    expect(totalBytes(s.files)).toBe(350);
  });

  it('takes the folder from the first file and readiness from presence when the reply has neither', () => {
    const s = statusFromReply({ models: [models[0], models[2]] }, 'will_segment');
    expect(s.folder).toBe('/d/onnx');
    expect(s.ready).toBe(true);
    expect(statusFromReply({ will_tag: true }, 'will_tag')).toEqual({ files: [], ready: true, folder: null });
    expect(statusFromReply(null, 'will_tag').ready).toBe(false);
    // The files decide: a feature that needs more than its files says so itself.
    expect(statusFromReply({ models: [models[0]], will_tag: false }, 'will_tag').ready).toBe(true);
  });

  it('counts a file without a digest flag as one to download', () => {
    const s = statusFromReply({ models: [{ filename: 'a', path: '/x/a', present: false }] }, 'will_tag');
    expect(missingFiles(s).download.map((f) => f.filename)).toEqual(['a']);
  });

  it.each([
    ['en', ['latin']],
    ['hu', ['latin']],
    ['ru', ['latin', 'cyrillic']],
    ['ja', ['latin', 'cjk']],
    ['zh', ['latin', 'cjk']],
  ] as const)('asks for the text packs of %s', (locale, packs) => {
    expect(textPacksFor(locale)).toEqual(packs);
  });
});

describe('the text and tags rows', () => {
  const file = (filename: string, present: boolean, size_bytes: number) => ({
    filename,
    path: `/d/onnx/${filename}`,
    present,
    size_bytes,
    downloadable: true,
  });
  const ocr = (installed: string[], willRecognize: boolean) => ({
    backend: 'onnx',
    detector_installed: true,
    runtime_installed: true,
    packs: ['latin', 'cjk', 'cyrillic'].map((id) => ({ id, installed: installed.includes(id) })),
    counts: { pending: 3, scanned: 0 },
    will_recognize: willRecognize,
    models: [
      file('det.onnx', true, 40),
      file('latin.onnx', installed.includes('latin'), 70),
      file('cjk.onnx', installed.includes('cjk'), 160),
      file('cyrillic.onnx', installed.includes('cyrillic'), 80),
      file('libonnxruntime.so', true, 20),
    ],
  });

  it.each([
    // what is installed, can it run, language, ready, packs shown, a download wanted
    [['latin'], true, 'en', true, ['latin'], false],
    [['latin'], true, 'ja', true, ['latin'], true],
    [['cyrillic'], true, 'ru', true, ['cyrillic'], true],
    [['latin', 'cjk'], true, 'zh', true, ['latin', 'cjk'], false],
    [[], false, 'en', false, [], true],
  ] as const)('packs %j (recognises: %s) in %s', (installed, will, locale, ready, packs, wanted) => {
    const s = textStatusFromReply(ocr([...installed], will), locale);
    expect(s).toMatchObject({ ready, packs, wanted });
  });

  it('counts only the files that are there as installed', () => {
    const s = textStatusFromReply(ocr(['latin'], true), 'en');
    expect(totalBytes(presentFiles(s))).toBe(130);
  });

  it('a build without label vectors offers nothing to install, whatever is there', () => {
    const reply = {
      model_installed: false,
      runtime_installed: true,
      will_tag: false,
      labels_available: false,
      unavailable_reason: 'tagging is not available in this build: …',
      models: [file('clip.onnx', false, 96_000_000), file('libonnxruntime.so', true, 20)],
    };
    const s = tagStatusFromReply(reply);
    expect(s).toMatchObject({ ready: false, unavailable: true, wanted: false });
    expect(missingFiles(s)).toEqual({ download: [], byHand: [] });
    // With the vectors, the row is the files' as before.
    const able = tagStatusFromReply({ ...reply, labels_available: true, unavailable_reason: null });
    expect(able.unavailable).toBeUndefined();
    expect(missingFiles(able).download.map((f) => f.filename)).toEqual(['clip.onnx']);
  });
});

describe('a download of several files', () => {
  const sizes = { 'a.onnx': 100, 'b.onnx': 300, 'libonnxruntime.so': 600 };
  const run = (events: DownloadEvent[]) =>
    events.reduce<DownloadRun>((s, e) => foldEvent(s, e, sizes), startDownload(1000));

  it('adds the files up, a skipped one with its catalogue size and the runtime by its archive', () => {
    let s = run([
      { type: 'started', files: 3, total_bytes: 1000 },
      { type: 'file_done', file: 'a.onnx', skipped: true },
      { type: 'progress', file: 'b.onnx', downloaded_bytes: 150, total_bytes: 300 },
    ]);
    expect(s).toMatchObject({ kind: 'running', downloaded: 250, file: 'b.onnx', fileDownloaded: 150, skipped: true });
    expect(percent(s)).toBe(25);
    s = foldEvent(s, { type: 'file_done', file: 'b.onnx', skipped: false }, sizes);
    expect(s).toMatchObject({ downloaded: 400, file: null, skipped: false });
    s = foldEvent(s, { type: 'progress', file: 'onnxruntime-linux-x64-1.26.0.tgz', downloaded_bytes: 300, total_bytes: 600 }, sizes);
    expect(s).toMatchObject({ downloaded: 700, file: 'onnxruntime-linux-x64-1.26.0.tgz' });
    s = foldEvent(s, { type: 'file_done', file: 'libonnxruntime.so', skipped: false }, sizes);
    expect(percent(s)).toBe(100);
  });

  it('tells a run where every file was in place', () => {
    const s = run([
      { type: 'started', files: 2, total_bytes: 1000 },
      { type: 'file_done', file: 'a.onnx', skipped: true },
      { type: 'file_done', file: 'b.onnx', skipped: true },
    ]);
    expect(s).toMatchObject({ skipped: true, downloaded: 400 });
  });
});

describe('the lease line', () => {
  it.each([
    [{ held_by: null }, { kind: 'free' }],
    [{ held_by: 'Studio PC' }, { kind: 'held', device: 'Studio PC' }],
    [{ held_by: '' }, { kind: 'held_unnamed' }],
  ] as const)('reads %j', (reply, line) => {
    expect(leaseLine(reply)).toEqual(line);
  });
});
