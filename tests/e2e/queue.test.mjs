// Scan form, shared queue, documents and the page editor against a demo hub.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { withHub, launchBrowser, openPage, waitLive, toastText, scanViaApi } from './helpers.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const pageIds = (page) => page.$$eval('#docModalBody .page-card', (cs) => cs.map((c) => c.dataset.pageId));
const thumbSrc = (page, i) => page.$eval(`#docModalBody .page-card:nth-child(${i + 1}) img`, (e) => e.getAttribute('src'));

test('a demo ADF scan queued from the form runs live, lands in a document and the page editor works on it', () => withHub(async (hub) => {
  const page = await openPage(browser, hub.url + '/?user=Оля');
  await waitLive(page);

  // The HP tile selects the feeder profile and fills its defaults.
  await page.click('#profilesTileGrid .tile:nth-child(2)');
  assert.equal(await page.textContent('#activeScannerChip'), 'HP Потоковый АПД');
  assert.equal(await page.evaluate(() => localStorage.getItem('tolvane_selected_profile')), 'demo_hp_escl');
  assert.equal(await page.inputValue('#selProto'), 'escl');
  assert.equal(await page.inputValue('#selDpi'), '200');
  assert.equal(await page.getAttribute('#segSource button.active', 'data-val'), 'adf');
  assert.equal(await page.getAttribute('#segColor button.active', 'data-val'), 'grayscale');

  await page.fill('#inpDocTitle', '  Счета декабрь ');
  await page.check('#chkUrgent');
  const [resp] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/queue/enqueue')),
    page.click('text=Поставить в общую очередь'),
  ]);
  assert.equal(resp.status(), 201);
  // Position 0 (already started) reads "запуск", a waiting job its place.
  const pos = (await resp.json()).position;
  await toastText(page, `Задание добавлено в общую очередь (${pos > 0 ? '#' + pos : 'запуск'})`);
  assert.equal(await page.inputValue('#inpDocTitle'), '');
  assert.equal(await page.isChecked('#chkUrgent'), false);

  const card = page.locator('#queueList .job').first();
  await card.locator('.badge', { hasText: 'Сканируется' }).waitFor();
  assert.equal(await page.textContent('#badgeActiveJobs'), '1');
  assert.match(await card.textContent(), /От: Оля \(127\.0\.0\.1\) • HP Потоковый АПД • 200 DPI • \d\d\.\d\d \d\d:\d\d:\d\d/);
  assert.match(await card.textContent(), /СРОЧНО/);
  await card.locator('.badge', { hasText: 'Готово (3 стр.)' }).waitFor({ timeout: 20000 });
  assert.equal(await page.isHidden('#badgeActiveJobs'), true);
  assert.equal(await page.textContent('#badgeDocs'), '1');

  const st = await hub.state();
  const job = st.queue.jobs[0];
  assert.equal(job.status, 'completed');
  assert.equal(job.priority, 1);
  assert.equal(job.author, 'Оля');
  assert.equal(job.docTitle, 'Счета декабрь');
  assert.deepEqual([job.settings.protocol, job.settings.source, job.settings.colorMode, job.settings.dpi], ['escl', 'adf', 'grayscale', 200]);
  const doc = st.documents[0];
  assert.equal(doc.id, job.targetDocId);
  assert.equal(doc.pages.length, 3);

  // Open the document from the job card.
  await card.locator('text=Открыть →').click();
  await page.locator('#docModal').waitFor({ state: 'visible' });
  assert.equal(await page.inputValue('#modalDocTitle'), 'Счета декабрь');
  assert.deepEqual(await pageIds(page), doc.pages.map((p) => p.id));
  assert.match(await page.textContent('#docModalBody .page-card'), /Стр\. 1 • \d+×\d+200 DPI/);
  const full = await page.$eval('#docModalBody .page-card a', (a) => [a.getAttribute('href'), a.target]);
  assert.deepEqual(full, [`/api/docs/${doc.id}/pages/${doc.pages[0].id}/full?v=1`, '_blank']);
  await page.waitForFunction(() => [...document.querySelectorAll('#docModalBody img')].every((i) => i.complete && i.naturalWidth > 0));

  // Rotate page 1 right: the hub stores 90 and the thumbnail URL changes.
  const before1 = await thumbSrc(page, 0);
  await page.click('#docModalBody .page-card:nth-child(1) button[title="Повернуть вправо"]');
  await page.waitForFunction((src) => document.querySelector('#docModalBody .page-card img').getAttribute('src') !== src, before1);
  assert.equal(await thumbSrc(page, 0), `/api/docs/${doc.id}/pages/${doc.pages[0].id}/thumb?v=2`);
  // Rotate page 2 left from 0: 270.
  await page.click('#docModalBody .page-card:nth-child(2) button[title="Повернуть влево"]');
  await page.waitForFunction(() => document.querySelector('#docModalBody .page-card:nth-child(2) img').getAttribute('src').endsWith('v=2'));
  // Filter page 1 to black and white, keeping its rotation.
  await page.click('#docModalBody .page-card:nth-child(1) button[data-filter=bw]');
  await page.waitForFunction(() => document.querySelector('#docModalBody .page-card:nth-child(1) button[data-filter=bw]').classList.contains('active'));
  let pages = (await hub.state()).documents[0].pages;
  assert.deepEqual(pages.map((p) => [p.rotationDeg, p.filter, p.version]), [[90, 'bw', 3], [270, 'original', 2], [0, 'original', 1]]);
  // A rotated page reports its turned size.
  assert.deepEqual([pages[0].width, pages[0].height], [doc.pages[0].height, doc.pages[0].width]);

  // Reorder: page 1 one place later; the first page cannot move earlier.
  await page.click('#docModalBody .page-card:nth-child(1) button[title="Позже"]');
  const moved = [doc.pages[1].id, doc.pages[0].id, doc.pages[2].id];
  await page.waitForFunction((ids) => JSON.stringify([...document.querySelectorAll('#docModalBody .page-card')].map((c) => c.dataset.pageId)) === JSON.stringify(ids), moved);
  await page.click('#docModalBody .page-card:nth-child(1) button[title="Раньше"]');
  // Delete the last page at once.
  await page.click('#docModalBody .page-card:nth-child(3) button[title="Удалить страницу"]');
  await page.waitForFunction(() => document.querySelectorAll('#docModalBody .page-card').length === 2);
  assert.deepEqual(await pageIds(page), moved.slice(0, 2));
  assert.deepEqual((await hub.state()).documents[0].pages.map((p) => p.id), moved.slice(0, 2));

  // Rename; an empty title sends nothing.
  await page.fill('#modalDocTitle', '   ');
  await page.click('#docModal >> text=Ок');
  await page.fill('#modalDocTitle', ' Счета за декабрь ');
  await page.press('#modalDocTitle', 'Enter');
  await toastText(page, 'Переименовано');
  assert.equal((await hub.state()).documents[0].title, 'Счета за декабрь');

  // Downloads leave the page where it is.
  const downloads = [];
  for (const label of ['PDF A4', 'PDF Скан', 'ZIP']) {
    const [dl] = await Promise.all([page.waitForEvent('download'), page.click(`#docModal >> text="${label}"`)]);
    downloads.push([new URL(dl.url()).pathname + new URL(dl.url()).search, dl.suggestedFilename()]);
    await dl.delete();
  }
  assert.deepEqual(downloads, [
    [`/api/docs/${doc.id}/pdf?mode=a4`, 'Счета за декабрь.pdf'],
    [`/api/docs/${doc.id}/pdf?mode=fit`, 'Счета за декабрь.pdf'],
    [`/api/docs/${doc.id}/zip`, 'Счета за декабрь.zip'],
  ]);
  assert.equal(await page.isVisible('#docModal'), true);

  // "+ Стр." points the form at this document.
  await page.click('#docModal >> text=+ Стр.');
  await toastText(page, 'Новые страницы добавятся в выбранный документ');
  assert.equal(await page.isHidden('#docModal'), true);
  assert.ok((await page.getAttribute('#tab-queue', 'class')).includes('active'));
  assert.equal(await page.inputValue('#selAppendDoc'), doc.id);
  assert.equal(await page.textContent('#selAppendDoc option:checked'), 'Добавить в: Счета за декабрь (2 стр.)');

  // Inbox card and delete.
  await page.click('.tab[data-tab=inbox]');
  const dc = page.locator('#docsGrid .doc-card').first();
  assert.equal(await dc.locator('.doc-pill').textContent(), '2 стр.');
  assert.match(await dc.textContent(), /Автор: Оля • HP Потоковый АПД/);
  const [pdf] = await Promise.all([page.waitForEvent('download'), dc.locator('text=PDF').click()]);
  assert.equal(new URL(pdf.url()).search, '?mode=a4');
  await pdf.delete();
  await dc.locator('button[title="Удалить"]').click();
  await toastText(page, 'Документ удалён');
  await page.locator('#docsGrid .empty-box').waitFor();
  assert.equal((await hub.state()).documents.length, 0);
  assert.deepEqual(page.jsErrors, []);
}));

