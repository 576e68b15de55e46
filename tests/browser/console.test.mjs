// The agents' console in a real browser against the real binary, in the mode
// TOLVANE_BROWSER_MODE names (memory, the default, or postgres over the test
// server of TOLVANE_TEST_POSTGRES_DSN): sign-in, the queue's live updates,
// one ticket worked through the page with the API checked after each move,
// two agents racing for one ticket, hostile texts, the statistics chart,
// per-agent tokens and the phone layout. Screenshots go under build/browser/.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';

import {
  agentGet, launchBrowser, modeEnv, outFile, sendMessage, startServer,
} from './harness.mjs';

const MODE = process.env.TOLVANE_BROWSER_MODE ?? 'memory';
const ADMIN_DSN = process.env.TOLVANE_TEST_POSTGRES_DSN ?? '';
const TOKEN = 'browser-test-token';
// Generous bounds: a shared, noisy machine; the console polls every 2 s.
const SHOWS = 15000;

const dbMissing = MODE === 'postgres' && !ADMIN_DSN;
if (dbMissing && process.env.CI === 'true') {
  throw new Error('database mode needs TOLVANE_TEST_POSTGRES_DSN (run under scripts/with-postgres)');
}

let run = 0;
const unique = (s) => `${s}-${process.pid}-${++run}`;

