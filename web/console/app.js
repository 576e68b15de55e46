// The console's entry: signs the agent in, polls the queue, the open ticket
// and the statistics, runs the actions and the keyboard shortcuts, and shows
// whether updates arrive.

import { ApiError, createClient } from './api.js';
import { el } from './dom.js';
import { createQueueView } from './queue.js';
import { renderSignIn } from './signin.js';
import { createStatsView } from './stats.js';
import { createStore } from './store.js';
import { createTicketView } from './ticket.js';

const POLL_MS = 2000;
const MAX_BACKOFF_MS = 10000;
const STATS_EVERY = 5; // polls; the statistics route audits every read
const PAGE = 50;
const MAX_PAGES = 4;
const SAVED = 'tolvane.console';
const TITLE = "Agents' console";

const store = createStore({
  auth: null,
  filter: { status: 'open', channel: '', assignee: '', order: 'newest' },
  tickets: [],
  nextCursor: '',
  pages: 1,
  selected: null,
  detail: null,
  stats: null,
  waiting: 0,
  waitingMore: false,
  notice: null,
  live: { ok: true, at: null },
});

let pendingToken = '';
const api = createClient(() => store.get().auth?.token ?? pendingToken);

const main = document.getElementById('main');
const live = document.getElementById('live');
const who = document.getElementById('who');
const signout = document.getElementById('signout');

function load() {
  try {
    const v = JSON.parse(sessionStorage.getItem(SAVED) ?? 'null');
    return v && typeof v === 'object' ? { token: String(v.token ?? ''), agent: String(v.agent ?? '') } : null;
  } catch {
    return null;
  }
}

// ---- sign-in ----------------------------------------------------------

async function needsToken() {
  pendingToken = '';
  try {
    await api.whoami();
    return false;
  } catch (e) {
    // 429: the gate counts calls without a token as failed attempts, and this
    // client has made many; a token is needed all the same.
    if (e instanceof ApiError && (e.status === 401 || e.status === 429)) return true;
    throw e;
  }
}

async function showSignIn(message, agent = '') {
  stopPolling();
  store.set({ auth: null });
  signout.hidden = true;
  who.textContent = '';
  live.textContent = '';
  document.title = TITLE;
  let token;
  try {
    token = await needsToken();
  } catch (e) {
    main.replaceChildren(el('div', { class: 'signin' },
      el('p', { class: 'error', role: 'alert' }, `Cannot reach the server: ${e.message}.`),
      el('button', { type: 'button', onclick: () => showSignIn(message, agent) }, 'Try again')));
    return;
  }
  renderSignIn(main, {
    needsToken: token,
    message,
    agent,
    onSubmit: async ({ token: t, agent: name }) => {
      if (token && !t) return 'Enter the token.';
      pendingToken = t;
      let me;
      try {
        me = await api.whoami();
      } catch (e) {
        pendingToken = '';
        if (e instanceof ApiError && e.status === 401) return 'Wrong token: the server refused it.';
        return `Sign-in failed: ${e.message}.`;
      }
      const agentId = String(me?.agent_id ?? '') || name;
      if (!agentId) return 'Enter your agent id.';
      pendingToken = '';
      const auth = { token: t, agent: agentId };
      sessionStorage.setItem(SAVED, JSON.stringify(auth));
      start(auth);
      return null;
    },
  });
}

function signOut() {
  sessionStorage.removeItem(SAVED);
  showSignIn('Signed out.');
}
signout.addEventListener('click', signOut);

// ---- the console ------------------------------------------------------

let views = null;

function start(auth) {
  store.set({ auth, selected: null, detail: null, notice: null, tickets: [], stats: null });
  who.textContent = `Signed in as ${auth.agent}`;
  signout.hidden = false;
  const queueRoot = el('section', { class: 'queue', 'aria-label': 'Queue' });
  const statsRoot = el('section', { class: 'stats', 'aria-label': 'Statistics' });
  const ticketRoot = el('section', { class: 'ticket', id: 'ticket', 'aria-label': 'Ticket' });
  main.replaceChildren(el('div', { class: 'layout' },
    el('div', { class: 'side' }, queueRoot, statsRoot), ticketRoot));
  views = {
    queue: createQueueView(queueRoot, {
      filter: (patch) => {
        store.set({ filter: { ...store.get().filter, ...patch }, pages: 1 });
        pollNow();
      },
      open: (id) => openTicket(id),
      more: () => {
        store.set({ pages: Math.min(MAX_PAGES, store.get().pages + 1) });
        pollNow();
      },
    }),
    stats: createStatsView(statsRoot),
    ticket: createTicketView(ticketRoot, { take, resolve, close }),
  };
  render(store.get());
  polls = 0;
  pollNow({ stats: true });
}

