// The tray page: one section per window, filled from the Reply records the window process answers with,
// every button an operation. Texts from the agent or the platform are only ever set as text, never markup.
(function () {
  'use strict';

  const I18N = /*I18N*/{};
  const VIEWS = ['popover', 'details', 'report', 'notice', 'signin', 'warn'];
  const VIEW = VIEWS.indexOf(window.AT_VIEW) >= 0 ? window.AT_VIEW : 'popover';
  // The sign-in and warning windows share one interim section until their dialogs are built.
  const SECTION = VIEW === 'signin' || VIEW === 'warn' ? 'interim' : VIEW;
  const EVENT = Number.isInteger(window.AT_EVENT) ? window.AT_EVENT : 0;
  let hidden = window.AT_HIDDEN === true;
  let lang = typeof window.AT_LANG === 'string' && window.AT_LANG ? window.AT_LANG : 'en';

  // ---- translation ----

  function t(text) {
    const cat = I18N[lang];
    let s = (cat && typeof cat[text] === 'string' && cat[text]) || text;
    const args = Array.prototype.slice.call(arguments, 1);
    if (args.length) {
      s = s.replace(/\{(\d+)\}/g, function (m, i) { return i < args.length ? String(args[i]) : m; });
    }
    return s;
  }

  // The page's own words: text nodes and the placeholder, aria-label and title attributes, keyed by their
  // English text, so that a change of language translates them all again.
  const words = [];
  const keyed = new Set();  // elements whose text was set with setT: retranslated too

  function collectWords(root) {
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT | NodeFilter.SHOW_ELEMENT, {
      acceptNode: function (n) {
        if (n.nodeType === 1) {
          const tag = n.tagName.toLowerCase();
          if (tag === 'svg' || tag === 'script' || tag === 'style') return NodeFilter.FILTER_REJECT;
          return NodeFilter.FILTER_SKIP;
        }
        return /[A-Za-z]/.test(n.nodeValue) ? NodeFilter.FILTER_ACCEPT : NodeFilter.FILTER_SKIP;
      }
    });
    let n;
    while ((n = walker.nextNode())) {
      const raw = n.nodeValue;
      const key = raw.replace(/\s+/g, ' ').trim();
      words.push({ node: n, key: key, lead: /^\s/.test(raw) ? ' ' : '', trail: /\s$/.test(raw) ? ' ' : '' });
    }
    root.querySelectorAll('[placeholder],[aria-label],[title]').forEach(function (el) {
      if (el.closest('svg')) return;
      ['placeholder', 'aria-label', 'title'].forEach(function (a) {
        if (el.hasAttribute(a)) words.push({ el: el, attr: a, key: el.getAttribute(a) });
      });
    });
  }

  function translateWords() {
    words.forEach(function (w) {
      if (w.attr) w.el.setAttribute(w.attr, t(w.key));
      else if (w.node.isConnected) w.node.nodeValue = w.lead + t(w.key) + w.trail;
    });
    keyed.forEach(function (el) { el.textContent = t.apply(null, el._t); });
    document.documentElement.lang = lang;
  }

  // Sets an element's text to a translated page word (kept in step with later language changes).
  function setT(el) {
    el._t = Array.prototype.slice.call(arguments, 1);
    keyed.add(el);
    el.textContent = t.apply(null, el._t);
  }
  // Sets an outside text: always as plain text.
  function setText(el, s) {
    keyed.delete(el);
    el.textContent = s == null ? '' : String(s);
  }

  // ---- DOM helpers ----

  const section = document.getElementById(SECTION);
  function $(sel, root) { return (root || section).querySelector(sel); }
  function $$(sel, root) { return Array.prototype.slice.call((root || section).querySelectorAll(sel)); }
  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text != null) e.textContent = String(text);
    return e;
  }
  const SVGNS = 'http://www.w3.org/2000/svg';
  function icon(id) {
    const s = document.createElementNS(SVGNS, 'svg');
    s.setAttribute('aria-hidden', 'true');
    const u = document.createElementNS(SVGNS, 'use');
    u.setAttribute('href', '#' + id);
    s.appendChild(u);
    return s;
  }
  function setIcon(container, id) {
    const u = container.querySelector('use');
    if (u) u.setAttribute('href', '#' + id);
  }
  function show(e, on) { if (e) e.hidden = !on; }

  // ---- bridge ----

  let nextId = 0;
  const pending = new Map();

  window.__atResolve = function (id, reply) {
    const done = pending.get(id);
    if (!done) return;
    pending.delete(id);
    done(reply && typeof reply === 'object' ? reply : {});
  };

  // Calls an operation of the window process; resolves with its Reply (an empty object when there is none).
  function call(op, arg) {
    const text = arg == null ? '' : typeof arg === 'string' ? arg : JSON.stringify(arg);
    const id = ++nextId;
    return new Promise(function (resolve) {
      pending.set(id, resolve);
      if (typeof window.atInvoke === 'function') {
        Promise.resolve(window.atInvoke(id, op, text)).catch(function () {});
        return;
      }
      // Outside the tray: design previews answer from AT_FAKE.
      setTimeout(function () {
        const fake = window.AT_FAKE && window.AT_FAKE[op];
        let r = {};
        try { r = typeof fake === 'function' ? fake(text) : fake || {}; } catch (e) { r = {}; }
        Promise.resolve(r).then(function (v) { window.__atResolve(id, v); });
      }, 0);
    });
  }

  // ---- state ----

  const state = {
    view: null,
    activity: null,
    note: '',
    covered: [],
    support: '',
    rules: [],
    feedbackSent: false,
    timers: { status: 0, activity: 0 },
    reportAppsFilled: false
  };

  // ---- looks ----

  function look(view) {
    const s = view ? view.state : '';
    switch (s) {
      case 'protected': return { tone: 'success', glyph: 'g-check' };
      case 'update': return { tone: 'information', glyph: 'g-up' };
      case 'setup': return { tone: 'information', glyph: 'g-signin' };
      case 'paused': return { tone: 'neutral', glyph: 'g-pause' };
      case 'ai_paused': return { tone: 'warning', glyph: 'g-pause' };
      case 'attention':
        return { tone: 'warning', glyph: view.problem && view.problem.fix === 'open_portal' ? 'g-wifi' : 'g-alert' };
      default: return { tone: 'danger', glyph: 'g-cross' };
    }
  }
  function dotLook(s) {
    if (s === 'ok') return { tone: 'success', glyph: 'g-check' };
    if (s === 'warn') return { tone: 'warning', glyph: 'g-alert' };
    if (s === 'fail') return { tone: 'danger', glyph: 'g-cross' };
    return { tone: 'information', glyph: 'g-info' };
  }

  const LOGOS = [
    [/chatgpt|openai/, 'openai'], [/claude/, 'claude'], [/anthropic/, 'anthropic'], [/gemini|google/, 'gemini'],
    [/deepseek/, 'deepseek'], [/perplexity/, 'perplexity'], [/mistral/, 'mistral'],
    [/grok|\bxai\b|x\.ai/, 'grok'], [/groq/, 'groq'], [/together/, 'together']
  ];
  function logoOf(name) {
    const n = String(name || '').toLowerCase();
    for (let i = 0; i < LOGOS.length; i++) if (LOGOS[i][0].test(n)) return LOGOS[i][1];
    return '';
  }
  function initials(name) {
    const s = String(name || '');
    const words = s.split(/[\s·]+/).filter(Boolean);
    if (words.length >= 2 && /^\p{Lu}/u.test(words[1]) && Array.from(words[0]).length < 3) {
      return (Array.from(words[0])[0] + Array.from(words[1])[0]).toUpperCase();
    }
    return Array.from(s.trim()).slice(0, 2).join('');
  }
  function avatar(name) {
    const logo = logoOf(name);
    const a = el('span', 'avatar' + (logo ? ' logo' : ''));
    a.setAttribute('aria-hidden', 'true');
    if (logo) a.appendChild(icon('l-' + logo));
    else a.textContent = initials(name);
    return a;
  }

  // How long ago, in the page's short forms.
  function ago(iso) {
    const ms = Date.parse(iso);
    if (!isFinite(ms)) return '';
    const s = (Date.now() - ms) / 1000;
    if (s < 0) return '';
    if (s < 60) return t('now');
    if (s < 3600) return t('{0} min', Math.floor(s / 60));
    if (s < 86400) return t('{0} h', Math.floor(s / 3600));
    return t('{0} d', Math.floor(s / 86400));
  }

  // ---- rendering the view ----

  function renderView(v) {
    if (!v || typeof v !== 'object') return;
    state.view = v;
    if (typeof v.lang === 'string' && v.lang && v.lang !== lang) {
      lang = v.lang;
      translateWords();
    }
    const lk = look(v);
    document.body.dataset.state = v.state || 'off';
    $$('[data-hero]').forEach(function (hero) {
      hero.dataset.tone = lk.tone;
      setIcon(hero.querySelector('.badge'), lk.glyph);
      setText(hero.querySelector('[data-title]'), v.title || '');
      setText(hero.querySelector('[data-message]'), v.message || '');
      const fix = hero.querySelector('[data-fix]');
      const p = v.problem;
      if (p && p.fix) {
        setText(fix, p.fix_label || p.fix);
        fix.dataset.fixOp = p.fix;
        show(fix, true);
      } else {
        show(fix, false);
      }
    });
    // Offers: every button that names one is shown by it.
    $$('[data-offer]').forEach(function (b) {
      const k = b.dataset.offer;
      show(b, k === 'help_url' ? !!v.help_url : !!v[k]);
    });
    $$('[data-hero-actions]').forEach(function (row) {
      show(row, Array.prototype.some.call(row.children, function (b) { return !b.hidden; }));
    });
    // Footer.
    $$('[data-version]').forEach(function (e) { setText(e, v.version_text || ''); });
    $$('[data-managed]').forEach(function (e) {
      if (v.state === 'off') setText(e, '');
      else setT(e, v.managed ? 'Managed by your IT team' : 'Not managed');
    });
    // Checks.
    const checks = $('[data-checks]');
    if (checks) {
      checks.textContent = '';
      (Array.isArray(v.checks) ? v.checks : []).forEach(function (c) {
        const li = el('li');
        const d = dotLook(c.state);
        const dot = el('span', 'dot');
        dot.dataset.tone = d.tone;
        dot.appendChild(icon(d.glyph));
        li.appendChild(dot);
        li.appendChild(el('span', 'check-label', c.label || ''));
        li.appendChild(el('span', 'check-text', c.text || ''));
        li.lastChild.dir = 'auto';
        checks.appendChild(li);
      });
    }
    const pauseRow = $('[data-pause-row]');
    if (pauseRow) {
      show(pauseRow, !!v.can_pause);
      if (!v.can_pause) show($('[data-pause-form]'), false);
    }
    // About.
    if (VIEW === 'details') {
      if (v.user) setText($('[data-about-user]'), v.user); else setT($('[data-about-user]'), 'Nobody');
      const org = v.org_name || (state.activity && state.activity.organization) || '';
      setText($('[data-about-org]'), org || '–');
      setText($('[data-about-version]'), v.version || '–');
      setText($('[data-about-host]'), v.hostname || '–');
      if (v.server) setText($('[data-about-server]'), v.server); else setT($('[data-about-server]'), 'Not managed');
    }
    if (typeof v.support_contact === 'string') state.support = v.support_contact;
    renderHeader();
    renderReportIntro();
    renderActivity();
  }

  function orgName() {
    const v = state.view;
    return (v && v.org_name) || (state.activity && typeof state.activity.organization === 'string' ?
      state.activity.organization : '');
  }

  function renderHeader() {
    let s = orgName();
    if (VIEW === 'details' && state.view && state.view.hostname) s = s ? s + ' · ' + state.view.hostname : state.view.hostname;
    setText(document.getElementById('org'), s);
  }

  function renderReportIntro() {
    const intro = $('[data-report-intro]');
    if (!intro || !state.view) return;
    const org = orgName();
    const who = state.support ? state.support : org ? t("{0}'s IT team", org) : t('your IT team');
    setT(intro, 'Your report goes to {0}, with diagnostics if you allow it.', who);
  }

  // ---- rendering the activity ----

  function num(x) { return typeof x === 'number' && isFinite(x) ? x : 0; }

  function renderActivity() {
    const v = state.view;
    const a = state.activity;
    const off = !v || v.state === 'off' || !v.managed;
    if (VIEW === 'popover') {
      show($('[data-stats]'), !off && !!a);
      show($('[data-recent-block]'), !off && !!a);
      document.body.classList.toggle('solo', off || (!a && !!state.note));
      const note = $('[data-note]');
      setText(note, state.note);
      show(note, !off && !a && !!state.note);
    }
    if (VIEW === 'details') {
      const note = $('#panel-activity [data-note]');
      setText(note, state.note);
      show(note, !a && !!state.note);
    }
    if (a) {
      renderStats(a);
      renderRecent(Array.isArray(a.recent) ? a.recent : []);
      renderApps((Array.isArray(a.covered_apps) ? a.covered_apps : []), false);
      renderKinds(Array.isArray(a.masked_by_detector) ? a.masked_by_detector : []);
      fillReportApps((Array.isArray(a.covered_apps) ? a.covered_apps : []).map(function (c) { return c && c.name; }));
    } else {
      renderApps(state.covered, true);
      if (state.covered.length) fillReportApps(state.covered.map(function (c) { return c && c.name; }));
      renderRecent([]);
      renderKinds([]);
    }
  }

  function renderStats(a) {
    if (VIEW !== 'popover') return;
    setText($('[data-stat-masked]'), num(a.masked));
    const blocked = num(a.blocked), files = num(a.files_blocked);
    if (blocked === 0 && files > 0) {
      setText($('[data-stat-blocked]'), files);
      setT($('[data-stat-blocked-label]'), files === 1 ? 'upload blocked' : 'uploads blocked');
    } else {
      setText($('[data-stat-blocked]'), blocked);
      setT($('[data-stat-blocked-label]'), 'blocked today');
    }
    const apps = Array.isArray(a.covered_apps) ? a.covered_apps : [];
    setText($('[data-stat-covered]'), apps.length);
    const logos = $('[data-stat-logos]');
    logos.textContent = '';
    const seen = [];
    apps.forEach(function (c) {
      const l = logoOf(c && c.name);
      if (l && seen.indexOf(l) < 0 && seen.length < 3) {
        seen.push(l);
        logos.appendChild(avatar(c.name));
      }
    });
  }

  function renderRecent(items) {
    $$('[data-recent]').forEach(function (list) {
      const limit = list.classList.contains('full') ? items.length : 8;
      list.textContent = '';
      if (!items.length) {
        const li = el('li', 'empty');
        setT(li, 'Nothing masked or blocked today.');
        list.appendChild(li);
      }
      items.slice(0, limit).forEach(function (it) {
        if (!it || typeof it !== 'object') return;
        const li = el('li');
        li.appendChild(avatar(it.app));
        const body = el('div', 'item-body');
        const head = el('div', 'item-head');
        const name = el('span', 'item-name', it.app || '');
        name.dir = 'auto';
        head.appendChild(name);
        head.appendChild(el('span', 'item-ago', ago(it.occurred_at)));
        body.appendChild(head);
        const chips = el('ul', 'chips');
        (Array.isArray(it.masked) ? it.masked : []).forEach(function (m) {
          if (!m) return;
          const c = el('li', 'chip', num(m.count) + '× ' + (m.label || ''));
          c.dir = 'auto';
          chips.appendChild(c);
        });
        const files = num(it.files_blocked);
        if (files > 0) chips.appendChild(el('li', 'chip danger', files === 1 ? t('1 upload blocked') : t('{0} uploads blocked', files)));
        else if (it.blocked === true) chips.appendChild(el('li', 'chip danger', t('Request blocked')));
        if (chips.children.length) body.appendChild(chips);
        li.appendChild(body);
        list.appendChild(li);
      });
      updateFade(list);
    });
  }

  function updateFade(list) {
    const wrap = list.parentElement;
    if (!wrap || !wrap.classList.contains('recent-wrap')) return;
    wrap.classList.toggle('fade', list.scrollHeight - list.clientHeight - list.scrollTop > 2);
  }

  function renderApps(entries, byAddress) {
    if (VIEW !== 'details') return;
    const lists = { app: $('[data-apps-app]'), api: $('[data-apps-api]') };
    lists.app.textContent = '';
    lists.api.textContent = '';
    entries.forEach(function (c) {
      if (!c || typeof c !== 'object') return;
      const list = c.kind === 'api' ? lists.api : c.kind === 'app' ? lists.app : null;
      if (!list) return;
      const li = el('li');
      li.appendChild(avatar(c.name));
      const n = el('span', 'item-name', c.name || '');
      n.dir = 'auto';
      li.appendChild(n);
      list.appendChild(li);
    });
    const note = $('[data-apps-note]');
    if (byAddress) {
      setT(note, entries.length ? 'Shown by address: app names appear once this device reaches Ambertide.' :
        'The covered apps are shown once this device reaches Ambertide.');
    }
    show(note, byAddress);
  }

  function renderKinds(kinds) {
    const list = $('[data-kinds]');
    if (!list) return;
    list.textContent = '';
    if (!kinds.length) {
      const li = el('li', 'empty');
      setT(li, 'Nothing masked today.');
      list.appendChild(li);
      return;
    }
    kinds.forEach(function (k) {
      if (!k) return;
      const li = el('li');
      const label = el('span', '', k.label || '');
      label.dir = 'auto';
      li.appendChild(label);
      li.appendChild(el('span', 'count', num(k.count)));
      list.appendChild(li);
    });
  }

  function fillReportApps(names) {
    const sel = $('[data-report-app]');
    if (!sel || state.reportAppsFilled || !names.length) return;
    state.reportAppsFilled = true;
    const seen = new Set();
    names.forEach(function (n) {
      if (typeof n !== 'string' || !n || seen.has(n)) return;
      seen.add(n);
      const o = el('option', '', n);
      o.value = n;
      sel.appendChild(o);
    });
  }

  // ---- status and activity ----

  function askStatus() {
    return call('status').then(function (r) { if (r.view) renderView(r.view); });
  }
  function askActivity() {
    return call('activity').then(function (r) {
      if (r.activity && typeof r.activity === 'object') {
        state.activity = r.activity;
        state.note = '';
      } else {
        state.activity = null;
        state.note = typeof r.note === 'string' ? r.note : '';
        state.covered = Array.isArray(r.covered) ? r.covered : [];
      }
      renderHeader();
      renderActivity();
      if (VIEW === 'details' && state.view) renderView(state.view);
    });
  }
  function startStatusTimer(ms) {
    clearInterval(state.timers.status);
    state.timers.status = setInterval(askStatus, ms);
  }

  // ---- actions ----

  const PROGRESS = {
    sync_policy: 'Syncing policy…', check_update: 'Checking for updates…', sign_out_user: 'Signing out…',
    trust_ca: 'Trusting the certificate…', open_portal: 'Opening the sign-in page…', resume: 'Resuming…',
    open_help: 'Opening the help page…'
  };
  function busyButtons() { return $$('[data-busy],[data-fix]'); }

  function runAction(op) {
    const buttons = busyButtons();
    buttons.forEach(function (b) { b.disabled = true; });
    const line = $('[data-progress]') || $('[data-note]');
    const progress = $('[data-progress]');
    if (progress) setT(progress, PROGRESS[op] || 'Exporting…');
    return call(op).then(function (r) {
      if (r.view) renderView(r.view);
      if (progress) setText(progress, r.message || '');
      else if (r.message && line) { setText(line, r.message); show(line, true); }
      buttons.forEach(function (b) { b.disabled = false; });
    });
  }

  const ACTIONS = ['sync_policy', 'check_update', 'sign_out_user', 'trust_ca', 'open_portal', 'resume', 'export_diagnostics'];

  function onOp(op) {
    if (ACTIONS.indexOf(op) >= 0 || (op === 'open_help' && VIEW === 'details')) return runAction(op);
    return call(op).then(function (r) { if (r.view) renderView(r.view); });
  }

  function wireButtons() {
    $$('[data-op]').forEach(function (b) {
      b.addEventListener('click', function () { onOp(b.dataset.op); });
    });
    $$('[data-fix]').forEach(function (b) {
      b.addEventListener('click', function () { if (b.dataset.fixOp) runAction(b.dataset.fixOp); });
    });
  }

  // ---- details: tabs and pause ----

  function wireTabs() {
    const tabs = $$('[role="tab"]');
    function select(tab, focus) {
      tabs.forEach(function (x) {
        const on = x === tab;
        x.setAttribute('aria-selected', on ? 'true' : 'false');
        x.tabIndex = on ? 0 : -1;
        show(document.getElementById(x.getAttribute('aria-controls')), on);
      });
      if (focus) tab.focus();
    }
    tabs.forEach(function (tab, i) {
      tab.addEventListener('click', function () { select(tab, false); });
      tab.addEventListener('keydown', function (e) {
        let j = -1;
        if (e.key === 'ArrowRight') j = (i + 1) % tabs.length;
        else if (e.key === 'ArrowLeft') j = (i - 1 + tabs.length) % tabs.length;
        else if (e.key === 'Home') j = 0;
        else if (e.key === 'End') j = tabs.length - 1;
        if (j >= 0) { e.preventDefault(); select(tabs[j], true); }
      });
    });
  }

  function wirePause() {
    const form = $('[data-pause-form]');
    const code = $('[data-pause-code]'), reason = $('[data-pause-reason]'), err = $('[data-pause-error]');
    $('[data-open-pause]').addEventListener('click', function () {
      show(form, true);
      code.focus();
    });
    function clear() { code.value = ''; reason.value = ''; setText(err, ''); }
    $('[data-pause-cancel]').addEventListener('click', function () { clear(); show(form, false); });
    code.addEventListener('input', function () { code.value = code.value.replace(/[^0-9\s]/g, ''); });
    form.addEventListener('submit', function (e) {
      e.preventDefault();
      const c = code.value.replace(/\s+/g, ''), r = reason.value.trim();
      if (!c || !r) { setT(err, "Enter the code from your IT team and why you're pausing."); return; }
      const submit = $('[data-pause-submit]');
      setText(err, '');
      submit.disabled = true;
      call('pause', { code: c, reason: r }).then(function (rep) {
        submit.disabled = false;
        if (rep.view) renderView(rep.view);
        if (rep.view && rep.view.state === 'paused') {
          clear();
          show(form, false);
          setText($('[data-progress]'), rep.message || '');
        } else if (rep.message) {
          setText(err, rep.message);
        } else {
          setT(err, "Couldn't pause protection. Try again.");
        }
      });
    });
  }

  // ---- report ----

  function wireReport() {
    const form = $('[data-report-form]');
    const desc = $('[data-report-description]'), err = $('[data-report-error]'), send = $('[data-report-send]');
    form.addEventListener('submit', function (e) {
      e.preventDefault();
      if (!desc.value.trim()) { setT(err, 'Describe what happened, so your IT team can help.'); desc.focus(); return; }
      setText(err, '');
      setT(send, 'Sending…');
      send.disabled = true;
      call('report', {
        category: $('[data-report-category]').value,
        app: $('[data-report-app]').value,
        description: desc.value,
        include_diagnostics: $('[data-report-diagnostics]').checked
      }).then(function (r) {
        setT(send, 'Send report');
        send.disabled = false;
        const res = r.report;
        if (!res || typeof res !== 'object') { setT(err, "The report couldn't be saved. Try again."); return; }
        if (res.error) { setText(err, res.error); return; }
        reportSent(res);
      });
    });
    $('[data-copy-ref]').addEventListener('click', copyReference);
  }

  function reportSent(res) {
    show($('[data-report-form]'), false);
    show($('[data-report-done]'), true);
    const who = res.support_contact || t('Your IT team');
    if (res.queued) {
      setT($('[data-done-title]'), 'Report saved');
      setT($('[data-done-text]'), "You're offline, so it will be sent as soon as Ambertide is back online. {0} will get it then.", who);
      show($('[data-done-ref]'), false);
    } else {
      setT($('[data-done-title]'), 'Report sent');
      setT($('[data-done-text]'), 'Reference {0}. {1} will contact you by email.', res.reference || '', who);
      $('[data-done-ref-input]').value = res.reference || '';
      show($('[data-done-ref]'), true);
    }
    $('[data-done-title]').focus();
  }

  function copyReference() {
    const input = $('[data-done-ref-input]'), button = $('[data-copy-ref]');
    function copied() { setT(button, 'Copied'); }
    function fallback() {
      input.focus();
      input.select();
      try { if (document.execCommand('copy')) copied(); } catch (e) { /* selected for the user to copy */ }
    }
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(input.value).then(copied, fallback);
    } else {
      fallback();
    }
  }

  // ---- notice ----

  function loadNotice() {
    call('notice', String(EVENT)).then(function (r) {
      if (r.view) renderView(r.view);
      setText($('[data-notice-error]'), r.message || '');
      const n = r.notice;
      if (!n || typeof n !== 'object') return;
      if (n.title) setText($('[data-notice-title]'), n.title);
      setText($('[data-notice-message]'), n.message || '');
      show($('[data-notice-gone]'), !!n.gone);
      const cats = Array.isArray(n.categories) ? n.categories : [];
      const list = $('[data-notice-categories]');
      list.textContent = '';
      cats.forEach(function (c) { const li = el('li', 'chip', c); li.dir = 'auto'; list.appendChild(li); });
      show($('[data-notice-kinds]'), cats.length > 0);
      show($('[data-notice-contact]'), !!n.support_contact);
      setText($('[data-notice-contact-name]'), n.support_contact || '');
      show($('[data-op-notice="open_policy"]'), !!n.policy_link);
      show($('[data-notice-report]'), !!n.can_report);
      state.rules = !n.gone && Array.isArray(n.rules) ? n.rules.filter(function (x) { return x && x.key; }) : [];
      const sel = $('[data-feedback-rule]');
      sel.textContent = '';
      state.rules.forEach(function (rule) {
        const o = el('option', '', rule.label || rule.key);
        o.value = rule.key;
        sel.appendChild(o);
      });
      show($('[data-feedback-rule-field]'), state.rules.length >= 2);
      show($('[data-feedback-open]'), state.rules.length > 0 && !state.feedbackSent);
    });
  }

  function wireNotice() {
    $('[data-op-notice="open_policy"]').addEventListener('click', function () {
      call('open_policy').then(function (r) {
        if (r.view) renderView(r.view);
        setText($('[data-notice-error]'), r.message || '');
      });
    });
    const form = $('[data-feedback-form]'), open = $('[data-feedback-open]'), err = $('[data-feedback-error]');
    open.addEventListener('click', function () {
      show(form, true);
      const first = state.rules.length >= 2 ? $('[data-feedback-rule]') : $('[data-feedback-comment]');
      first.focus();
    });
    $('[data-feedback-cancel]').addEventListener('click', function () { show(form, false); open.focus(); });
    form.addEventListener('submit', function (e) {
      e.preventDefault();
      const rule = state.rules.length >= 2 ? $('[data-feedback-rule]').value : (state.rules[0] && state.rules[0].key) || '';
      const send = $('[data-feedback-send]');
      send.disabled = true;
      call('feedback', { event: EVENT, rule: rule, comment: $('[data-feedback-comment]').value.trim() }).then(function (r) {
        send.disabled = false;
        const res = r.feedback;
        if (!res || typeof res !== 'object') { setT(err, "Your feedback couldn't be sent. Try again later."); return; }
        if (res.sent) {
          state.feedbackSent = true;
          show(open, false);
          show($('[data-feedback-thanks]'), true);
          show(form, false);
          setText(err, '');
          document.getElementById('notice-done').focus();
        } else {
          setText(err, res.error || '');
        }
      });
    });
  }

  // ---- start ----

  let closeOnBlur = false;
  function startCloseOnBlur() {
    if (closeOnBlur) return;
    closeOnBlur = true;
    window.addEventListener('blur', function () { call('close'); });
  }

  function focusInitial() {
    const target = VIEW === 'popover' ? document.getElementById('popover-details') :
      VIEW === 'report' ? $('[data-report-category]') :
      VIEW === 'notice' ? document.getElementById('notice-done') :
      SECTION === 'interim' ? document.getElementById('interim-done') : document.getElementById('tab-status');
    if (target) target.focus();
  }

  function start() {
    collectWords(document.body);
    translateWords();
    document.body.classList.add('view-' + VIEW);
    show(section, true);
    wireButtons();
    if (VIEW === 'details') { wireTabs(); wirePause(); }
    if (VIEW === 'report') wireReport();
    if (VIEW === 'notice') wireNotice();
    if (SECTION === 'interim') show($('[data-interim-title="' + VIEW + '"]'), true);
    if (VIEW === 'popover') {
      const list = $('[data-recent]');
      list.addEventListener('scroll', function () { updateFade(list); });
      if (!hidden) startCloseOnBlur();
    }
    document.addEventListener('keydown', function (e) {
      if (e.key === 'Escape' && VIEW !== 'details') { e.preventDefault(); call('close'); }
    });
    if (VIEW === 'notice') {
      loadNotice();
    } else {
      askStatus();
      askActivity();
      startStatusTimer(hidden ? 30000 : 5000);
      state.timers.activity = setInterval(askActivity, 60000);
      if (VIEW !== 'warn') window.__atShown = function () {
        hidden = false;
        askStatus();
        askActivity();
        startStatusTimer(5000);
        if (VIEW === 'popover') startCloseOnBlur();
        const d = document.getElementById('popover-details');
        if (d && VIEW === 'popover') d.focus();
      };
    }
    focusInitial();
  }

  // Exposed for previews and tests: translation with the page's catalogues.
  window.__atT = t;

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
