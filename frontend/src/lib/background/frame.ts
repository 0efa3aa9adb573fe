// One frame of a video drawn by the web view: a hidden, muted video element,
// a decoded frame, an off-screen canvas.
import { CaptureError, fitFrame, WEBP_QUALITY, type Frame } from './videoThumbs';

type FrameCallbackVideo = HTMLVideoElement & { requestVideoFrameCallback?: (cb: () => void) => number };

function decodedFrame(video: FrameCallbackVideo): Promise<void> {
  return new Promise((resolve) => {
    if (typeof video.requestVideoFrameCallback === 'function') {
      video.requestVideoFrameCallback(() => resolve());
      // Seeking presents a frame, so the callback comes for a paused element too.
      if (Number.isFinite(video.duration) && video.duration > 0) video.currentTime = Math.min(0.1, video.duration * 0.01);
      return;
    }
    const duration = video.duration;
    if (!Number.isFinite(duration) || duration <= 0) return resolve();
    video.addEventListener('seeked', () => resolve(), { once: true });
    video.currentTime = Math.min(0.1, duration * 0.01);
  });
}

function encode(canvas: HTMLCanvasElement): Promise<Uint8Array> {
  return new Promise((resolve, reject) => {
    // WebKitGTK gives PNG for WebP; the program takes either and stores WebP.
    canvas.toBlob(
      (blob) => {
        if (!blob) return reject(new CaptureError('the frame could not be encoded'));
        blob.arrayBuffer().then((b) => resolve(new Uint8Array(b)), reject);
      },
      'image/webp',
      WEBP_QUALITY,
    );
  });
}

export function grabFrame(url: string, signal: AbortSignal): Promise<Frame> {
  const video = document.createElement('video') as FrameCallbackVideo;
  video.muted = true;
  video.playsInline = true;
  video.preload = 'auto';
  // The asset scheme answers with CORS headers: the canvas stays readable.
  video.crossOrigin = 'anonymous';
  video.setAttribute('aria-hidden', 'true');
  video.style.cssText = 'position:fixed;left:0;top:0;width:2px;height:2px;opacity:0;pointer-events:none';
  const cleanup = () => {
    video.removeAttribute('src');
    video.load();
    video.remove();
  };
  return new Promise<Frame>((resolve, reject) => {
    const failed = (why: string) => {
      cleanup();
      reject(new CaptureError(why));
    };
    signal.addEventListener('abort', () => failed('capture cancelled'), { once: true });
    video.addEventListener('error', () => failed('video load failed'), { once: true });
    video.addEventListener(
      'loadeddata',
      async () => {
        try {
          await decodedFrame(video);
          if (signal.aborted) return;
          if (video.videoWidth === 0 || video.videoHeight === 0) return failed('video load failed');
          const size = fitFrame(video.videoWidth, video.videoHeight);
          const canvas = document.createElement('canvas');
          canvas.width = size.width;
          canvas.height = size.height;
          const ctx = canvas.getContext('2d');
          if (!ctx) return failed('the frame could not be drawn');
          ctx.drawImage(video, 0, 0, size.width, size.height);
          const bytes = await encode(canvas);
          cleanup();
          resolve({ bytes, ...size });
        } catch (err) {
          failed(err instanceof Error ? err.message : String(err));
        }
      },
      { once: true },
    );
    document.body.appendChild(video);
    video.src = url;
  });
}
