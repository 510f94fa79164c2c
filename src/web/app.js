// Tolvane Hub web client. Everything on screen is rendered from the latest
// state snapshot of the hub; every action is one JSON call, after which the
// hub pushes a new snapshot over the event stream and the page re-renders.
// The handlers named in the page's inline attributes are published on window.
(function () {
  'use strict';

  const DEFAULT_VERSION = 'v1.3.4';
  const KEY_PIN = 'tolvane_pin';
  const KEY_ADMIN_PIN = 'tolvane_admin_pin';
  const KEY_AUTHOR = 'tolvane_author';
  const KEY_PROFILE = 'tolvane_selected_profile';

  // ---------------------------------------------------------------------
  // Web storage. A browser that refuses storage (private modes, sandboxed
  // frames) must still work, only without remembering anything.
  function storeGet(kind, key) {
    try { const v = window[kind].getItem(key); return v == null ? '' : v; } catch (e) { return ''; }
  }
  function storeSet(kind, key, value) {
    try { window[kind].setItem(key, value); } catch (e) { /* storage unavailable */ }
  }
  function storeDel(kind, key) {
    try { window[kind].removeItem(key); } catch (e) { /* storage unavailable */ }
  }

  // ---------------------------------------------------------------------
  // Client state (one set per page).
  let state = null;
  let activeTab = 'queue';
  let activeDocId = null;
  let selectedProfileId = storeGet('localStorage', KEY_PROFILE);
  let modalIcon = 'mfp';
  const formOpts = { source: 'platen', colorMode: 'color' };
  let accessPin = storeGet('localStorage', KEY_PIN);
  let adminPin = storeGet('sessionStorage', KEY_ADMIN_PIN);
  let isAdmin = false;
  let adminPinEnabled = false;
  let adminModalMode = 'login';
  let authorName = initialAuthor();
  let settingsInitialized = false;

  let eventSource = null;
  // An admin PIN this page is setting right now: the hub's snapshot telling
  // of it can arrive before the answer to the request that set it.
  let pendingAdminPin = '';
  let toastTimer = null;

  function initialAuthor() {
    let name = storeGet('localStorage', KEY_AUTHOR).trim();
    if (!name) {
      let fromUrl = '';
      try { fromUrl = (new URLSearchParams(window.location.search).get('user') || '').trim(); } catch (e) { fromUrl = ''; }
      name = fromUrl || ('ПК_' + (100 + Math.floor(Math.random() * 900)));
    }
    storeSet('localStorage', KEY_AUTHOR, name);
    return name;
  }

  // ---------------------------------------------------------------------
  // Helpers.
  const $ = (id) => document.getElementById(id);

  // Everything that came from the hub goes through this before it becomes
  // markup. The single quote is escaped too so that the result is also safe
  // inside single-quoted attributes.
  function esc(v) {
    return String(v == null ? '' : v)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;');
  }

  // A value as a JavaScript string literal for an inline handler attribute:
  // JSON quoting keeps it one literal, HTML escaping keeps it inside the
  // attribute.
  function jsArg(v) {
    return esc(JSON.stringify(String(v == null ? '' : v)));
  }

  function two(n) { return (n < 10 ? '0' : '') + n; }

  function fmtTime(unix) {
    const n = Number(unix);
    if (!n) return '';
    const d = new Date(n * 1000);
    return two(d.getDate()) + '.' + two(d.getMonth() + 1) + ' ' +
      two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
  }

  const PROTO_LABELS = { auto: 'Авто', wsd: 'WSD', brother_native: 'Brother 54921', escl: 'eSCL', wia: 'USB WIA' };
  function protoLabel(p) {
    if (!p) return 'Авто';
    return Object.prototype.hasOwnProperty.call(PROTO_LABELS, p) ? PROTO_LABELS[p] : p;
  }

  function withPin(url) {
    if (!accessPin) return url;
    return url + (url.indexOf('?') >= 0 ? '&' : '?') + 'pin=' + encodeURIComponent(accessPin);
  }

  // Hub ids contain only letters, digits and "_", so encoding changes
  // nothing for them; it keeps anything else from leaving its path segment.
  const seg = (id) => encodeURIComponent(String(id == null ? '' : id));

  function listOf(v) { return Array.isArray(v) ? v : []; }
  function scanners() { return state ? listOf(state.scanners) : []; }
  function documents() { return state ? listOf(state.documents) : []; }
  function discovered() { return state ? listOf(state.discovered) : []; }
  function jobs() { return state && state.queue ? listOf(state.queue.jobs) : []; }
  function findProfile(id) { return scanners().find((p) => p && p.id === id) || null; }
  function findDoc(id) { return documents().find((d) => d && d.id === id) || null; }
  function profileName(p) { return (p && (p.name || p.model)) || ''; }
  function isWiaProfile(p) { return !!(p && (p.hasWia || p.wiaDeviceId)); }

  function setHidden(el, hidden) { if (el) el.classList.toggle('hidden', !!hidden); }

  function copyToClipboard(text) {
    const fallback = () => {
      try {
        const ta = document.createElement('textarea');
        ta.value = text;
        ta.setAttribute('readonly', '');
        ta.style.position = 'fixed';
        ta.style.opacity = '0';
        document.body.appendChild(ta);
        ta.select();
        document.execCommand('copy');
        document.body.removeChild(ta);
      } catch (e) { /* clipboard failures are ignored */ }
    };
    try {
      if (navigator.clipboard && window.isSecureContext) {
        navigator.clipboard.writeText(text).catch(fallback);
        return;
      }
    } catch (e) { /* fall through */ }
    fallback();
  }

  // ---------------------------------------------------------------------
  // Toasts.
  function showToast(message, kind) {
    const el = $('toast');
    if (!el) return;
    el.textContent = String(message == null ? '' : message);
    el.className = 'toast toast-' + (kind || 'info');
    if (toastTimer) clearTimeout(toastTimer);
    toastTimer = setTimeout(() => { el.classList.add('hidden'); }, 3500);
  }

  // ---------------------------------------------------------------------
  // API wrapper.
  async function api(method, url, body) {
    const headers = {};
    if (accessPin) headers['X-Scan-Pin'] = accessPin;
    if (adminPin) headers['X-Admin-Pin'] = adminPin;
    const init = { method: method, headers: headers, cache: 'no-store' };
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const res = await fetch(url, init);
    if (res.status === 401) {
      showPinModal();
      throw new Error('Требуется PIN-код доступа');
    }
    let data = {};
    try {
      const text = await res.text();
      data = text ? JSON.parse(text) : {};
      if (data === null || typeof data !== 'object') data = {};
    } catch (e) { data = {}; }
    if (res.status === 403 && data.adminRequired === true) {
      isAdmin = false;
      applyRoleUI();
      openAdminModal('login');
      throw new Error(data.error || 'Требуются права администратора');
    }
    if (!res.ok) throw new Error(data.error || ('HTTP ' + res.status));
    return data;
  }

  function errText(e) { return (e && e.message) || String(e); }

  // ---------------------------------------------------------------------
  // Start-up, authentication and the event stream.
  async function fetchAuthStatus(sendHeaders) {
    const init = { cache: 'no-store', headers: {} };
    if (sendHeaders) {
      if (accessPin) init.headers['X-Scan-Pin'] = accessPin;
      if (adminPin) init.headers['X-Admin-Pin'] = adminPin;
    }
    const res = await fetch(withPin('/api/auth/status'), init);
    return res.json();
  }

  async function refreshAuthRole() {
    const st = await fetchAuthStatus(true);
    adminPinEnabled = !!st.adminPinEnabled;
    isAdmin = !!st.isAdmin;
    applyRoleUI();
    return st;
  }

  async function start() {
    $('authorInput').value = authorName;
    try {
      const st = await refreshAuthRole();
      if (st.pinRequired && !st.authenticated) {
        showPinModal();
        return;
      }
      state = await api('GET', '/api/state');
      renderAll();
    } catch (e) { /* the stream below retries and reports the connection */ }
    connectSSE();
  }

  function setDot(text, title, kind) {
    const dot = $('sseStatus');
    if (!dot) return;
    dot.textContent = text;
    dot.title = title;
    dot.className = 'sse-dot ' + kind;
  }

  function connectSSE() {
    if (eventSource) { eventSource.close(); eventSource = null; }
    setDot('Подключение...', 'Подключение...', 'muted');
    let es;
    try { es = new EventSource(withPin('/api/events')); } catch (e) { return; }
    eventSource = es;
    es.addEventListener('state', (ev) => {
      if (es !== eventSource) return;
      let next;
      try { next = JSON.parse(ev.data); } catch (e) { return; }
      if (!next || typeof next !== 'object') return;
      state = next;
      setDot('●', 'Онлайн (Live)', 'ok');
      renderAll();
    });
    es.onerror = async () => {
      if (es !== eventSource) return;
      setDot('●', 'Переподключение...', 'bad');
      let st = null;
      try { st = await fetchAuthStatus(false); } catch (e) { st = null; }
      if (es !== eventSource) return;
      if (st && st.pinRequired && !st.authenticated) {
        es.close();
        eventSource = null;
        showPinModal();
        return;
      }
      // The browser retries a dropped connection by itself, but gives up for
      // good after a refused answer; start over then so the page stays live.
      if (es.readyState === EventSource.CLOSED) {
        setTimeout(() => { if (es === eventSource) connectSSE(); }, 3000);
      }
    };
  }

  function showPinModal() {
    const m = $('pinModal');
    if (!m || !m.classList.contains('hidden')) return;
    m.classList.remove('hidden');
    setTimeout(() => { const i = $('pinModalInput'); if (i) i.focus(); }, 50);
  }

  async function submitPin() {
    const pin = ($('pinModalInput').value || '').trim();
    accessPin = pin;
    if (pin) storeSet('localStorage', KEY_PIN, pin); else storeDel('localStorage', KEY_PIN);
    try {
      state = await api('GET', '/api/state');
    } catch (e) {
      showToast('Неверный PIN-код', 'error');
      return;
    }
    $('pinModal').classList.add('hidden');
    $('pinModalInput').value = '';
    try { await refreshAuthRole(); } catch (e) { /* role stays as it was */ }
    renderAll();
    connectSSE();
    showToast('Доступ разрешён', 'success');
  }

  function saveAuthor(commit) {
    const input = $('authorInput');
    let name = (input.value || '').trim();
    if (!name) name = 'Пользователь';
    authorName = name;
    storeSet('localStorage', KEY_AUTHOR, name);
    if (commit === true && !(input.value || '').trim()) input.value = name;
  }

  // ---------------------------------------------------------------------
  // Role display and the admin dialog.
  const ROLE_TITLES = {
    setup: 'Задать PIN администратора, чтобы обычные пользователи могли только выбирать сканеры',
    admin: 'Режим администратора (нажмите, чтобы выйти в режим пользователя)',
    user: 'Войти как администратор для добавления/настройки сканеров',
  };

  function applyRoleUI() {
    document.querySelectorAll('.admin-only').forEach((el) => setHidden(el, !isAdmin));
    const btn = $('btnRoleToggle');
    if (btn) {
      btn.classList.remove('role-setup', 'role-admin', 'role-user');
      if (!adminPinEnabled) {
        btn.textContent = 'Задать PIN';
        btn.classList.add('role-setup');
        btn.title = ROLE_TITLES.setup;
      } else if (isAdmin) {
        btn.textContent = 'Админ ✓';
        btn.classList.add('role-admin');
        btn.title = ROLE_TITLES.admin;
      } else {
        btn.textContent = 'Админ';
        btn.classList.add('role-user');
        btn.title = ROLE_TITLES.user;
      }
    }
    if (!isAdmin && (activeTab === 'scanners' || activeTab === 'settings')) switchTab('queue');
    if (state) renderProfilesTopBar();
  }

  function onRoleButtonClick() {
    if (!adminPinEnabled) { openAdminModal('setup'); return; }
    if (isAdmin) {
      adminPin = '';
      storeDel('sessionStorage', KEY_ADMIN_PIN);
      isAdmin = false;
      applyRoleUI();
      renderProfilesTopBar();
      showToast('Вы вышли в режим пользователя (только выбор пресетов)', 'info');
      return;
    }
    openAdminModal('login');
  }

  function openAdminModal(mode) {
    adminModalMode = mode === 'setup' ? 'setup' : 'login';
    const setup = adminModalMode === 'setup';
    $('adminModalTitle').textContent = setup ? 'Задать PIN администратора' : 'Вход администратора';
    $('adminModalDesc').textContent = setup
      ? 'После установки PIN добавлять и настраивать сканеры сможет только администратор, а пользователи — выбирать из сохранённых профилей.'
      : 'Введите PIN администратора для управления профилями сканеров и настройками:';
    $('adminModalBtn').textContent = setup ? 'Установить' : 'Войти';
    // Emptied at once so that nothing typed in the first moments is lost.
    $('adminModalInput').value = '';
    $('adminModal').classList.remove('hidden');
    setTimeout(() => { $('adminModalInput').focus(); }, 50);
  }

  function closeAdminModal() {
    $('adminModal').classList.add('hidden');
    $('adminModalInput').value = '';
  }

  async function submitAdminModal() {
    const pin = ($('adminModalInput').value || '').trim();
    if (!pin) { showToast('Введите PIN администратора', 'error'); return; }
    if (adminModalMode === 'setup') {
      pendingAdminPin = pin;
      try {
        await api('POST', '/api/settings', { adminPin: pin, retentionHours: -1 });
      } catch (e) {
        showToast(errText(e), 'error');
        return;
      } finally {
        pendingAdminPin = '';
      }
      adminPin = pin;
      storeSet('sessionStorage', KEY_ADMIN_PIN, pin);
      adminPinEnabled = true;
      isAdmin = true;
      closeAdminModal();
      applyRoleUI();
      renderProfilesTopBar();
      showToast('PIN администратора установлен. Нажмите «Админ ✓» чтобы перейти в режим пользователя.', 'success');
      return;
    }
    try {
      await api('POST', '/api/auth/admin', { adminPin: pin });
    } catch (e) {
      showToast('Неверный PIN администратора', 'error');
      return;
    }
    adminPin = pin;
    storeSet('sessionStorage', KEY_ADMIN_PIN, pin);
    isAdmin = true;
    closeAdminModal();
    applyRoleUI();
    renderProfilesTopBar();
    showToast('Режим администратора включён', 'success');
  }

  // ---------------------------------------------------------------------
  // Tabs and the network-address dialog.
  function switchTab(name) {
    activeTab = name;
    document.querySelectorAll('.panel').forEach((p) => p.classList.toggle('active', p.id === 'tab-' + name));
    document.querySelectorAll('.tab[data-tab]').forEach((b) => b.classList.toggle('active', b.getAttribute('data-tab') === name));
  }

  function urlListHtml() {
    let urls;
    if (state && Array.isArray(state.lanUrls)) urls = state.lanUrls;
    else if (state && state.localUrl) urls = [state.localUrl];
    else urls = [];
    if (!urls.length) return '<div class="muted small">Локальная сеть не обнаружена</div>';
    return urls.map((u) =>
      '<div class="url-row"><span class="url">' + esc(u) + '</span>' +
      '<button class="btn btn-sm" onclick="copyText(' + jsArg(u) + ')">Копировать</button></div>').join('');
  }

  function renderUrlLists() {
    const html = urlListHtml();
    $('shareUrlsList').innerHTML = html;
    $('settingsLanUrls').innerHTML = html;
  }

  function openShareHubModal() { renderUrlLists(); $('shareModal').classList.remove('hidden'); }
  function closeShareHubModal() { $('shareModal').classList.add('hidden'); }
  function copyText(text) {
    copyToClipboard(String(text));
    showToast('Скопировано: ' + text, 'success');
  }

  // ---------------------------------------------------------------------
  // Full render.
  function renderAll() {
    if (!state) return;
    $('hubTitle').textContent = state.hubName || 'Tolvane Hub';
    let ver = state.version || DEFAULT_VERSION;
    if (state.runtimeMode) ver += ' • ' + state.runtimeMode;
    if (state.demoMode) ver += ' [ДЕМО]';
    $('hubVersion').textContent = ver;
    $('hubVersion').title = ver;
    // Narrow windows cut the version line first; the name keeps it as a tooltip.
    $('hubTitle').title = (state.hubName || 'Tolvane Hub') + ' — ' + ver;

    const hubAdmin = !!state.adminPinEnabled;
    if (hubAdmin !== adminPinEnabled) {
      adminPinEnabled = hubAdmin;
      if (!hubAdmin) isAdmin = true;
      else if (!adminPin && !pendingAdminPin) isAdmin = false;
      applyRoleUI();
    } else if (!hubAdmin && !isAdmin) {
      // Without an admin PIN the hub treats every caller as admin.
      isAdmin = true;
      applyRoleUI();
    }

    const at = $('adminPinStateTag');
    at.textContent = hubAdmin ? 'Задан' : 'Не задан';
    at.className = 'tag ' + (hubAdmin ? 'tag-ok' : 'tag-warn');
    const pt = $('accessPinStateTag');
    pt.textContent = state.pinEnabled ? 'Задан' : 'Открыто';
    pt.className = 'tag ' + (state.pinEnabled ? 'tag-ok' : '');

    const active = jobs().filter((j) => j && (j.status === 'running' || j.status === 'queued')).length;
    const ba = $('badgeActiveJobs');
    ba.textContent = String(active);
    setHidden(ba, active === 0);
    $('badgeDocs').textContent = String(documents().length);
    $('badgeScanners').textContent = String(scanners().length);

    renderProfilesTopBar();
    renderAppendSelect();
    renderQueue();
    renderDiscovery();
    renderScannersList();
    renderAuthorFilter();
    renderInbox();
    renderSettings();
    renderLogs();
    renderUrlLists();
    if (activeDocId) renderDocModal();
  }

  // ---------------------------------------------------------------------
  // Profile icons.
  const PROFILE_ICONS = [
    { key: 'mfp', label: 'МФУ', svg:
      '<path d="M6 9V4h12v5"/><rect x="3" y="9" width="18" height="8" rx="1.5"/><path d="M7 17v3h10v-3"/><path d="M16.5 12.5h1.5"/>' },
    { key: 'scanner', label: 'Планшет', svg:
      '<rect x="3" y="12" width="18" height="7" rx="1.5"/><path d="M4 12 7 5h14l-3 7"/><path d="M6 15.5h12" stroke="#00e5ff"/>' },
    { key: 'adf', label: 'АПД поток', svg:
      '<path d="M7 3h10l2 5H5z"/><rect x="3" y="8" width="18" height="9" rx="1.5"/><path d="M6 13h12" stroke="#00e5ff"/><path d="M8 17v3h8v-3"/>' },
    { key: 'usb', label: 'USB WIA', svg:
      '<path d="M12 3v15"/><circle cx="12" cy="19.5" r="1.5"/><path d="M12 14 7 11V8"/><circle cx="7" cy="7" r="1"/><path d="M12 12l5-3V6.5"/><rect x="16" y="4.5" width="2" height="2"/><path d="M10.5 5 12 3l1.5 2"/>' },
    { key: 'office', label: 'Офис', svg:
      '<rect x="4" y="3" width="11" height="18" rx="1"/><path d="M15 9h5v12h-5"/><path d="M7 7h2M11 7h1M7 11h2M11 11h1M7 15h2M11 15h1"/><path d="M9 21v-3h2v3"/>' },
    { key: 'remote', label: 'Сеть / Wi-Fi', svg:
      '<rect x="4" y="13" width="16" height="7" rx="1.5"/><path d="M8 16.5h4"/><path d="M8.5 9.5a5 5 0 0 1 7 0" stroke="#00e5ff"/><path d="M6 7a8.5 8.5 0 0 1 12 0"/><circle cx="17" cy="16.5" r=".6"/>' },
  ];

  function iconSvg(key, size) {
    const ic = PROFILE_ICONS.find((i) => i.key === key) || PROFILE_ICONS[0];
    const s = size || 24;
    return '<svg class="picon" viewBox="0 0 24 24" width="' + s + '" height="' + s + '" fill="none" stroke="currentColor" ' +
      'stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' + ic.svg + '</svg>';
  }

  // ---------------------------------------------------------------------
  // Scan form and profile strip.
  function setOpt(key, value) {
    if (key !== 'source' && key !== 'colorMode') return;
    formOpts[key] = value;
    const box = $(key === 'source' ? 'segSource' : 'segColor');
    box.querySelectorAll('button[data-val]').forEach((b) => b.classList.toggle('active', b.getAttribute('data-val') === value));
  }

  function setSelect(id, value) {
    const el = $(id);
    const v = String(value);
    if (Array.from(el.options).some((o) => o.value === v)) el.value = v;
  }

  function applyProfileDefaults(p) {
    if (!p) return;
    if (p.preferredProtocol) setSelect('selProto', p.preferredProtocol);
    if (p.defaultDpi) setSelect('selDpi', p.defaultDpi);
    if (p.defaultPaperSize) setSelect('selPaper', p.defaultPaperSize);
    if (p.defaultSource) setOpt('source', p.defaultSource);
    if (p.defaultColorMode) setOpt('colorMode', p.defaultColorMode);
  }

  const PRESETS = {
    doc: { source: 'platen', colorMode: 'color', dpi: 300, paper: 'a4' },
    fast: { source: 'platen', colorMode: 'color', dpi: 150, paper: 'a4' },
    bw: { source: 'platen', colorMode: 'bw', dpi: 300, paper: 'a4' },
    adf: { source: 'adf', colorMode: 'grayscale', dpi: 200, paper: 'a4' },
    photo: { source: 'platen', colorMode: 'color', dpi: 600, paper: 'a4' },
  };

  function applyPreset(key) {
    const p = PRESETS[key];
    if (!p) return;
    setOpt('source', p.source);
    setOpt('colorMode', p.colorMode);
    setSelect('selDpi', p.dpi);
    setSelect('selPaper', p.paper);
    showToast('Применён пресет', 'info');
  }

  function rememberProfile(id) {
    selectedProfileId = id || '';
    if (selectedProfileId) storeSet('localStorage', KEY_PROFILE, selectedProfileId);
    else storeDel('localStorage', KEY_PROFILE);
  }

  function selectProfile(id, applyDefaults) {
    rememberProfile(id);
    if (applyDefaults) applyProfileDefaults(findProfile(id));
    renderProfilesTopBar();
  }

  function profileAddrLine(p) { return isWiaProfile(p) ? 'USB WIA' : (p.ip || ''); }

  function renderProfilesTopBar() {
    if (!state) return;
    const list = scanners();
    if (list.length && !findProfile(selectedProfileId)) {
      rememberProfile(list[0].id);
      applyProfileDefaults(list[0]);
    }
    const sel = findProfile(selectedProfileId);
    const chip = $('activeScannerChip');
    const sub = $('selectedProfileSubtitle');
    const qa = $('selectedProfileQuickActions');
    if (sel) {
      chip.textContent = profileName(sel);
      chip.title = profileName(sel);
      let s = profileAddrLine(sel);
      if (sel.location) s += ' • ' + sel.location;
      s += ' • ' + (sel.statusText || '');
      sub.textContent = s;
      sub.title = s;
      qa.innerHTML = '<button class="btn btn-sm" onclick="probeProfile(' + jsArg(sel.id) + ')">Проверить</button>' +
        (isAdmin ? '<button class="btn btn-sm" onclick="openProfileModal(' + jsArg(sel.id) + ')">Изм.</button>' : '');
    } else {
      chip.textContent = 'Не выбран';
      chip.title = '';
      sub.textContent = isAdmin ? 'Добавьте профиль ниже' : 'Нет доступных сканеров (обратитесь к администратору)';
      sub.title = '';
      qa.innerHTML = '';
    }
    const grid = $('profilesTileGrid');
    if (!list.length) {
      grid.innerHTML = '<div class="empty-box">' + (isAdmin
        ? 'Нет сохранённых профилей. Нажмите «Добавить новый сканер» ниже.'
        : 'Администратор ещё не добавил профили сканеров.') + '</div>';
      return;
    }
    grid.innerHTML = list.map((p) => {
      const line1 = profileName(p);
      const line2 = profileAddrLine(p) + ' • ' + protoLabel(p.preferredProtocol);
      const selected = sel && p.id === sel.id;
      return '<div class="tile' + (selected ? ' selected' : '') + '" role="button" tabindex="0" title="' + esc(line1 + '\n' + line2) + '"' +
        ' data-profile-id="' + esc(p.id) + '" onclick="selectProfile(' + jsArg(p.id) + ', true)">' +
        '<div class="tile-icon">' + iconSvg(p.icon, 26) + '<span class="dot ' + (p.online ? 'dot-ok' : 'dot-warn') + '"></span></div>' +
        '<div class="tile-name">' + esc(line1) + '</div>' +
        '<div class="tile-sub">' + esc(line2) + '</div>' +
        (isAdmin ? '<button class="tile-more" title="Изм." onclick="event.stopPropagation();openProfileModal(' + jsArg(p.id) + ')">⋯</button>' : '') +
        '</div>';
    }).join('');
  }

  function renderAppendSelect() {
    const el = $('selAppendDoc');
    const prev = el.value;
    const docs = documents();
    const shown = docs.slice(0, 25);
    // A chosen document older than the newest 25 stays offered while it exists.
    if (prev && !shown.some((d) => d.id === prev)) {
      const d = docs.find((x) => x.id === prev);
      if (d) shown.push(d);
    }
    el.innerHTML = '<option value="">Создать новый документ</option>' + shown.map((d) =>
      '<option value="' + esc(d.id) + '">' + esc('Добавить в: ' + (d.title || '') + ' (' + listOf(d.pages).length + ' стр.)') + '</option>').join('');
    el.value = shown.some((d) => d.id === prev) ? prev : '';
  }

  async function enqueueScan() {
    const p = findProfile(selectedProfileId);
    if (!p) {
      if (isAdmin) {
        showToast('Выберите профиль сканера наверху или добавьте новый', 'error');
        openProfileModal();
      } else {
        showToast('Нет доступных профилей сканеров — обратитесь к администратору', 'error');
      }
      return;
    }
    const dpi = parseInt($('selDpi').value, 10);
    const body = {
      scannerId: p.id,
      author: authorName,
      docTitle: ($('inpDocTitle').value || '').trim(),
      appendDocId: $('selAppendDoc').value || '',
      priority: $('chkUrgent').checked ? 1 : 0,
      settings: {
        protocol: $('selProto').value,
        source: formOpts.source,
        colorMode: formOpts.colorMode,
        paperSize: $('selPaper').value,
        dpi: Number.isFinite(dpi) ? dpi : 300,
      },
    };
    try {
      const job = await api('POST', '/api/queue/enqueue', body);
      $('inpDocTitle').value = '';
      $('chkUrgent').checked = false;
      const pos = Number(job.position) || 0;
      showToast('Задание добавлено в общую очередь (' + (pos > 0 ? '#' + pos : 'запуск') + ')', 'success');
    } catch (e) {
      showToast(errText(e), 'error');
    }
  }

  async function probeProfile(id) {
    showToast('Проверка подключения профиля...', 'info');
    try {
      const p = await api('POST', '/api/profiles/' + seg(id) + '/probe', {});
      if (p.online) showToast('Онлайн: ' + profileName(p), 'success');
      else showToast('Нет ответа: ' + (p.ip || ''), 'error');
    } catch (e) {
      showToast(errText(e), 'error');
    }
  }

  // ---------------------------------------------------------------------
  // Queue panel.
  function renderQueue() {
    const q = (state && state.queue) || {};
    const list = jobs();
    const running = list.filter((j) => j.status === 'running').length;
    const queued = list.filter((j) => j.status === 'queued').length;
    $('queueSummaryText').textContent = (q.paused ? 'ОЧЕРЕДЬ НА ПАУЗЕ • ' : '') +
      'Выполняется: ' + running + ' • В очереди: ' + queued + ' • Всего: ' + list.length;
    const pb = $('btnPauseQueue');
    pb.textContent = q.paused ? '▶ Продолжить' : 'Пауза';
    pb.classList.toggle('btn-primary', !!q.paused);
    const box = $('queueList');
    if (!list.length) {
      box.innerHTML = '<div class="empty-box"><b>Общая очередь пуста</b><br>' +
        'Выберите профиль сканера наверху и нажмите «Поставить в общую очередь».</div>';
      return;
    }
    box.innerHTML = list.map(renderJobCard).join('');
  }

  function renderJobCard(j) {
    let badge, frame, buttons = '', bar = '';
    switch (j.status) {
      case 'running':
        badge = '<span class="badge b-cyan">Сканируется</span>';
        frame = 'job-running';
        buttons = '<button class="btn btn-sm btn-danger" onclick="cancelJob(' + jsArg(j.id) + ')">Отменить</button>';
        bar = '<div class="progress"><div></div></div>';
        break;
      case 'queued':
        badge = '<span class="badge b-blue">В очереди #' + (Number(j.position) > 0 ? esc(j.position) : '?') + '</span>';
        frame = 'job-queued';
        buttons = '<button class="btn btn-sm btn-danger" onclick="cancelJob(' + jsArg(j.id) + ')">Отменить</button>';
        break;
      case 'completed':
        badge = '<span class="badge b-green">Готово (' + esc(Number(j.pagesScanned) || 0) + ' стр.)</span>';
        frame = '';
        break;
      case 'failed':
        badge = '<span class="badge b-red">Ошибка</span>';
        frame = 'job-failed';
        buttons = '<button class="btn btn-sm" onclick="retryJob(' + jsArg(j.id) + ')">Повторить</button>';
        break;
      default:
        badge = '<span class="badge b-amber">Отменено</span>';
        frame = '';
        if (j.status === 'cancelled') buttons = '<button class="btn btn-sm" onclick="retryJob(' + jsArg(j.id) + ')">Повторить</button>';
    }
    if (j.targetDocId) buttons += '<button class="btn btn-sm btn-accent" onclick="openDocModal(' + jsArg(j.targetDocId) + ')">Открыть →</button>';
    const dpi = (j.settings && j.settings.dpi) || 300;
    const urgent = Number(j.priority) > 0 ? ' <span class="badge b-amber">СРОЧНО</span>' : '';
    const err = j.error ? ' — <span class="err-text">' + esc(j.error) + '</span>' : '';
    return '<div class="job ' + frame + '" data-job-id="' + esc(j.id) + '" data-status="' + esc(j.status) + '">' +
      '<div class="job-top"><div class="job-title"><b>' + esc(j.docTitle) + '</b>' + urgent + '</div>' + badge + '</div>' +
      '<div class="job-meta">От: <b>' + esc(j.author) + '</b> (' + esc(j.clientHost || 'локально') + ') • ' + esc(j.scannerName) +
      ' • ' + esc(dpi) + ' DPI • ' + esc(fmtTime(j.createdAt)) + '</div>' +
      '<div class="job-status">' + esc(j.statusMessage) + err + '</div>' + bar +
      (buttons ? '<div class="job-actions">' + buttons + '</div>' : '') +
      '</div>';
  }

  async function togglePauseQueue() {
    const paused = !!(state && state.queue && state.queue.paused);
    try { await api('POST', '/api/queue/pause', { paused: !paused }); } catch (e) { showToast(errText(e), 'error'); }
  }

  async function clearFinishedJobs() {
    try {
      await api('POST', '/api/queue/clear', {});
      showToast('Завершённые задания очищены', 'info');
    } catch (e) { showToast(errText(e), 'error'); }
  }

  async function cancelJob(id) {
    try {
      await api('POST', '/api/queue/cancel', { jobId: id });
      showToast('Задание отменено', 'info');
    } catch (e) { showToast(errText(e), 'error'); }
  }

  async function retryJob(id) {
    try {
      await api('POST', '/api/queue/retry', { jobId: id });
      showToast('Задание поставлено в очередь повторно', 'success');
    } catch (e) { showToast(errText(e), 'error'); }
  }

  // ---------------------------------------------------------------------
  // Documents.
  function docUrl(docId, rest) { return '/api/docs/' + seg(docId) + rest; }
  function pageUrl(docId, page, kind) {
    return withPin(docUrl(docId, '/pages/' + seg(page.id) + '/' + kind + '?v=' + encodeURIComponent(page.version == null ? '' : page.version)));
  }

  function renderAuthorFilter() {
    const el = $('filterAuthor');
    const prev = el.value;
    const docs = documents();
    const authors = Array.from(new Set(docs.map((d) => d.author || '').filter((a) => a))).sort();
    el.innerHTML = '<option value="">' + esc('Все авторы (' + docs.length + ')') + '</option>' +
      authors.map((a) => '<option value="' + esc(a) + '">' + esc(a) + '</option>').join('');
    el.value = authors.indexOf(prev) >= 0 ? prev : '';
  }

  function renderInbox() {
    if (!state) return;
    const author = $('filterAuthor').value;
    const q = ($('searchDocs').value || '').trim().toLowerCase();
    const docs = documents().filter((d) => {
      if (author && d.author !== author) return false;
      if (q && (d.title || '').toLowerCase().indexOf(q) < 0 && (d.author || '').toLowerCase().indexOf(q) < 0) return false;
      return true;
    });
    const grid = $('docsGrid');
    if (!docs.length) {
      grid.innerHTML = '<div class="empty-box wide">Документов пока нет. Отправьте задание на сканирование во вкладке «Очередь и сканирование».</div>';
      return;
    }
    grid.innerHTML = docs.map((d) => {
      const pages = listOf(d.pages);
      const cover = pages.length
        ? '<img loading="lazy" alt="" src="' + esc(pageUrl(d.id, pages[0], 'thumb')) + '">'
        : '<span class="muted">Нет страниц</span>';
      return '<div class="doc-card" data-doc-id="' + esc(d.id) + '">' +
        '<div class="doc-cover" onclick="openDocModal(' + jsArg(d.id) + ')">' + cover +
        '<span class="pill doc-pill">' + pages.length + ' стр.</span></div>' +
        '<div class="doc-info"><div class="doc-title ellipsis" title="' + esc(d.title) + '">' + esc(d.title) + '</div>' +
        '<div class="small muted ellipsis">Автор: <b>' + esc(d.author) + '</b> • ' + esc(d.scannerName) + '</div>' +
        '<div class="small muted">' + esc(fmtTime(d.updatedAt)) + '</div></div>' +
        '<div class="doc-btns">' +
        '<button class="btn btn-sm btn-primary" onclick="downloadDocPdf(' + jsArg(d.id) + ', \'a4\')">PDF</button>' +
        '<button class="btn btn-sm" onclick="downloadDocZip(' + jsArg(d.id) + ')">ZIP</button>' +
        '<button class="btn btn-sm" onclick="openDocModal(' + jsArg(d.id) + ')">Редактор</button>' +
        '<button class="btn btn-sm btn-danger" title="Удалить" onclick="deleteDoc(' + jsArg(d.id) + ')">✕</button>' +
        '</div></div>';
    }).join('');
  }

  function openDocModal(id) {
    activeDocId = id;
    const d = findDoc(id);
    if (!d) return;
    $('modalDocTitle').value = d.title || '';
    renderDocModal();
    $('docModal').classList.remove('hidden');
  }

  function closeDocModal() {
    activeDocId = null;
    $('docModal').classList.add('hidden');
  }

  const FILTERS = [['original', 'Ориг.'], ['document', 'Док.'], ['grayscale', 'Серый'], ['bw', 'Ч/Б']];

  function renderDocModal() {
    const d = findDoc(activeDocId);
    if (!d) {
      if (!$('docModal').classList.contains('hidden')) closeDocModal();
      return;
    }
    const pages = listOf(d.pages);
    const body = $('docModalBody');
    if (!pages.length) {
      body.innerHTML = '<div class="empty-box">В этом документе пока нет страниц.</div>';
      return;
    }
    body.innerHTML = '<div class="pages-grid">' + pages.map((p, i) => {
      const rot = ((Number(p.rotationDeg) || 0) % 360 + 360) % 360;
      const filter = p.filter || 'original';
      const a = jsArg(p.id);
      return '<div class="page-card" data-page-id="' + esc(p.id) + '">' +
        '<a class="page-thumb" href="' + esc(pageUrl(d.id, p, 'full')) + '" target="_blank" rel="noopener">' +
        '<img alt="" src="' + esc(pageUrl(d.id, p, 'thumb')) + '"></a>' +
        '<div class="page-info"><span><b>Стр. ' + (i + 1) + '</b> • ' + esc(p.width) + '×' + esc(p.height) + '</span>' +
        '<span class="muted">' + esc(p.dpi) + ' DPI</span></div>' +
        '<div class="page-btns">' +
        '<button class="btn btn-sm" title="Раньше" onclick="moveDocPage(' + a + ', -1)">◀</button>' +
        '<button class="btn btn-sm" title="Позже" onclick="moveDocPage(' + a + ', 1)">▶</button>' +
        '<button class="btn btn-sm" title="Повернуть влево" onclick="editDocPage(' + a + ', ' + ((rot + 270) % 360) + ', ' + jsArg(filter) + ')">↺</button>' +
        '<button class="btn btn-sm" title="Повернуть вправо" onclick="editDocPage(' + a + ', ' + ((rot + 90) % 360) + ', ' + jsArg(filter) + ')">↻</button>' +
        '<button class="btn btn-sm btn-danger" title="Удалить страницу" onclick="deleteDocPage(' + a + ')">✕</button>' +
        '</div><div class="page-filters">' +
        FILTERS.map(([key, label]) => '<button class="btn btn-xs' + (filter === key ? ' active' : '') + '" data-filter="' + key + '" onclick="editDocPage(' + a + ', ' + rot + ', ' + jsArg(key) + ')">' + label + '</button>').join('') +
        '</div></div>';
    }).join('') + '</div>';
  }

  async function renameActiveDoc() {
    const id = activeDocId;
    const title = ($('modalDocTitle').value || '').trim();
    if (!id || !title) return;
    try {
      await api('POST', docUrl(id, '/rename'), { title: title });
      showToast('Переименовано', 'success');
    } catch (e) { showToast(errText(e), 'error'); }
  }

  async function editDocPage(pageId, rotationDeg, filter) {
    if (!activeDocId) return;
    try {
      await api('POST', docUrl(activeDocId, '/pages/' + seg(pageId) + '/edit'), { rotationDeg: Number(rotationDeg) || 0, filter: filter || 'original' });
    } catch (e) { showToast(errText(e), 'error'); }
  }

  async function moveDocPage(pageId, delta) {
    if (!activeDocId) return;
    try {
      await api('POST', docUrl(activeDocId, '/pages/' + seg(pageId) + '/move'), { delta: Number(delta) || 0 });
    } catch (e) { showToast(errText(e), 'error'); }
  }

  async function deleteDocPage(pageId) {
    if (!activeDocId) return;
    try {
      await api('DELETE', docUrl(activeDocId, '/pages/' + seg(pageId)));
    } catch (e) { showToast(errText(e), 'error'); }
  }

  async function deleteDoc(id) {
    try {
      await api('DELETE', docUrl(id, ''));
      showToast('Документ удалён', 'info');
    } catch (e) { showToast(errText(e), 'error'); }
  }

  function appendToActiveDoc() {
    const id = activeDocId;
    closeDocModal();
    switchTab('queue');
    if (id) {
      const el = $('selAppendDoc');
      if (!Array.from(el.options).some((o) => o.value === id)) renderAppendSelectWith(id);
      el.value = id;
    }
    showToast('Новые страницы добавятся в выбранный документ', 'info');
  }

  function renderAppendSelectWith(id) {
    const el = $('selAppendDoc');
    const d = findDoc(id);
    if (!d) return;
    const o = document.createElement('option');
    o.value = d.id;
    o.textContent = 'Добавить в: ' + (d.title || '') + ' (' + listOf(d.pages).length + ' стр.)';
    el.appendChild(o);
  }

  function downloadDocPdf(id, mode) {
    const docId = id || activeDocId;
    if (!docId) return;
    window.location.href = withPin(docUrl(docId, '/pdf?mode=' + encodeURIComponent(mode === 'fit' ? 'fit' : 'a4')));
  }

  function downloadDocZip(id) {
    const docId = id || activeDocId;
    if (!docId) return;
    window.location.href = withPin(docUrl(docId, '/zip'));
  }

  // ---------------------------------------------------------------------
  // Discovery and saved profiles.
  async function discoverScanners(deep) {
    try {
      await api('POST', '/api/scanners/discover', { deep: !!deep });
      showToast('Поиск сканеров запущен...', 'info');
    } catch (e) { showToast(errText(e), 'error'); }
  }

  function renderDiscovery() {
    const running = !!state.discovering;
    $('btnDiscFast').disabled = running;
    $('btnDiscDeep').disabled = running;
    setHidden($('discBanner'), !running);
    $('discBannerText').textContent = state.discoveryStatus || 'Поиск...';
    const list = discovered();
    const box = $('discoveredResultsBox');
    if (!list.length) {
      box.innerHTML = '<div class="muted small">' + esc(state.discoveryStatus ||
        'Нажмите кнопку поиска выше, чтобы найти сетевые (WSD / Brother 54921 / eSCL) или USB-сканеры.') + '</div>';
    } else {
      box.innerHTML = '<div class="small"><b>Найденные устройства (' + list.length + '):</b></div>' + list.map((d, i) => {
        const badges = (d.hasWsd ? '<span class="badge b-green">WSD</span>' : '') +
          (d.hasNative54921 ? '<span class="badge b-cyan">Brother 54921</span>' : '') +
          (d.hasEscl ? '<span class="badge">eSCL</span>' : '') +
          (d.hasWia ? '<span class="badge b-amber">Windows USB WIA</span>' : '');
        return '<div class="found-card"><div class="found-main"><div class="ellipsis"><b>' + esc(d.model || d.name) + '</b></div>' +
          '<div class="small muted ellipsis">' + esc((d.ip || '') + ' • ' + (d.discoverySource || '')) + '</div>' +
          '<div class="badges">' + badges + '</div></div>' +
          '<button class="btn btn-sm btn-primary" onclick="openProfileFromDiscovered(' + i + ')">Сохранить в профиль</button></div>';
      }).join('');
    }
    renderDiscoveryPills();
  }

  function renderDiscoveryPills() {
    const box = $('profDiscPills');
    const list = discovered();
    if (!list.length) {
      box.innerHTML = '<span class="muted small">' + (state && state.discovering
        ? 'Идёт поиск устройств...' : 'Нажмите «Найти устройства» или введите IP вручную ниже.') + '</span>';
      return;
    }
    box.innerHTML = list.map((d, i) =>
      '<button class="chip-btn" onclick="fillProfileFromDiscovered(' + i + ')">' +
      esc((d.model || d.name || '') + ' (' + (d.hasWia ? 'USB' : (d.ip || '')) + ')') + '</button>').join('');
  }

  // Only a plain host or address (optionally with a port) becomes a link to
  // the scanner's own web page.
  function webPageUrl(p) {
    const host = String(p.ip || '').trim();
    if (!host || isWiaProfile(p) || !/^[A-Za-z0-9.\-:\[\]]+$/.test(host)) return '';
    return 'http://' + host + '/';
  }

  function renderScannersList() {
    const list = scanners();
    const box = $('scannersList');
    if (!list.length) {
      box.innerHTML = '<div class="empty-box">Сохранённых профилей нет. Нажмите «Добавить новый сканер».</div>';
      return;
    }
    box.innerHTML = list.map((p) => {
      const a = jsArg(p.id);
      let line = (p.ip || '');
      if (p.location) line += ' • ' + p.location;
      line += ' • ' + (p.statusText || '');
      const flags = (p.hasWsd ? '<span class="badge">WSD</span>' : '') + (p.hasNative54921 ? '<span class="badge">54921</span>' : '') +
        (p.hasEscl ? '<span class="badge">eSCL</span>' : '') + (p.hasWia ? '<span class="badge">WIA</span>' : '');
      const web = webPageUrl(p);
      return '<div class="prof-card" data-profile-id="' + esc(p.id) + '">' +
        '<div class="prof-row"><div class="prof-icon">' + iconSvg(p.icon, 24) + '</div>' +
        '<div class="prof-main"><div class="ellipsis"><b>' + esc(profileName(p)) + '</b></div>' +
        '<div class="small muted ellipsis">' + esc(line) + '</div></div>' +
        (p.online ? '<span class="badge b-green">Онлайн</span>' : '<span class="badge b-amber">Офлайн</span>') + '</div>' +
        '<div class="badges"><span class="badge b-cyan">' + esc(protoLabel(p.preferredProtocol)) + '</span>' + flags + '</div>' +
        '<div class="prof-btns">' +
        '<button class="btn btn-sm btn-primary" onclick="selectProfile(' + a + ', true);switchTab(\'queue\')">Выбрать</button>' +
        '<button class="btn btn-sm" onclick="openProfileModal(' + a + ')">Изм.</button>' +
        '<button class="btn btn-sm" onclick="probeProfile(' + a + ')">Проверить</button>' +
        (web ? '<a class="btn btn-sm" href="' + esc(web) + '" target="_blank" rel="noopener noreferrer">Веб</a>' : '') +
        '<button class="btn btn-sm btn-danger" onclick="removeScanner(' + a + ')">Удалить</button>' +
        '</div></div>';
    }).join('');
  }

  function renderIconPicker() {
    $('profIconPicker').innerHTML = PROFILE_ICONS.map((ic) =>
      '<button type="button" class="icon-opt' + (ic.key === modalIcon ? ' active' : '') + '" data-icon="' + ic.key + '" title="' + esc(ic.label) + '"' +
      ' onclick="pickProfileIcon(\'' + ic.key + '\')">' + iconSvg(ic.key, 22) + '<span>' + esc(ic.label) + '</span></button>').join('');
  }

  function pickProfileIcon(key) {
    modalIcon = PROFILE_ICONS.some((i) => i.key === key) ? key : 'mfp';
    renderIconPicker();
  }

  function setSelectOr(id, value, fallback) {
    const el = $(id);
    const v = value == null ? '' : String(value);
    el.value = Array.from(el.options).some((o) => o.value === v) ? v : fallback;
  }

  function openProfileModal(id) {
    const p = id ? findProfile(id) : null;
    $('profId').value = p ? (p.id || '') : '';
    $('profWiaId').value = p ? (p.wiaDeviceId || '') : '';
    $('profName').value = p ? (p.name || '') : '';
    $('profLocation').value = p ? (p.location || '') : '';
    modalIcon = p && PROFILE_ICONS.some((i) => i.key === p.icon) ? p.icon : 'mfp';
    $('profIp').value = p && !isWiaProfile(p) ? (p.ip || '') : '';
    setSelectOr('profProto', p ? p.preferredProtocol : 'auto', 'auto');
    $('profPort').value = String(p && p.nativePort ? p.nativePort : 54921);
    $('profModel').value = p ? (p.model || '') : '';
    $('profCustomUrl').value = p ? (p.wsdScanUrl || p.esclBaseUrl || '') : '';
    setSelectOr('profDefSource', p ? p.defaultSource : 'platen', 'platen');
    setSelectOr('profDefColor', p ? p.defaultColorMode : 'color', 'color');
    setSelectOr('profDefDpi', p ? p.defaultDpi : 300, '300');
    setSelectOr('profDefPaper', p ? p.defaultPaperSize : 'a4', 'a4');
    $('profProbeNow').checked = !p;
    $('profModalTitle').textContent = p ? 'Редактировать профиль сканера' : 'Добавить новый сканер';
    setHidden($('btnDeleteProfile'), !p);
    setHidden($('profDiscoverQuickBox'), !!p);
    renderIconPicker();
    renderDiscoveryPills();
    $('profileModal').classList.remove('hidden');
  }

  function closeProfileModal() { $('profileModal').classList.add('hidden'); }

  function openProfileFromDiscovered(index) {
    openProfileModal();
    fillProfileFromDiscovered(index);
  }

  function fillProfileFromDiscovered(index) {
    const d = discovered()[index];
    if (!d) return;
    $('profName').value = d.model || d.name || ('Сканер ' + (d.ip || ''));
    $('profModel').value = d.model || '';
    $('profIp').value = d.hasWia ? '' : (d.ip || '');
    $('profWiaId').value = d.wiaDeviceId || '';
    let proto = null, icon = null;
    if (d.hasWia) { proto = 'wia'; icon = 'usb'; }
    else if (d.hasWsd) { proto = 'wsd'; icon = 'mfp'; }
    else if (d.hasNative54921) { proto = 'brother_native'; icon = 'mfp'; }
    else if (d.hasEscl) { proto = 'escl'; icon = 'scanner'; }
    if (proto) { $('profProto').value = proto; modalIcon = icon; renderIconPicker(); }
    showToast('Поля заполнены из найденного устройства', 'info');
  }

  async function saveProfileForm() {
    const id = ($('profId').value || '').trim();
    const custom = ($('profCustomUrl').value || '').trim();
    const isEscl = custom.toLowerCase().indexOf('/escl') >= 0;
    const port = parseInt($('profPort').value, 10);
    const dpi = parseInt($('profDefDpi').value, 10);
    const body = {
      id: id,
      name: ($('profName').value || '').trim(),
      location: ($('profLocation').value || '').trim(),
      ip: ($('profIp').value || '').trim(),
      wiaDeviceId: ($('profWiaId').value || '').trim(),
      model: ($('profModel').value || '').trim(),
      icon: modalIcon,
      preferredProtocol: $('profProto').value,
      nativePort: Number.isFinite(port) ? port : 54921,
      esclBaseUrl: isEscl ? custom : '',
      wsdScanUrl: custom && !isEscl ? custom : '',
      defaultSource: $('profDefSource').value,
      defaultColorMode: $('profDefColor').value,
      defaultPaperSize: $('profDefPaper').value,
      defaultDpi: Number.isFinite(dpi) ? dpi : 300,
      probeNow: $('profProbeNow').checked,
    };
    if (!body.ip && !body.wiaDeviceId) {
      showToast('Укажите IP-адрес сканера или выберите найденное USB-устройство', 'error');
      return;
    }
    const btn = $('btnSaveProfile');
    btn.disabled = true;
    btn.textContent = body.probeNow ? 'Проверка и сохранение...' : 'Сохранение...';
    try {
      const saved = id
        ? await api('PUT', '/api/profiles/' + seg(id), body)
        : await api('POST', '/api/profiles', body);
      closeProfileModal();
      if (saved && saved.id) selectProfile(saved.id, false);
      showToast('Профиль сохранён: ' + ((saved && saved.name) || ''), 'success');
    } catch (e) {
      showToast(errText(e), 'error');
    } finally {
      btn.disabled = false;
      btn.textContent = 'Сохранить профиль';
    }
  }

  async function removeScanner(id) {
    try {
      await api('DELETE', '/api/profiles/' + seg(id));
      showToast('Профиль удалён', 'info');
      return true;
    } catch (e) {
      showToast(errText(e), 'error');
      return false;
    }
  }

  async function deleteEditingProfile() {
    const id = ($('profId').value || '').trim();
    if (!id) return;
    if (await removeScanner(id)) closeProfileModal();
  }

  // ---------------------------------------------------------------------
  // Settings and the log.
  function renderSettings() {
    if (!settingsInitialized) {
      settingsInitialized = true;
      $('cfgHubName').value = state.hubName || '';
      const hours = Number(state.retentionHours) || 0;
      const sel = $('cfgRetention');
      // A retention set elsewhere keeps its own entry, so saving the form
      // does not silently replace it.
      if (hours > 0 && !Array.from(sel.options).some((o) => o.value === String(hours))) {
        const o = document.createElement('option');
        o.value = String(hours);
        o.textContent = 'Через ' + hours + ' ч';
        sel.appendChild(o);
      }
      sel.value = String(hours > 0 ? hours : 0);
    }
    $('cfgDataDir').textContent = state.dataDir || '';
  }

  function renderLogs() {
    const pre = $('logsPre');
    const lines = state ? listOf(state.logs) : [];
    pre.textContent = lines.length ? lines.join('\n') : 'Журнал пуст';
    pre.scrollTop = pre.scrollHeight;
  }

  async function saveHubSettings() {
    const hours = parseInt($('cfgRetention').value, 10);
    const body = {
      hubName: ($('cfgHubName').value || '').trim(),
      retentionHours: Number.isFinite(hours) ? hours : 0,
    };
    const newAccess = ($('cfgPin').value || '').trim();
    const newAdmin = ($('cfgAdminPin').value || '').trim();
    if (newAccess) body.accessPin = newAccess;
    if (newAdmin) body.adminPin = newAdmin;
    pendingAdminPin = newAdmin;
    try {
      await api('POST', '/api/settings', body);
    } catch (e) {
      showToast(errText(e), 'error');
      return;
    } finally {
      pendingAdminPin = '';
    }
    if (newAccess) {
      accessPin = newAccess;
      storeSet('localStorage', KEY_PIN, newAccess);
      $('cfgPin').value = '';
    }
    if (newAdmin) {
      adminPin = newAdmin;
      storeSet('sessionStorage', KEY_ADMIN_PIN, newAdmin);
      adminPinEnabled = true;
      isAdmin = true;
      $('cfgAdminPin').value = '';
    }
    applyRoleUI();
    connectSSE();
    showToast('Настройки хаба сохранены', 'success');
  }

  async function clearAdminPin() {
    try {
      await api('POST', '/api/settings', { adminPin: '', retentionHours: -1 });
    } catch (e) {
      showToast(errText(e), 'error');
      return;
    }
    adminPin = '';
    storeDel('sessionStorage', KEY_ADMIN_PIN);
    adminPinEnabled = false;
    isAdmin = true;
    applyRoleUI();
    showToast('PIN администратора сброшен', 'info');
  }

  async function clearAccessPin() {
    try {
      await api('POST', '/api/settings', { accessPin: '', retentionHours: -1 });
    } catch (e) {
      showToast(errText(e), 'error');
      return;
    }
    accessPin = '';
    storeDel('localStorage', KEY_PIN);
    connectSSE();
    showToast('Общий PIN входа сброшен', 'info');
  }

  function copyLogs() {
    copyToClipboard($('logsPre').textContent || '');
    showToast('Журнал скопирован', 'success');
  }

  async function clearLogs() {
    try { await api('POST', '/api/logs/clear', {}); } catch (e) { /* the next snapshot shows the log as it is */ }
  }

  // ---------------------------------------------------------------------
  // Published handlers.
  Object.assign(window, {
    switchTab, saveAuthor, onRoleButtonClick, openAdminModal, closeAdminModal, submitAdminModal, submitPin,
    openShareHubModal, closeShareHubModal, copyText,
    setOpt, applyPreset, selectProfile, enqueueScan, togglePauseQueue, clearFinishedJobs, cancelJob, retryJob, probeProfile,
    renderInbox, openDocModal, closeDocModal, renameActiveDoc, editDocPage, moveDocPage, deleteDocPage, deleteDoc,
    appendToActiveDoc, downloadDocPdf, downloadDocZip,
    discoverScanners, openProfileModal, closeProfileModal, pickProfileIcon, openProfileFromDiscovered,
    fillProfileFromDiscovered, saveProfileForm, deleteEditingProfile, removeScanner, saveHubSettings, clearAdminPin,
    clearAccessPin, copyLogs, clearLogs,
  });

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