test('presets set source, colour, resolution and paper but leave the protocol', () => withHub(async (hub) => {
  const page = await openPage(browser, hub.url + '/');
  await waitLive(page);
  await page.selectOption('#selProto', 'brother_native');
  await page.selectOption('#selPaper', 'legal');
  const cases = [
    ['A4 300', 'platen', 'color', '300'],
    ['Быстр. 150', 'platen', 'color', '150'],
    ['Ч/Б 300', 'platen', 'bw', '300'],
    ['АПД', 'adf', 'grayscale', '200'],
    ['Фото 600', 'platen', 'color', '600'],
  ];
  for (const [chip, source, color, dpi] of cases) {
    await page.click(`.presets >> text="${chip}"`);
    await toastText(page, 'Применён пресет');
    assert.deepEqual([
      await page.getAttribute('#segSource button.active', 'data-val'),
      await page.getAttribute('#segColor button.active', 'data-val'),
      await page.inputValue('#selDpi'),
      await page.inputValue('#selPaper'),
      await page.inputValue('#selProto'),
    ], [source, color, dpi, 'a4', 'brother_native'], chip);
  }
  // The segmented controls are what gets sent.
  await page.click('#segSource >> text=2-ст.');
  await page.click('#segColor >> text=Серый');
  await hub.api('POST', '/api/queue/pause', { paused: true });
  await page.click('text=Поставить в общую очередь');
  await toastText(page, 'Задание добавлено в общую очередь (#1)');
  const job = (await hub.state()).queue.jobs[0];
  assert.deepEqual([job.settings.source, job.settings.colorMode, job.settings.dpi, job.settings.protocol, job.settings.paperSize],
    ['adf_duplex', 'grayscale', 600, 'brother_native', 'a4']);
}));

