// Stand-in interface: the splash follows the boot report and hands over once
// the main window has started; the main window reports that it started.
(function () {
  'use strict';
  const api = window.__VORNELIC__;
  const byId = (id) => document.getElementById(id);
  const labels = {
    starting: 'Starting Vornelic',
    open_library: 'Opening your library',
    migrate_database: 'Updating the library database',
    repair_details: 'Repairing photo details',
    load_library_data: 'Loading albums and settings',
  };
  const failures = {
    main_window_unresponsive: 'Vornelic’s window didn’t open. Try again, or quit and reopen Vornelic.',
    library_open_failed: 'Couldn’t open your library. Make sure its folder is available, then try again.',
    migration_failed: 'Couldn’t update the library database. Make sure its folder isn’t read-only, then try again.',
    load_failed: 'Couldn’t load your albums and settings. Try again.',
  };

  function splash() {
    document.body.className = 'splash';
    let handedOver = false;
    byId('retry').addEventListener('click', () =>
      api.invoke('boot_retry', {}).catch(() => console.error('[splash] failed to retry')));
    byId('quit').addEventListener('click', () =>
      api.invoke('boot_quit', {}).catch(() => console.error('[splash] failed to quit')));
    const channel = api.channel((report) => {
      const list = byId('steps');
      list.replaceChildren();
      let failed = null;
      for (const entry of report.steps) {
        const item = document.createElement('li');
        const kind = entry.state.kind;
        item.textContent = labels[entry.step] + (kind === 'running' ? '…' : kind === 'skipped' ? ' — Not needed' : '');
        item.dataset.state = kind;
        list.appendChild(item);
        if (kind === 'failed') { failed = entry.state.failure; break; }
      }
      byId('failure').hidden = !failed;
      byId('actions').hidden = !failed;
      if (failed) {
        byId('failure').textContent = failures[failed] || failed;
        byId('retry').focus();
      }
      byId('status').textContent = report.outcome;
      // Without a library subsystem the library steps never finish: the
      // hand-over follows the main window's start.
      const started = report.steps[0].state.kind === 'done';
      if (!handedOver && !failed && (report.outcome === 'ready' || started)) {
        handedOver = true;
        setTimeout(() => api.invoke('boot_handover', {}).catch(() => console.error('[splash] failed to hand over')), 200);
      }
    });
    api.invoke('boot_watch', { onEvent: channel }).catch(() => console.error('[splash] failed to watch the boot'));
  }

  function main() {
    api.invoke('boot_report', { step: 'starting', report: { kind: 'done' } })
      .then(() => { byId('status').textContent = 'ready'; })
      .catch((e) => { byId('status').textContent = 'failed'; console.error('[boot] failed to report the starting step', e); });
    api.invoke('performance_get', {}).then((report) => {
      byId('details').textContent = 'Version ' + api.appVersion + ' · ' + report.logical_cores + ' cores · performance ' + report.mode;
    }).catch(() => {});
  }

  if (location.pathname === '/splash') splash(); else main();
})();