function render(state) {
  if (!views || !state.auth) return;
  views.queue.render(state);
  views.stats.render(state);
  views.ticket.render(state);
  const n = state.waiting;
  document.title = n > 0 ? `(${n}${state.waitingMore ? '+' : ''}) ${TITLE}` : TITLE;
  const at = (d) => d.toLocaleTimeString();
  if (state.live.ok) {
    live.className = 'live ok';
    live.textContent = state.live.at ? `Live · updated ${at(state.live.at)}` : 'Connecting…';
  } else {
    live.className = 'live down';
    const since = state.live.at ? ` since ${at(state.live.at)}` : '';
    live.textContent = `Updates stopped${since} (${state.live.reason}) · retrying`;
  }
}
store.subscribe(render);

// ---- polling ----------------------------------------------------------

let timer = null;
let polls = 0;
let failures = 0;
let generation = 0;
let running = null;

function stopPolling() {
  clearTimeout(timer);
  timer = null;
  generation += 1;
}

function pollNow(opts = {}) {
  clearTimeout(timer);
  const gen = ++generation;
  const run = async () => {
    if (running) await running.catch(() => {});
    if (gen !== generation) return;
    running = poll(gen, opts);
    await running.catch(() => {});
    running = null;
  };
  run();
}

async function fetchQueue(filter, pages) {
  const items = [];
  let cursor = '';
  for (let i = 0; i < pages; i++) {
    const page = await api.tickets({ ...filter, limit: PAGE, cursor });
    items.push(...(page?.items ?? []));
    cursor = page?.next_cursor ?? '';
    if (!cursor) break;
  }
  return { items, cursor };
}

async function poll(gen, opts) {
  const state = store.get();
  if (!state.auth) return;
  polls += 1;
  try {
    const f = state.filter;
    const plainOpen = f.status === 'open' && !f.channel && !f.assignee;
    const [queue, waiting, stats] = await Promise.all([
      fetchQueue(f, state.pages),
      plainOpen ? null : api.tickets({ status: 'open', limit: PAGE }),
      opts.stats || polls % STATS_EVERY === 1 ? api.stats() : null,
    ]);
    if (gen !== generation) return;
    const waitingItems = plainOpen ? queue.items.slice(0, PAGE) : (waiting?.items ?? []);
    const waitingMore = plainOpen ? queue.items.length > PAGE || !!queue.cursor : !!waiting?.next_cursor;
    store.set({
      tickets: queue.items,
      nextCursor: state.pages < MAX_PAGES ? queue.cursor : '',
      waiting: waitingItems.length,
      waitingMore,
      ...(stats ? { stats } : {}),
    });
    if (store.get().selected) await loadDetail(store.get().selected);
    failures = 0;
    store.set({ live: { ok: true, at: new Date() } });
  } catch (e) {
    if (e instanceof ApiError && e.status === 401) {
      sessionStorage.removeItem(SAVED);
      showSignIn('The server no longer accepts your token: sign in again.');
      return;
    }
    failures += 1;
    // `at` stays the time of the last answered poll: the banner says since when.
    store.set({ live: { ok: false, at: store.get().live.at ?? null, reason: e.message ?? 'error' } });
  } finally {
    if (gen === generation && store.get().auth) {
      const wait = failures === 0 ? POLL_MS : Math.min(MAX_BACKOFF_MS, POLL_MS * 2 ** failures);
      timer = setTimeout(() => pollNow(), wait);
    }
  }
}

// Catch up at once when the tab comes back or the network returns.
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible' && store.get().auth) pollNow();
});
window.addEventListener('online', () => {
  if (store.get().auth) pollNow();
});

// ---- one ticket and its actions ---------------------------------------

async function loadDetail(id) {
  let ticket;
  try {
    ticket = (await api.ticket(id))?.ticket;
  } catch (e) {
    if (e instanceof ApiError && e.status !== 0 && e.status !== 401) {
      if (store.get().selected === id) store.set({ detail: { error: `Ticket ${id}: ${e.message}` } });
      return null;
    }
    throw e;
  }
  const [history, session] = await Promise.allSettled([
    api.history(id),
    ticket?.session_id ? api.session(ticket.session_id) : Promise.reject(new Error('no session')),
  ]);
  if (store.get().selected !== id) return ticket;
  store.set({
    detail: {
      ticket,
      history: history.status === 'fulfilled' ? (history.value?.items ?? []) : null,
      session: session.status === 'fulfilled' ? session.value : null,
    },
  });
  return ticket;
}