test('paused queue: summary, queued badge, cancel, retry, clear and pause button', () => withHub(async (hub) => {
  const page = await openPage(browser, hub.url + '/');
  await waitLive(page);
  await page.click('#btnPauseQueue');
  await page.waitForFunction(() => document.getElementById('btnPauseQueue').textContent === '▶ Продолжить');
  assert.ok((await page.getAttribute('#btnPauseQueue', 'class')).includes('btn-primary'));
  await page.fill('#inpDocTitle', 'Первый');
  await page.click('text=Поставить в общую очередь');
  await toastText(page, '(#1)');
  await page.fill('#inpDocTitle', 'Второй');
  await page.click('text=Поставить в общую очередь');
  await toastText(page, '(#2)');
  await page.waitForFunction(() => document.querySelectorAll('#queueList .job').length === 2);
  assert.equal(await page.textContent('#queueSummaryText'), 'ОЧЕРЕДЬ НА ПАУЗЕ • Выполняется: 0 • В очереди: 2 • Всего: 2');
  assert.deepEqual(await page.$$eval('#queueList .job .badge', (bs) => bs.map((b) => b.textContent)), ['В очереди #1', 'В очереди #2']);
  assert.equal(await page.textContent('#badgeActiveJobs'), '2');

  await page.click('#queueList .job:nth-child(1) >> text=Отменить');
  await toastText(page, 'Задание отменено');
  const cancelled = page.locator('#queueList .job[data-status=cancelled]');
  await cancelled.waitFor();
  assert.match(await cancelled.textContent(), /Отменено/);
  await cancelled.locator('text=Повторить').click();
  await toastText(page, 'Задание поставлено в очередь повторно');
  await page.waitForFunction(() => document.querySelectorAll('#queueList .job[data-status=queued]').length === 2);

  await page.click('#tab-queue .queue-card >> text=Очистить');
  await toastText(page, 'Завершённые задания очищены');
  await page.waitForFunction(() => document.querySelectorAll('#queueList .job').length === 2);
  assert.equal((await hub.state()).queue.jobs.filter((j) => j.status === 'cancelled').length, 0);

  await page.click('#btnPauseQueue');
  await page.waitForFunction(() => document.getElementById('btnPauseQueue').textContent === 'Пауза');
  assert.equal((await hub.state()).queue.paused, false);
  await page.locator('#queueList .job[data-status=completed]').nth(1).waitFor({ timeout: 20000 });
}));

