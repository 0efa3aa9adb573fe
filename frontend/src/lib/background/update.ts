// The update check that runs once per start of the main view.
import type { Invoke } from '../ipc/commands';

export type UpdateState =
  | { kind: 'idle' }
  | { kind: 'checking' }
  | { kind: 'up_to_date'; currentVersion: string }
  | { kind: 'available'; currentVersion: string; latestVersion: string; downloadUrl: string }
  | { kind: 'failed' };

export function parseUpdateReply(v: unknown): UpdateState {
  if (!v || typeof v !== 'object') return { kind: 'failed' };
  const r = v as Record<string, unknown>;
  if (r.kind === 'up_to_date' && typeof r.current_version === 'string') {
    return { kind: 'up_to_date', currentVersion: r.current_version };
  }
  if (
    r.kind === 'available' &&
    typeof r.current_version === 'string' &&
    typeof r.latest_version === 'string' &&
    typeof r.download_url === 'string'
  ) {
    return {
      kind: 'available',
      currentVersion: r.current_version,
      latestVersion: r.latest_version,
      downloadUrl: r.download_url,
    };
  }
  return { kind: 'failed' };
}

/** Runs the check unless one is already running; calls `onState` on every change. */
export async function runUpdateCheck(
  invoke: Invoke,
  current: UpdateState,
  onState: (s: UpdateState) => void,
): Promise<void> {
  if (current.kind === 'checking') return;
  onState({ kind: 'checking' });
  try {
    onState(parseUpdateReply(await invoke('update_check')));
  } catch {
    onState({ kind: 'failed' }); // the reason is not shown
  }
}

/** The notice shows for an available version the user has not dismissed. */
export function showUpdateNotice(s: UpdateState, dismissedVersion: string | null): boolean {
  return s.kind === 'available' && s.latestVersion !== dismissedVersion;
}
