// The page's only way to the program: the object the shell injects as
// window.__VORNELIC__ before any script of ours runs.
import type { CallArgs, CommandName, CommandReply } from './commands';

export interface ShellBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  channel(onMessage: (msg: unknown) => void): { id: number };
  unchannel(id: number): void;
  listen(event: string, handler: (payload: unknown) => void): () => void;
  convertFileSrc(path: string, scheme: string): string;
  appVersion: string;
  /** The user's home folder, for expanding "~" in typed folders; null when unknown. */
  homeDir?: string | null;
  platform: string;
  /** The desktop's file dialog: null when cancelled, a path, or paths when several may be chosen. */
  dialog?: { open(options: Record<string, unknown>): Promise<unknown> };
  /** Optional native folder picker; resolves with the chosen folder or null. */
  pickFolder?: (title?: string) => Promise<string | null>;
}

declare global {
  interface Window {
    __VORNELIC__?: ShellBridge;
  }
}

export function shell(): ShellBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__VORNELIC__;
}

function requireShell(): ShellBridge {
  const s = shell();
  if (!s) throw new Error('the program bridge is not available');
  return s;
}

/**
 * A streaming result. The shell delivers messages in the order the program
 * sent them; messages that arrive before a handler is set are kept and handed
 * over, still in order, once it is.
 */
export class Channel<T = unknown> {
  readonly id: number;
  #handler: ((msg: T) => void) | undefined;
  #backlog: T[] = [];
  #closed = false;
  #bridge: ShellBridge;

  constructor(handler?: (msg: T) => void, bridge: ShellBridge = requireShell()) {
    this.#handler = handler;
    this.#bridge = bridge;
    this.id = bridge.channel((msg) => this.#receive(msg as T)).id;
  }

  set onmessage(handler: (msg: T) => void) {
    this.#handler = handler;
    const pending = this.#backlog;
    this.#backlog = [];
    for (const msg of pending) handler(msg);
  }

  #receive(msg: T): void {
    if (this.#closed) return;
    if (this.#handler) this.#handler(msg);
    else this.#backlog.push(msg);
  }

  close(): void {
    if (this.#closed) return;
    this.#closed = true;
    this.#backlog = [];
    this.#bridge.unchannel(this.id);
  }

  /** The wire form the dispatcher expects for a channel argument. */
  toJSON(): { __vornelic_channel: number } {
    return { __vornelic_channel: this.id };
  }
}

function encodeArgs(args: object): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) {
    out[key] = value instanceof Channel ? value.toJSON() : value;
  }
  return out;
}

/**
 * Calls a program command (the names, arguments and replies are in ./commands).
 * Arguments use camelCase keys; a call without arguments sends {}. Rejects with
 * the command's error text (a string).
 */
export function invoke<C extends CommandName>(cmd: C, ...args: CallArgs<C>): Promise<CommandReply<C>> {
  return invokeVia(shell(), cmd, ...args);
}

/** `invoke` through a given bridge; none rejects as when the program is not there. */
export async function invokeVia<C extends CommandName>(
  bridge: ShellBridge | undefined,
  cmd: C,
  ...[args]: CallArgs<C>
): Promise<CommandReply<C>> {
  if (!bridge) throw 'the program bridge is not available';
  try {
    return (await bridge.invoke(cmd, encodeArgs(args ?? {}))) as CommandReply<C>;
  } catch (err) {
    throw errorText(err);
  }
}

/** The error text of a rejected call, whatever shape the rejection took. */
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  try {
    return JSON.stringify(err);
  } catch {
    return String(err);
  }
}

export interface CodedError {
  code: string;
  message: string;
}

/** Decodes the few error texts that are themselves JSON objects with a code. */
export function codedError(err: unknown): CodedError | null {
  const text = errorText(err);
  if (!text.startsWith('{')) return null;
  try {
    const v = JSON.parse(text) as unknown;
    if (v && typeof v === 'object' && typeof (v as CodedError).code === 'string') {
      const m = (v as CodedError).message;
      return { code: (v as CodedError).code, message: typeof m === 'string' ? m : '' };
    }
  } catch {
    // not JSON after all: a plain error text
  }
  return null;
}

/** The browser's current offset from UTC in minutes, positive east of Greenwich. */
export function utcOffsetMinutes(now: Date = new Date()): number {
  const off = -now.getTimezoneOffset();
  return off === 0 ? 0 : off; // never -0 on the wire
}

/** `<scheme>://localhost/<path as one percent-encoded component>`. */
export function encodeFileSrc(path: string, scheme: string): string {
  return `${scheme}://localhost/${encodeURIComponent(path)}`;
}

export function fileSrc(path: string, scheme: string, bridge: ShellBridge | undefined = shell()): string {
  return bridge ? bridge.convertFileSrc(path, scheme) : encodeFileSrc(path, scheme);
}

/** URL of a thumbnail row's relative path. */
export function thumbUrl(path: string, bridge?: ShellBridge): string {
  return fileSrc(path, 'vornelic-thumb', bridge ?? shell());
}

/**
 * URL of a photo the web view cannot decode, rendered by the app within `edge`
 * pixels (the longer side), or at full size.
 */
export function viewUrl(id: string, edge: number | 'full'): string {
  return `vornelic-view://localhost/${encodeURIComponent(id)}/${edge === 'full' ? 'full' : Math.max(1, Math.ceil(edge))}`;
}

export function appVersion(): string {
  return shell()?.appVersion ?? '';
}
