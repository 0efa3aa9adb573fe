// A stand-in for the program's bridge, for looking at the page in a plain
// browser. Query parameters pick the scene:
//   ?state=welcome|ready|missing|not_initialized|incompatible|error
//   &theme=light|dark|system  &boot=ready|fail  &update=1  &prompt=1
(() => {
  const q = new URLSearchParams(location.search);
  const scene = q.get('state') || 'welcome';
  const themeMode = q.get('theme') || 'light';
  const channels = new Map();
  let nextChannel = 1;
  const settings = { theme: themeMode };
  let status;
  const ready = (root) => ({
    kind: 'ready',
    stats: { library_uuid: '6f1c2a9e-3d4b-4f6a-9c1e-2b7d8e9f0a1b', schema_version: 3, asset_count: 12408, total_size_bytes: 86_400_000_000 },
    root,
  });
  switch (scene) {
    case 'ready': status = ready('/home/alex/Pictures/Family Library'); break;
    case 'missing': status = { kind: 'library_missing', configured_root: '/media/nas/Photos/Vornelic Library' }; break;
    case 'not_initialized': status = { kind: 'not_initialized' }; break;
    case 'incompatible': status = { kind: 'incompatible', schema_version: 4 }; break;
    case 'error': status = null; break;
    default: status = { kind: 'no_library_configured', default_location: '/home/alex/Vornelic Library' };
  }
  const deliver = (id, msg) => channels.get(id)?.(msg);
  const steps = ['starting', 'open_library', 'migrate_database', 'repair_details', 'load_library_data'];
  function bootReports(onEvent) {
    const id = onEvent.__vornelic_channel;
    const fail = q.get('boot') === 'fail';
    let i = 0;
    const send = () => {
      const st = steps.map((step, k) => ({
        step,
        state: k < i ? { kind: 'done' } : k === i ? (fail && i === 1 ? { kind: 'failed', failure: 'library_open_failed' } : { kind: 'running' }) : { kind: 'pending' },
      }));
      const outcome = fail && i === 1 ? 'failed' : i >= steps.length ? 'ready' : 'in_progress';
      deliver(id, { steps: st, outcome });
      if (outcome === 'in_progress' && q.get('boot') !== 'hold') { i++; setTimeout(send, 350); }
    };
    send();
  }
  const handlers = {
    boot_watch: ({ onEvent }) => (bootReports(onEvent), null),
    boot_report: () => null,
    boot_handover: () => null,
    boot_retry: () => null,
    boot_quit: () => null,
    app_theme_get: () => themeMode,
    app_theme_remember: () => null,
    library_settings_get: ({ key }) => {
      if (!status || status.kind !== 'ready') throw 'no library is currently open';
      return settings[key] ?? null;
    },
    library_settings_set: ({ key, value }) => {
      if (q.get('failset')) throw 'database error: disk I/O error';
      settings[key] = value;
      return null;
    },
    library_status: () => {
      if (!status) throw 'library manifest at /home/alex/Pictures/.vornelic/library.json is malformed: expected value at line 1 column 1';
      return status;
    },
    library_create: ({ path }) => (status = ready(path || '/home/alex/Vornelic Library')),
    library_open_at: ({ path }) => {
      if (!path.includes('Library')) throw JSON.stringify({ code: 'not_a_library', message: 'not a Vornelic library: ' + path });
      return (status = ready(path));
    },
    library_root_open: () => null,
    library_maintenance_status: () => ({ last_run_unix_ms: Date.now() - 3 * 86400000, integrity_ok: true }),
    library_maintenance_run: () => ({ integrity_ok: true }),
    library_maintenance_run_if_due: () => null,
    library_reaper_run_if_due: () => null,
    crash_reporting_get: () => ({ opt_in: false, prompted: !q.get('prompt') }),
    crash_reporting_set: ({ enabled }) => ({ opt_in: enabled, prompted: true }),
    crash_reporting_dismiss_prompt: () => ({ opt_in: false, prompted: true }),
    performance_get: () => ({ mode: 'auto', auto_profile: 'full', logical_cores: 16, total_memory_bytes: 34_359_738_368 }),
    performance_set: ({ mode }) => ({ mode, auto_profile: 'full', logical_cores: 16, total_memory_bytes: 34_359_738_368 }),
    background_activity_report: () => ({ paused: false, resumes_in_ms: null }),
    background_yield_status: () => ({ paused: false, resumes_in_ms: null }),
    update_check: () =>
      q.get('update')
        ? { kind: 'available', current_version: '2026.12.0', latest_version: '2027.1.0', download_url: 'https://example.invalid/downloads' }
        : { kind: 'up_to_date', current_version: '2026.12.0' },
    system_open_url: () => null,
  };
  window.__VORNELIC__ = {
    appVersion: '2026.12.0',
    platform: 'linux',
    invoke(cmd, args) {
      const h = handlers[cmd];
      if (!h) return Promise.reject(`unknown command ${cmd}`);
      return new Promise((resolve, reject) => setTimeout(() => {
        try { resolve(h(args)); } catch (e) { reject(e); }
      }, 20));
    },
    channel(onMessage) { const id = nextChannel++; channels.set(id, onMessage); return { id }; },
    unchannel(id) { channels.delete(id); },
    listen() { return () => {}; },
    convertFileSrc(path, scheme) { return `${scheme}://localhost/${encodeURIComponent(path)}`; },
    deliver,
    emit() {},
  };
  if (q.get('locale')) localStorage.setItem('vornelic:locale', q.get('locale'));
  if (q.get('view')) localStorage.setItem('vornelic:main-view', JSON.stringify({ view: q.get('view') }));
  // ?click=css-selector,css-selector: clicks each once it exists, in turn.
  if (q.get('click')) {
    const pending = q.get('click').split(',');
    const step = () => {
      const el = pending.length ? document.querySelector(pending[0]) : null;
      if (el) {
        el.click();
        pending.shift();
      }
      if (pending.length) setTimeout(step, 300);
    };
    setTimeout(step, 300);
  }
})();
