// The performance modes the settings offer, in the order shown.
import type { PerformanceMode } from '../ipc/commands';

export const PERFORMANCE_MODES = ['auto', 'light', 'full'] as const satisfies readonly PerformanceMode[];
