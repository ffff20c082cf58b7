// Screenshots of every tray window for review (not asserted): the real window processes against a live agent
// and the stand-in cloud, in two languages. Usage: node screenshots.js <output folder> [lang ...]
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { World, missingBinaries, waitFor, sleep } = require('./harness');

const out = path.resolve(process.argv[2] || 'tray-screenshots');
const langs = process.argv.length > 3 ? process.argv.slice(3) : ['en', 'de'];

async function shoot(world, view, lang, name, prepare, opts = {}) {
  // The agent's view comes in the policy's language, else the operating system's: the window process gets
  // the language in its locale too.
  const env = { LANGUAGE: lang, LANG: lang === 'en' ? 'C.UTF-8' : `${lang}.UTF-8` };
  const win = await world.open(view, { lang, env, ...opts });
  try {
    await waitFor('first view', () => win.page.evaluate(() => !!document.body.dataset.state || !!document.querySelector('#notice:not([hidden])')), 20000);
    await sleep(1500);
    if (prepare) await prepare(win.page);
    await sleep(300);
    const file = path.join(out, `${name}-${lang}.png`);
    await win.page.screenshot({ path: file });
    console.log(file);
  } finally {
    await win.close();
  }
}

(async () => {
  const missing = missingBinaries();
  if (missing.length) {
    console.error(`tray-screenshots: build first: ${missing.join(', ')}`);
    process.exit(2);
  }
  fs.mkdirSync(out, { recursive: true });
  const world = new World();
  try {
    await world.startCloud();
    await world.enroll({ trust: false });
    await world.startAgent();
    const now = Date.now();
    const ago = (min) => new Date(now - min * 60000).toISOString();
    await world.publish([
      { kind: 'masked', app: 'ChatGPT', occurred_at: ago(2), masked: [{ key: 'email', label: 'E-mail address', count: 3 }, { key: 'iban', label: 'IBAN', count: 1 }],
        rules: [{ key: 'email', label: 'E-mail address', count: 3 }, { key: 'iban', label: 'IBAN', count: 1 }], categories: ['email', 'iban'] },
      { kind: 'blocked', app: 'Claude', occurred_at: ago(14), files_blocked: 1 },
      { kind: 'masked', app: 'Le Chat', occurred_at: ago(75), masked: [{ key: 'phone', label: 'Phone number', count: 2 }] },
      { kind: 'blocked', app: 'Gemini', occurred_at: ago(190) },
      { kind: 'masked', app: 'OpenAI API', occurred_at: ago(260), masked: [{ key: 'key', label: 'API key', count: 1 }] },
    ]);
    for (const lang of langs) {
      await shoot(world, 'popover', lang, 'popover-attention');
      await shoot(world, 'details', lang, 'details-attention');
    }
    await world.control('POST', '/control/support-reports', { support_contact: 'it-help@example.com' });
    let trusted = false;
    for (const lang of langs) {
      if (!trusted) {
        await shoot(world, 'details', lang, 'details-trusting', async (page) => {
          await page.click('#details [data-fix]');
          await waitFor('protected', () => page.evaluate(() => document.body.dataset.state === 'protected'), 20000);
        });
        trusted = true;
      }
      await shoot(world, 'popover', lang, 'popover-protected');
      for (const tab of ['status', 'apps', 'activity', 'about']) {
        await shoot(world, 'details', lang, `details-${tab}`, (page) => page.click(`#tab-${tab}`));
      }
      await shoot(world, 'details', lang, 'details-pause-form', (page) => page.click('[data-open-pause]'));
      await shoot(world, 'report', lang, 'report');
      await shoot(world, 'report', lang, 'report-sent', async (page) => {
        await page.fill('[data-report-description]', 'ChatGPT shows an error when I upload a spreadsheet.');
        await page.click('[data-report-send]');
        // Until the agent takes reports, this shows its refusal under the form.
        await waitFor('answer', async () => (await page.isVisible('[data-report-done]')) ||
          (await page.textContent('[data-report-error]')), 30000);
      });
      await shoot(world, 'notice', lang, 'notice', null, { event: 1 });
      await shoot(world, 'notice', lang, 'notice-feedback', (page) => page.click('[data-feedback-open]'), { event: 1 });
      await shoot(world, 'signin', lang, 'signin');
    }
    await world.stopAgent();
    for (const lang of langs) await shoot(world, 'popover', lang, 'popover-off');
  } finally {
    await world.stopAgent();
    await world.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
