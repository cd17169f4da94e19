// Draws the web console's button and status pictures (src/wsapi/web/img/*.png)
// from the SVG sources below, through Debian's chromium and the browser
// tests' playwright-core. Run after changing a source; the PNGs are
// committed, so a build needs neither.
//
//   node scripts/console-icons.mjs [build folder]     (default: build)

import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';

const root = path.resolve(import.meta.dirname, '..');
const build = path.resolve(root, process.argv[2] || 'build');
const require = createRequire(path.join(build, 'tests/web/node/package.json'));
const { chromium } = require('playwright-core');

const BLUE = '#1f6feb';
const GREEN = '#1a7f37';
const RED = '#c62828';
const AMBER = '#d29b00';
const PURPLE = '#7b4bc4';

// 24x24 sources.
const handset = (c) =>
  `<path fill="${c}" d="M6.6 10.8a15.1 15.1 0 0 0 6.6 6.6l2.2-2.2c.3-.3.7-.4 1-.2 1.1.4 2.3.6 3.6.6.6 0 1 .4 1 1V20c0 .6-.4 1-1 1A17 17 0 0 1 3 4c0-.6.4-1 1-1h3.5c.6 0 1 .4 1 1 0 1.3.2 2.5.6 3.6.1.3 0 .7-.2 1z"/>`;
const person = (c, x = 12, y = 8, r = 4) =>
  `<circle cx="${x}" cy="${y}" r="${r}" fill="${c}"/><path fill="${c}" d="M${x - r * 2} ${y + r * 3.2}c0-${r * 1.4} ${r * 1.6}-${r * 2.4} ${r * 2}-${r * 2.4}s${r * 2} ${r} ${r * 2} ${r * 2.4}z"/>`;
const people = (c) => person(c, 7, 8, 3) + person(c, 17, 8, 3) + person(c, 12, 11, 3.4);

const ICONS = {
  'phone-out': handset(GREEN) + `<path fill="none" stroke="${GREEN}" stroke-width="2" d="M15 3h6v6M21 3l-7 7"/>`,
  'video-out': `<path fill="${GREEN}" d="M16 10.5V7a1 1 0 0 0-1-1H3a1 1 0 0 0-1 1v10a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1v-3.5l5 4v-11z"/>`,
  consult: handset(BLUE) + `<path fill="${BLUE}" d="M13 2h9v7h-5l-3 2.5V9h-1z"/><path fill="#fff" d="M16 4.5h3v1h-3zM16 6.5h2v1h-2z"/>`,
  transfer: handset(BLUE) + `<path fill="${BLUE}" d="M13 5h5V2l5 4.5-5 4.5V8h-5z"/>`,
  'consult-transfer':
    handset(PURPLE) + `<path fill="${PURPLE}" d="M13 2h9v7h-5l-3 2.5V9h-1z"/><path fill="#fff" d="M15 5h3V3.5l2.5 2-2.5 2V6h-3z"/>`,
  conference: people(BLUE),
  threeway:
    `<path stroke="${BLUE}" stroke-width="2" fill="none" d="M12 5 5 18h14z"/>` +
    `<circle cx="12" cy="5" r="3.2" fill="${BLUE}"/><circle cx="5" cy="18" r="3.2" fill="${BLUE}"/><circle cx="19" cy="18" r="3.2" fill="${BLUE}"/>`,
  'add-member': person(BLUE, 9, 8, 4) + `<path fill="${GREEN}" d="M18 8h2v3h3v2h-3v3h-2v-3h-3v-2h3z"/>`,
  'end-conference': people(RED) + `<path stroke="#fff" stroke-width="4" d="M14 14l8 8M22 14l-8 8"/><path stroke="#333" stroke-width="2" d="M14.5 14.5l7 7M21.5 14.5l-7 7"/>`,
  'exit-conference':
    `<path fill="${RED}" d="M4 3h9v3h-2V5H6v14h5v-1h2v3H4z"/><path fill="${RED}" d="M14 8l5 4-5 4v-3H9v-2h5z"/>`,
  host: `<path fill="${AMBER}" d="M3 8l4.5 4L12 5l4.5 7L21 8l-2 11H5z"/><rect x="5" y="19.5" width="14" height="2" fill="${AMBER}"/>`,
  monitor:
    `<path fill="none" stroke="${BLUE}" stroke-width="2.2" d="M4 15v-3a8 8 0 0 1 16 0v3"/>` +
    `<rect x="2.5" y="13" width="5" height="8" rx="1.5" fill="${BLUE}"/><rect x="16.5" y="13" width="5" height="8" rx="1.5" fill="${BLUE}"/>`,
  whisper:
    `<path fill="${PURPLE}" d="M3 4h14v10H9l-4 3.5V14H3z"/>` +
    `<path fill="none" stroke="${PURPLE}" stroke-width="1.8" d="M19 8c1.3 1.2 1.3 3.8 0 5M21 6c2.3 2.4 2.3 6.6 0 9"/>`,
  intervene:
    `<path fill="${AMBER}" d="M2 4h13v9H8l-4 3.5V13H2z"/><path fill="${AMBER}" d="M22 9h-4V6l-4 4.5 4 4.5v-3h4z" transform="translate(0 4)"/>`,
  intercept: `<circle cx="12" cy="12" r="9" fill="none" stroke="${RED}" stroke-width="2.4"/><path fill="${RED}" d="M6 11h12v3H6z"/>`,
  takeover:
    handset(GREEN) + `<path fill="${GREEN}" d="M14 3c3.9 0 7 3.1 7 7h-2a5 5 0 0 0-5-5zm0 4a3 3 0 0 1 3 3h-2a1 1 0 0 0-1-1z"/>`,
  'agent-seat-green': person(GREEN, 12, 8, 4.4),
  'agent-seat-yellow': person(AMBER, 12, 8, 4.4),
  'agent-seat-red': person(RED, 12, 8, 4.4),
};

const SIZE = 32;
const out = path.join(root, 'src/wsapi/web/img');
fs.mkdirSync(out, { recursive: true });
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
});
try {
  const page = await browser.newPage({ viewport: { width: 64, height: 64 }, deviceScaleFactor: 1 });
  for (const [name, body] of Object.entries(ICONS)) {
    await page.setContent(
      `<html><body style="margin:0;background:transparent">` +
        `<svg id="i" xmlns="http://www.w3.org/2000/svg" width="${SIZE}" height="${SIZE}" viewBox="0 0 24 24">${body}</svg></body></html>`,
    );
    await page.locator('#i').screenshot({ path: path.join(out, `${name}.png`), omitBackground: true });
  }
  console.log(`${Object.keys(ICONS).length} pictures in ${path.relative(root, out)}`);
} finally {
  await browser.close();
}