describe(`console, ${MODE} mode`, { skip: dbMissing && 'no TOLVANE_TEST_POSTGRES_DSN' }, () => {
  let server;
  let browser;
  let cleanup = () => {};
  // What every page saw: dialogs, and requests to any other origin.
  const dialogs = [];
  const foreign = [];
  const urls = [];
  const origins = []; // the servers this suite started

  before(async () => {
    const mode = modeEnv(MODE, ADMIN_DSN);
    cleanup = mode.cleanup;
    server = await startServer({ ...mode.env, TOLVANE_AGENT_API_TOKEN: TOKEN });
    origins.push(server.base);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    const status = await server?.stop();
    cleanup();
    assert.equal(status, 0, `the server did not stop cleanly:\n${server?.output()}`);
  });

  async function newPage(options = {}) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...options });
    const page = await context.newPage();
    page.on('dialog', (d) => {
      dialogs.push(d.message());
      d.dismiss().catch(() => {});
    });
    page.on('request', (r) => {
      urls.push(r.url());
      if (!origins.some((o) => r.url().startsWith(`${o}/`))) foreign.push(r.url());
    });
    return page;
  }

  async function signIn(page, agent, token = TOKEN) {
    await page.goto(`${server.base}/console/`);
    await page.fill('#token', token);
    await page.fill('#agent', agent);
    await page.click('button[type=submit]');
  }

  async function signedIn(agent, options) {
    const page = await newPage(options);
    await signIn(page, agent);
    await page.waitForSelector('#queue', { state: 'attached', timeout: SHOWS });
    return page;
  }

  const row = (page, id) => page.locator(`#queue [data-ticket="${id}"]`);

  async function handoff(openId, texts) {
    let answer;
    for (const [i, content] of texts.entries()) {
      answer = await sendMessage(server.base, { channel: 'web', open_id: openId, message_id: `${openId}-${i}`, content });
    }
    assert.equal(answer.handoff, true, JSON.stringify(answer));
    return answer.ticket_id;
  }

  async function apiTicket(id) {
    const got = await agentGet(server.base, TOKEN, `/api/v1/customer-service/tickets/${encodeURIComponent(id)}`);
    assert.equal(got.status, 200, JSON.stringify(got.body));
    return got.body.ticket;
  }

  async function waitStatus(page, status) {
    await page.waitForFunction((s) => document.querySelector('#ticket-status')?.textContent === s, status,
      { timeout: SHOWS });
  }

  const resolvedBar = (page) => page.evaluate(() =>
    Number(document.querySelector('#stats-chart g[data-key="By status:resolved"]')?.dataset.value ?? -1));

  test('sign-in refuses a wrong token, keeps the right one in the tab, and the queue shows a new handoff without a reload', async () => {
    const page = await newPage();
    await signIn(page, 'agent-a', 'not-the-token');
    await page.waitForFunction(() => /wrong token/i.test(document.querySelector('#signin-error')?.textContent ?? ''),
      null, { timeout: SHOWS });
    assert.equal(await page.locator('#queue').count(), 0);

    await page.fill('#token', TOKEN);
    await page.click('button[type=submit]');
    await page.waitForSelector('#queue', { state: 'attached', timeout: SHOWS });
    assert.match(await page.textContent('#who'), /agent-a/);
    const stored = await page.evaluate(() => [sessionStorage.getItem('tolvane.console'), localStorage.length]);
    assert.deepEqual(JSON.parse(stored[0]), { token: TOKEN, agent: 'agent-a' });
    assert.equal(stored[1], 0);

    await page.evaluate(() => { window.notReloaded = true; });
    await page.waitForSelector('.live.ok', { timeout: SHOWS });
    // How long a new handoff takes to show (measured for the notes, not asserted).
    const took = [];
    for (let i = 0; i < 5; i++) {
      const sent = Date.now();
      const id = await handoff(unique('u-new'), ['我要退款，订单 1234']);
      await row(page, id).waitFor({ timeout: SHOWS });
      took.push(Date.now() - sent);
    }
    assert.equal(await page.evaluate(() => window.notReloaded), true, 'the page reloaded');
    await page.waitForFunction(() => /^\(\d+\+?\) /.test(document.title), null, { timeout: SHOWS });
    took.sort((x, y) => x - y);
    fs.appendFileSync(outFile('latency.txt'),
      `${MODE}: a new handoff showed in the queue after ${took.join(', ')} ms (5 handoffs, polling every 2 s)\n`);
    // The shortcuts: "/" focuses the filter, Escape leaves it, "j" opens the first ticket.
    await page.keyboard.press('/');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'filter-channel');
    await page.keyboard.press('Escape');
    await page.keyboard.press('j');
    const first = await page.locator('#queue .row').first().getAttribute('data-ticket');
    await page.waitForFunction((t) => document.querySelector('#ticket-title')?.textContent === `Ticket ${t}`, first,
      { timeout: SHOWS });
    await page.screenshot({ path: outFile(`${MODE}-queue.png`) });

    // Updates that stop are shown, and come back without a reload.
    await page.route('**/api/v1/agent/tickets?*', (r) => r.abort('connectionrefused'));
    await page.waitForSelector('.live.down', { timeout: SHOWS });
    assert.match(await page.textContent('#live'), /Updates stopped/);
    await page.unroute('**/api/v1/agent/tickets?*');
    const late = await handoff(unique('u-late'), ['refund please']);
    await row(page, late).waitFor({ timeout: SHOWS });
    await page.waitForSelector('.live.ok', { timeout: SHOWS });
    assert.equal(await page.evaluate(() => window.notReloaded), true, 'the page reloaded');

    await page.click('#signout');
    await page.waitForSelector('#token');
    assert.equal(await page.evaluate(() => sessionStorage.getItem('tolvane.console')), null);
    assert.ok(!urls.some((u) => u.includes(TOKEN)), 'the token went into a URL');
    await page.context().close();
  });

  test('one ticket is opened, taken, resolved and closed through the page, the API agreeing after each move; a second agent taking it is refused', async () => {
    const openId = unique('u-flow');
    const id = await handoff(openId, ['你好，我的包裹还没到', 'please get me a human agent']);
    const a = await signedIn('agent-a');
    const b = await signedIn('agent-b', { colorScheme: 'dark' });

    await row(a, id).click();
    await a.waitForFunction(() => document.querySelectorAll('#conversation .msg.user').length >= 2, null,
      { timeout: SHOWS });
    const talk = await a.textContent('#conversation');
    assert.match(talk, /你好，我的包裹还没到/);
    assert.match(talk, /please get me a human agent/);
    assert.ok(await a.locator('#conversation .msg.assistant').count() >= 1, 'no reply shown');
    assert.match(await a.textContent('#session-line'), new RegExp(openId));
    await row(b, id).click();
    await waitStatus(b, 'open');

    const before = await resolvedBar(a);
    assert.ok(before >= 0, 'no resolved bar in the chart');

    // Take with the keyboard shortcut.
    await a.locator('body').focus();
    await a.keyboard.press('t');
    await waitStatus(a, 'assigned');
    let t = await apiTicket(id);
    assert.equal(t.status, 'assigned');
    assert.equal(t.assigned_to, 'agent-a');

    await b.click('#take');
    await b.waitForFunction(() => /agent-a already has this ticket/.test(document.querySelector('#notice')?.textContent ?? ''),
      null, { timeout: SHOWS });
    await waitStatus(b, 'assigned');
    assert.equal((await apiTicket(id)).assigned_to, 'agent-a');

    await a.fill('#resolution', '退款已处理 refund sent');
    await a.press('#resolution', 'Enter');
    await waitStatus(a, 'resolved');
    t = await apiTicket(id);
    assert.equal(t.status, 'resolved');
    assert.equal(t.resolution, '退款已处理 refund sent');
    await a.waitForFunction((n) =>
      Number(document.querySelector('#stats-chart g[data-key="By status:resolved"]')?.dataset.value) === n,
    before + 1, { timeout: SHOWS });

    await a.fill('#resolution', '');
    await a.click('#close');
    assert.match(await a.textContent('#notice'), /needs a resolution/);
    await a.fill('#resolution', 'customer confirmed');
    await a.click('#close');
    await waitStatus(a, 'closed');
    t = await apiTicket(id);
    assert.equal(t.status, 'closed');
    assert.equal(t.resolution, 'customer confirmed');

    // Three moves by agent-a in the history: take, resolve, close.
    await a.waitForFunction(() => [...document.querySelectorAll('#history li .actor')]
      .filter((e) => e.textContent === 'agent-a').length >= 3, null, { timeout: SHOWS });
    await a.screenshot({ path: outFile(`${MODE}-ticket.png`), fullPage: true });
    await b.screenshot({ path: outFile(`${MODE}-ticket-dark.png`), fullPage: true });
    await a.context().close();
    await b.context().close();
  });

  test('markup in customer messages and in a resolution shows as text and runs nothing', async () => {
    const payloads = [
      '<img src=x onerror=alert(1)>',
      '<script>alert(2)</script>',
      '<a href="javascript:alert(3)">click</a>',
      'javascript:alert(4)//http://example.com/',
    ];
    // Three turns: the memory mode's conversation is the session's window of the last three.
    const messages = [`${payloads[0]} ${payloads[1]}`, `${payloads[2]} ${payloads[3]}`, `human please ${payloads[0]}`];
    const id = await handoff(unique('u-xss'), messages);
    const page = await signedIn('<b>agent-x</b>');
    await page.evaluate(() => { window.ran = []; window.alert = (m) => window.ran.push(m); });
    await row(page, id).click();
    await page.waitForFunction((n) => document.querySelectorAll('#conversation .msg.user').length >= n,
      messages.length, { timeout: SHOWS });
    await page.keyboard.press('t');
    await waitStatus(page, 'assigned');
    await page.fill('#resolution', payloads.join(' '));
    await page.click('#resolve');
    await waitStatus(page, 'resolved');
    await page.waitForFunction(() => document.querySelector('#ticket-resolution') !== null, null, { timeout: SHOWS });

    const talk = await page.textContent('#conversation');
    for (const p of payloads) assert.ok(talk.includes(p), `not shown as text: ${p}`);
    assert.equal(await page.textContent('#ticket-resolution'), payloads.join(' '));
    assert.equal((await apiTicket(id)).resolution, payloads.join(' '));
    assert.match(await page.textContent('#who'), /<b>agent-x<\/b>/);
    const found = await page.evaluate(() => ({
      imgs: document.querySelectorAll('main img, main a, main b, main script').length,
      scripts: [...document.scripts].map((s) => s.src),
      ran: window.ran,
    }));
    assert.equal(found.imgs, 0, 'markup from a text became elements');
    assert.deepEqual(found.scripts, [`${server.base}/console/app.js`]);
    assert.deepEqual(found.ran, []);
    assert.deepEqual(dialogs, []);
    assert.deepEqual(foreign, []);
    await page.context().close();
  });

  test('with a tokens file the page acts as the agent its token names, whatever name was typed', async () => {
    const file = outFile(`${MODE}-agent-tokens.txt`);
    const kimToken = 'kim-secret-token';
    fs.writeFileSync(file, `agent-kim ${crypto.createHash('sha256').update(kimToken).digest('hex')}\n`);
    const mode = modeEnv(MODE, ADMIN_DSN);
    const own = await startServer({ ...mode.env, TOLVANE_AGENT_TOKENS_FILE: file });
    origins.push(own.base);
    try {
      const answer = await sendMessage(own.base, { channel: 'web', open_id: unique('u-kim'), content: '我要退款' });
      const page = await newPage();
      await page.goto(`${own.base}/console/`);
      await page.fill('#token', kimToken);
      await page.fill('#agent', 'someone-else');
      await page.click('button[type=submit]');
      await page.locator(`#queue [data-ticket="${answer.ticket_id}"]`).click();
      assert.match(await page.textContent('#who'), /agent-kim/);
      await page.keyboard.press('t');
      await waitStatus(page, 'assigned');
      const got = await agentGet(own.base, kimToken,
        `/api/v1/customer-service/tickets/${encodeURIComponent(answer.ticket_id)}`);
      assert.equal(got.body.ticket.assigned_to, 'agent-kim');
      await page.waitForFunction(() => [...document.querySelectorAll('#history li .actor')]
        .some((e) => e.textContent === 'agent-kim'), null, { timeout: SHOWS });
      await page.context().close();
    } finally {
      assert.equal(await own.stop(), 0);
      mode.cleanup();
    }
  });

  test('on a 390-pixel phone screen nothing scrolls sideways', async () => {
    const id = await handoff(unique('u-phone'), [`refund ${'长'.repeat(80)} ${'x'.repeat(200)}`]);
    const page = await signedIn('agent-phone', { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
    await row(page, id).click();
    await page.waitForFunction(() => document.querySelectorAll('#conversation .msg.user').length >= 1, null,
      { timeout: SHOWS });
    await page.waitForSelector('#ticket-fields dt', { timeout: SHOWS });
    const widths = await page.evaluate(() => [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
    assert.ok(widths[0] <= widths[1], `page is ${widths[0]} px wide in a ${widths[1]} px screen`);
    await page.screenshot({ path: outFile(`${MODE}-phone.png`), fullPage: true });
    await page.context().close();
    assert.deepEqual(dialogs, []);
    assert.deepEqual(foreign, []);
  });
});