function openTicket(id) {
  const fromList = store.get().tickets.find((t) => t.id === id);
  const same = store.get().selected === id;
  store.set({
    selected: id,
    notice: same ? store.get().notice : null,
    detail: same ? store.get().detail : fromList ? { ticket: fromList, history: [], session: null } : null,
  });
  loadDetail(id).catch(() => {});
  // One column on a phone: bring the ticket into view below the queue.
  if (!same && window.matchMedia('(max-width: 820px)').matches) {
    document.getElementById('ticket')?.scrollIntoView({ block: 'start' });
  }
}

function refused(action, ticket, me) {
  if (!ticket) return `${action} refused.`;
  if (ticket.assigned_to && ticket.assigned_to !== me && action === 'Take') {
    return `Take refused: ${ticket.assigned_to} already has this ticket.`;
  }
  return `${action} refused: the ticket is ${ticket.status}` +
    (ticket.assigned_to ? ` (assigned to ${ticket.assigned_to}).` : '.');
}

async function act(action, call) {
  const id = store.get().selected;
  const me = store.get().auth?.agent;
  if (!id || !me) return;
  try {
    await call(id, me);
    store.set({ notice: { kind: 'ok', text: `${action}: done.` } });
  } catch (e) {
    if (e instanceof ApiError && e.status === 409) {
      const ticket = await loadDetail(id).catch(() => null);
      store.set({ notice: { kind: 'error', text: refused(action, ticket, me) } });
    } else if (e instanceof ApiError && e.status === 401) {
      showSignIn('The server no longer accepts your token: sign in again.');
      return;
    } else {
      store.set({ notice: { kind: 'error', text: `${action} failed: ${e.message}.` } });
    }
  }
  pollNow({ stats: true });
}

function take() {
  return act('Take', (id, me) => api.assign(id, me));
}

function resolve(text) {
  return act('Resolve', (id, me) => api.resolve(id, text, me));
}

async function close(text) {
  if (!text) {
    store.set({ notice: { kind: 'error', text: 'Closing needs a resolution: type one first.' } });
    return;
  }
  return act('Close', (id, me) => api.close(id, text, me));
}

// ---- keyboard ---------------------------------------------------------

function step(delta) {
  const { tickets, selected } = store.get();
  if (tickets.length === 0) return;
  const i = tickets.findIndex((t) => t.id === selected);
  const next = i < 0 ? (delta > 0 ? 0 : tickets.length - 1) : Math.min(tickets.length - 1, Math.max(0, i + delta));
  openTicket(tickets[next].id);
  document.querySelector(`#queue [data-ticket="${CSS.escape(tickets[next].id)}"]`)?.scrollIntoView({ block: 'nearest' });
}

document.addEventListener('keydown', (ev) => {
  if (!views || !store.get().auth || ev.ctrlKey || ev.metaKey || ev.altKey) return;
  const t = ev.target;
  const typing = t instanceof HTMLElement && (t.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(t.tagName));
  if (typing) {
    if (ev.key === 'Escape') t.blur();
    return;
  }
  const keys = {
    j: () => step(1),
    k: () => step(-1),
    t: () => views.ticket.take(),
    r: () => views.ticket.focusResolution(),
    '/': () => views.queue.focusFilter(),
  };
  const fn = keys[ev.key];
  if (fn) {
    ev.preventDefault();
    fn();
  }
});

// ---- boot -------------------------------------------------------------

async function boot() {
  const saved = load();
  if (!saved) {
    showSignIn();
    return;
  }
  pendingToken = saved.token;
  try {
    const me = await api.whoami();
    pendingToken = '';
    const agent = String(me?.agent_id ?? '') || saved.agent;
    if (!agent) {
      showSignIn();
      return;
    }
    start({ token: saved.token, agent });
  } catch (e) {
    pendingToken = '';
    if (e instanceof ApiError && e.status === 401) sessionStorage.removeItem(SAVED);
    showSignIn(e instanceof ApiError && e.status === 401 ? 'Your token is no longer accepted.' : `Cannot reach the server: ${e.message}.`, saved.agent);
  }
}

boot();
