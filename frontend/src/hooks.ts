import type { Reroute } from '@sveltejs/kit';

// The main window opens the page as /index.html: that is the main view.
export const reroute: Reroute = ({ url }) => (url.pathname === '/index.html' ? '/' : undefined);