test('the target selector offers the 25 newest documents; author filter and search', () => withHub(async (hub) => {
  // 26 one-page documents on two scanners in parallel.
  const authors = ['Анна Петрова', 'Борис', 'анна петрова'];
  const jobs = [];
  for (let i = 0; i < 13; i++) {
    for (const scannerId of ['demo_brother_l2700dwr', 'demo_hp_escl']) {
      const n = jobs.length;
      jobs.push({ scannerId, author: authors[n % 3], docTitle: `Документ ${String(n).padStart(2, '0')}`, settings: { source: 'platen', dpi: 100 } });
    }
  }
  const runs = { demo_brother_l2700dwr: [], demo_hp_escl: [] };
  for (const j of jobs) runs[j.scannerId].push(j);
  await Promise.all(Object.values(runs).map(async (list) => {
    for (const j of list) await scanViaApi(hub, { ...j, settings: { protocol: 'auto', colorMode: 'color', paperSize: 'a4', ...j.settings } });
  }));
  const st = await hub.state();
  assert.equal(st.documents.length, 26);

  const page = await openPage(browser, hub.url + '/');
  await waitLive(page);
  const opts = await page.$$eval('#selAppendDoc option', (os) => os.map((o) => [o.value, o.textContent]));
  assert.equal(opts.length, 26);
  assert.deepEqual(opts[0], ['', 'Создать новый документ']);
  assert.deepEqual(opts.slice(1).map((o) => o[0]), st.documents.slice(0, 25).map((d) => d.id));
  assert.equal(opts[1][1], `Добавить в: ${st.documents[0].title} (1 стр.)`);

  await page.click('.tab[data-tab=inbox]');
  assert.equal(await page.locator('#docsGrid .doc-card').count(), 26);
  assert.deepEqual(await page.$$eval('#filterAuthor option', (os) => os.map((o) => o.textContent)),
    ['Все авторы (26)', ...[...new Set(authors)].sort()]);
  // Search is case-insensitive over title and author.
  await page.fill('#searchDocs', 'АННА');
  const annaDocs = st.documents.filter((d) => d.author.toLowerCase().includes('анна')).length;
  assert.equal(await page.locator('#docsGrid .doc-card').count(), annaDocs);
  await page.selectOption('#filterAuthor', 'Анна Петрова');
  assert.equal(await page.locator('#docsGrid .doc-card').count(), st.documents.filter((d) => d.author === 'Анна Петрова').length);
  await page.fill('#searchDocs', 'документ 0');
  assert.equal(await page.locator('#docsGrid .doc-card').count(),
    st.documents.filter((d) => d.author === 'Анна Петрова' && d.title.toLowerCase().includes('документ 0')).length);
  await page.fill('#searchDocs', 'нет такого');
  assert.match(await page.textContent('#docsGrid'), /Документов пока нет/);
  // The choice survives the next snapshot.
  await hub.api('POST', '/api/docs/' + st.documents[0].id + '/rename', { title: 'Новое имя' });
  await page.waitForFunction(() => document.querySelector('#selAppendDoc option:nth-child(2)').textContent.includes('Новое имя'));
  assert.equal(await page.inputValue('#filterAuthor'), 'Анна Петрова');
}));

test('a job whose scanner was removed fails with its error and offers a retry', () => withHub(async (hub) => {
  const page = await openPage(browser, hub.url + '/');
  await waitLive(page);
  await hub.api('POST', '/api/queue/pause', { paused: true });
  await page.click('#profilesTileGrid .tile:nth-child(2)');
  await page.fill('#inpDocTitle', 'Потерянный');
  await page.click('text=Поставить в общую очередь');
  await toastText(page, 'Задание добавлено в общую очередь (#1)');
  const del = await hub.api('DELETE', '/api/profiles/demo_hp_escl');
  assert.equal(del.status, 200, del.text);
  await hub.api('POST', '/api/queue/pause', { paused: false });
  const card = page.locator('#queueList .job[data-status=failed]');
  await card.waitFor({ timeout: 10000 });
  assert.equal(await card.locator('.badge').textContent(), 'Ошибка');
  assert.equal(await card.locator('.job-status').textContent(), 'Сканер удалён из списка — сканер не найден');
  assert.equal(await card.locator('.err-text').textContent(), 'сканер не найден');
  assert.equal(await page.$eval('#queueList .job[data-status=failed]', (e) => getComputedStyle(e).borderTopColor), 'rgb(239, 68, 68)');
  assert.deepEqual(await card.locator('.job-actions button').allTextContents(), ['Повторить']);
}));

test('a document without pages, and a dialog closed by another user deleting its document', () => withHub(async (hub) => {
  const job = await scanViaApi(hub, { docTitle: 'Пустой' });
  const docId = job.targetDocId;
  const pg = (await hub.state()).documents[0].pages[0].id;
  const page = await openPage(browser, hub.url + '/');
  await waitLive(page);
  await page.click('.tab[data-tab=inbox]');
  await page.click('#docsGrid >> text=Редактор');
  await page.locator('#docModalBody .page-card').waitFor();
  assert.equal((await hub.api('DELETE', `/api/docs/${docId}/pages/${pg}`)).status, 200);
  await page.locator('#docModalBody', { hasText: 'В этом документе пока нет страниц.' }).waitFor();
  assert.equal(await page.textContent('#docsGrid .doc-cover'), 'Нет страниц0 стр.');
  assert.equal((await hub.api('DELETE', `/api/docs/${docId}`)).status, 200);
  await page.locator('#docModal').waitFor({ state: 'hidden' });
  await page.locator('#docsGrid .empty-box').waitFor();
}));
