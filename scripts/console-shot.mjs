// Run by scripts/console-shot.sh: the console of the real program during a
// call to the rig's SIPp callee, at 1280x800, into the file named first.
import { launchBrowser, newPage, startRig, waitFor } from '../tests/web/harness.mjs';

const out = process.argv[2];
const browser = await launchBrowser();
const rig = await startRig(['--kamailio', '--account', 'on']);
try {
  const page = await newPage(browser);
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(`${rig.info.httpBase}/`);
  const shown = (sel, want) => page.evaluate(([s, w]) => document.querySelector(s)?.textContent === w, [sel, want]);
  await waitFor(() => shown('#badge-reg', '已注册'), 20000, 'registered');
  await rig.command('callee');
  await page.click('#call-dial');
  await page.fill('.dial-input', rig.info.callee);
  await page.keyboard.press('Enter');
  await waitFor(() => shown('#card-call .status-text', '通话中'), 20000, 'established');
  await page.waitForTimeout(3200); // a few seconds on the talk timer
  await page.screenshot({ path: out });
  await page.click('#callbar button[data-key=hangup]');
  await rig.command('calleeWait', { timeout: 15 });
  console.log(`console picture in ${out}`);
} finally {
  await rig.close();
  await browser.close();
}
