// Which device is analysing the library, from `ml_lease_status`: a name when
// another device holds a live lease, "" when its lease file cannot be read
// (a device whose name is unknown), null when no other device does.
export const LEASE_POLL_MS = 30_000;

export interface MlLeaseStatus {
  held_by: string | null;
}

export type LeaseLine =
  | { kind: 'loading' }
  | { kind: 'free' }
  | { kind: 'held'; device: string }
  | { kind: 'held_unnamed' }
  | { kind: 'error'; message: string };

export function leaseLine(reply: MlLeaseStatus): LeaseLine {
  if (reply.held_by === null || reply.held_by === undefined) return { kind: 'free' };
  if (reply.held_by.trim() === '') return { kind: 'held_unnamed' };
  return { kind: 'held', device: reply.held_by };
}
