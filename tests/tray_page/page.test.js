// The assembled tray page alone in Chromium, answered from window.AT_FAKE as design previews are: the
// rendering rules that need exact replies (figures, chips, initials, layouts, languages, forms).
'use strict';

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { chromium } = require('playwright-core');
const { BIN, missingBinaries } = require('./harness');

const skip = missingBinaries().includes(BIN.window) ? `build first: ${BIN.window}` : false;

const VIEW = {
  state: 'protected', icon: 'protected', title: "You're protected", message: 'Sensitive data is masked before it reaches AI apps.',
  checks: [{ id: 'service', label: 'Ambertide service', state: 'ok', text: 'Running' }], version: '1.0.0',
  version_text: 'Agent 1.0.0', managed: true, hostname: 'pc-17', server: 'https://cloud.example', can_sync: true,
  can_update: true, can_sign_in: false, can_sign_out: false, can_pause: true, can_resume: false, can_report: true,
  lang: 'en', org_name: 'Example Org',
};

describe('tray page with previews', { skip }, () => {
  let browser;
  let html;
  before(async () => {
    html = execFileSync(BIN.window, ['-print-page'], { encoding: 'utf8', maxBuffer: 16 << 20 });
    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: process.getuid() === 0 ? ['--no-sandbox'] : [] });
  });
  after(async () => { if (browser) await browser.close(); });

  // Opens the page as a window of view; setup runs in the page before its script and sets AT_FAKE.
  async function open(view, setup, arg = {}, lang = 'en') {
    // Playwright re-evaluates a waitForFunction predicate from a string while it polls, which the page's
    // own policy forbids; the policy is tested in the real windows (tray_page.test.js).
    const page = await browser.newPage({ viewport: { width: 420, height: 660 }, bypassCSP: true });
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.addInitScript(({ view, lang }) => {
      window.AT_VIEW = view; window.AT_LANG = lang; window.AT_EVENT = 7; window.AT_HIDDEN = false;
      window.calls = [];
    }, { view, lang });
    await page.addInitScript(setup, { VIEW, ...arg });
    await page.route('http://tray.test/', (r) => r.fulfill({ body: html, contentType: 'text/html; charset=utf-8' }));
    await page.goto('http://tray.test/');
    page.errors = errors;
    return page;
  }

  test('a view in German re-translates every static word at once, placeholders and labels too', async () => {
    const page = await open('details', ({ VIEW }) => {
      window.AT_FAKE = { status: { view: { ...VIEW, lang: 'de' } } };
    });
    await page.waitForFunction(() => document.documentElement.lang === 'de');
    const got = await page.evaluate(() => ({
      tab: document.getElementById('tab-activity').textContent,
      label: document.querySelector('[data-pause-reason]').parentElement.querySelector('span').textContent,
      tablist: document.querySelector('[role="tablist"]').getAttribute('aria-label'),
      want: [window.__atT('Activity'), window.__atT('Why are you pausing?'), window.__atT('Ambertide details')],
    }));
    assert.deepEqual([got.tab, got.label, got.tablist], got.want);
    assert.notEqual(got.tab, 'Activity');
    assert.deepEqual(page.errors, []);
  });

  test('no activity with a note: the popover uses its solo layout and shows the note', async () => {
    const note = "Today's activity isn't available right now. Protection isn't affected.";
    const page = await open('popover', ({ VIEW, note }) => {
      window.AT_FAKE = { status: { view: VIEW }, activity: { note, covered: [{ name: 'chatgpt.com', kind: 'app' }] } };
    }, { note });
    await page.waitForFunction(() => document.body.classList.contains('solo'));
    assert.equal(await page.textContent('#popover [data-note]'), note);
    assert.equal(await page.isVisible('#popover [data-note]'), true);
    assert.equal(await page.isVisible('#popover [data-stats]'), false);
  });

  test('figures, chips, initials and logos of the activity', async () => {
    const page = await open('popover', ({ VIEW }) => {
      const at = new Date(Date.now() - 5 * 60000).toISOString();
      window.AT_FAKE = {
        status: { view: VIEW },
        activity: { activity: {
          masked: 4, blocked: 0, files_blocked: 1,
          covered_apps: [{ name: 'ChatGPT', kind: 'app' }, { name: 'Le Chat', kind: 'app' }, { name: 'My app', kind: 'app' },
            { name: 'Claude', kind: 'app' }, { name: 'Gemini', kind: 'app' }, { name: 'Groq API', kind: 'api' }],
          recent: [
            { app: 'Le Chat', masked: [], files_blocked: 2, blocked: true, occurred_at: at },
            { app: 'My app', masked: [{ count: 3, label: 'Phone number' }], files_blocked: 0, blocked: false, occurred_at: at },
            { app: 'ChatGPT', masked: [], files_blocked: 0, blocked: true, occurred_at: '2999-01-01T00:00:00Z' },
          ],
        } },
      };
    });
    await page.waitForFunction(() => !document.querySelector('#popover [data-stats]').hidden);
    const got = await page.evaluate(() => ({
      blocked: document.querySelector('[data-stat-blocked]').textContent,
      label: document.querySelector('[data-stat-blocked-label]').textContent,
      covered: document.querySelector('[data-stat-covered]').textContent,
      logos: document.querySelectorAll('[data-stat-logos] .avatar').length,
      items: Array.from(document.querySelectorAll('#popover [data-recent] > li')).map((li) => ({
        avatar: li.querySelector('.avatar').textContent,
        logo: li.querySelector('.avatar use') && li.querySelector('.avatar use').getAttribute('href'),
        chips: Array.from(li.querySelectorAll('.chip')).map((c) => c.textContent),
        ago: li.querySelector('.item-ago').textContent,
      })),
    }));
    assert.equal(got.blocked, '1');
    assert.equal(got.label, 'upload blocked');
    assert.equal(got.covered, '6');
    assert.equal(got.logos, 3);
    assert.deepEqual(got.items[0], { avatar: 'LC', logo: null, chips: ['2 uploads blocked'], ago: '5 min' });
    assert.deepEqual(got.items[1], { avatar: 'My', logo: null, chips: ['3× Phone number'], ago: '5 min' });
    assert.deepEqual(got.items[2], { avatar: '', logo: '#l-openai', chips: ['Request blocked'], ago: '' });
  });

  test('the report form never sends a blank description, and shows the sent panel', async () => {
    const page = await open('report', ({ VIEW }) => {
      window.AT_FAKE = {
        status: { view: VIEW },
        report: (arg) => { window.calls.push(JSON.parse(arg)); return { report: { reference: 'R-1234', queued: false, support_contact: 'help@example.com' } }; },
      };
    });
    await page.click('[data-report-send]');
    assert.equal(await page.textContent('[data-report-error]'), 'Describe what happened, so your IT team can help.');
    assert.deepEqual(await page.evaluate(() => window.calls), []);
    await page.fill('[data-report-description]', 'It broke.');
    await page.click('[data-report-send]');
    await page.waitForSelector('[data-report-done]:not([hidden])');
    assert.deepEqual(await page.evaluate(() => window.calls),
      [{ category: 'app_broken', app: '', description: 'It broke.', include_diagnostics: true }]);
    assert.equal(await page.textContent('[data-done-title]'), 'Report sent');
    assert.equal(await page.textContent('[data-done-text]'), 'Reference R-1234. help@example.com will contact you by email.');
    assert.equal(await page.inputValue('[data-done-ref-input]'), 'R-1234');
  });

  test('a queued report says it waits for the connection', async () => {
    const page = await open('report', ({ VIEW }) => {
      window.AT_FAKE = { status: { view: VIEW }, report: { report: { queued: true } } };
    });
    await page.fill('[data-report-description]', 'Offline.');
    await page.click('[data-report-send]');
    await page.waitForSelector('[data-report-done]:not([hidden])');
    assert.equal(await page.textContent('[data-done-title]'), 'Report saved');
    assert.match(await page.textContent('[data-done-text]'), /Your IT team will get it then\.$/);
    assert.equal(await page.isVisible('[data-done-ref]'), false);
  });

  test('pausing: a paused view closes the form; a refusal shows its message', async () => {
    const page = await open('details', ({ VIEW }) => {
      let n = 0;
      window.AT_FAKE = {
        status: { view: VIEW },
        pause: (arg) => {
          window.calls.push(JSON.parse(arg));
          return ++n === 1 ? { message: 'That code wasn\'t accepted. Check it and try again.' }
            : { view: { ...VIEW, state: 'paused', icon: 'paused', can_resume: true }, message: 'Protection paused.' };
        },
      };
    });
    await page.click('[data-open-pause]');
    await page.fill('[data-pause-code]', ' 12 34 ');
    await page.fill('[data-pause-reason]', '  testing  ');
    await page.click('[data-pause-submit]');
    await page.waitForFunction(() => document.querySelector('[data-pause-error]').textContent !== '');
    assert.equal(await page.textContent('[data-pause-error]'), "That code wasn't accepted. Check it and try again.");
    await page.click('[data-pause-submit]');
    await page.waitForFunction(() => document.body.dataset.state === 'paused');
    assert.equal(await page.isVisible('[data-pause-form]'), false);
    assert.equal(await page.textContent('[data-progress]'), 'Protection paused.');
    assert.deepEqual(await page.evaluate(() => window.calls[0]), { code: '1234', reason: 'testing' });
    assert.equal(await page.isVisible('#details [data-hero] [data-op="resume"]'), true);
  });

  test('Escape closes the popover but not the details window', async () => {
    for (const [view, closes] of [['popover', true], ['details', false]]) {
      const page = await open(view, ({ VIEW }) => {
        window.AT_FAKE = { status: { view: VIEW }, close: () => { window.calls.push('close'); return {}; } };
      });
      await page.waitForFunction(() => !!document.body.dataset.state);
      await page.keyboard.press('Escape');
      await page.waitForTimeout(200);
      assert.deepEqual(await page.evaluate(() => window.calls), closes ? ['close'] : [], view);
    }
  });

  test('the sign-in and warning windows show the protection state and close on Done, in their language', async () => {
    for (const [view, title] of [['signin', 'Set up Ambertide'], ['warn', 'Confirm before sending']]) {
      const page = await open(view, ({ VIEW }) => {
        window.AT_FAKE = {
          status: { view: { ...VIEW, state: 'setup', title: 'Finish setting up', message: 'Sign in to turn on protection.', lang: 'de' } },
          close: () => { window.calls.push('close'); return {}; },
        };
      });
      await page.waitForFunction(() => document.body.dataset.state === 'setup');
      const got = await page.evaluate((title) => ({
        cls: document.body.className,
        titles: Array.from(document.querySelectorAll('#interim .page-title')).filter((e) => !e.hidden).map((e) => e.textContent),
        want: window.__atT(title),
        hero: [document.querySelector('#interim [data-title]').textContent, document.querySelector('#interim [data-message]').textContent],
        tone: document.querySelector('#interim [data-hero]').dataset.tone,
        focused: document.activeElement.id,
        shown: typeof window.__atShown,
      }), title);
      assert.match(got.cls, new RegExp(`\\bview-${view}\\b`));
      assert.deepEqual(got.titles, [got.want], view);
      assert.notEqual(got.want, title, 'translated into the view\'s language');
      assert.deepEqual(got.hero, ['Finish setting up', 'Sign in to turn on protection.']);
      assert.equal(got.tone, 'information');
      assert.equal(got.focused, 'interim-done');
      assert.equal(got.shown, view === 'warn' ? 'undefined' : 'function');
      await page.click('#interim-done');
      await page.waitForFunction(() => window.calls.length > 0);
      assert.deepEqual(await page.evaluate(() => window.calls), ['close']);
      assert.deepEqual(page.errors, []);
    }
  });

  test('hostile texts in a view stay text', async () => {
    const page = await open('details', ({ VIEW }) => {
      const bad = '</script><img src=x onerror="window.__pwned=1"><b>x</b>';
      window.AT_FAKE = { status: { view: { ...VIEW, title: bad, message: bad, org_name: bad, user: bad,
        checks: [{ id: 'x', label: bad, state: 'fail', text: bad }], problem: { label: bad, text: bad, fix: 'trust_ca', fix_label: bad } } } };
    });
    await page.waitForFunction(() => !!document.body.dataset.state);
    const got = await page.evaluate(() => ({ imgs: document.querySelectorAll('img').length, b: document.querySelectorAll('.app b').length,
      title: document.querySelector('#details [data-title]').textContent, pwned: !!window.__pwned }));
    assert.deepEqual(got, { imgs: 0, b: 0, title: '</script><img src=x onerror="window.__pwned=1"><b>x</b>', pwned: false });
  });
});
