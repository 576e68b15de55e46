// The ticket view: one ticket's fields, the actions on it (take, resolve,
// close), its history (each move with who and when) and the conversation
// that led to it. The action form is built once, so polling never clears
// what the agent is typing.

import { clock, el, fill } from './dom.js';
import { channelOf } from './queue.js';

// `on.take()`, `on.resolve(text)`, `on.close(text)`; each resolves when done.
export function createTicketView(root, on) {
  const title = el('h2', { class: 'section', id: 'ticket-title' }, 'No ticket open');
  const fields = el('dl', { class: 'fields', id: 'ticket-fields' });
  const resolution = el('input', {
    id: 'resolution', name: 'resolution', type: 'text', maxlength: 2000,
    placeholder: 'resolution (required to close)', autocomplete: 'off',
  });
  const take = el('button', { type: 'button', id: 'take', class: 'primary' }, 'Take');
  const resolve = el('button', { type: 'submit', id: 'resolve' }, 'Resolve');
  const close = el('button', { type: 'button', id: 'close' }, 'Close');
  const notice = el('p', { class: 'notice', id: 'notice', role: 'status', 'aria-live': 'polite' });
  const actions = el('form', { class: 'actions', 'aria-label': 'Actions' },
    take, el('label', { for: 'resolution', class: 'visually-hidden' }, 'Resolution'), resolution,
    resolve, close);
  const history = el('ol', { class: 'history', id: 'history' });
  const conversation = el('ol', { class: 'conversation', id: 'conversation' });
  const sessionLine = el('p', { class: 'hint', id: 'session-line' });
  const body = el('div', { class: 'ticket-body', hidden: true },
    fields, actions, notice,
    el('h3', {}, 'Conversation'), sessionLine, conversation,
    el('h3', {}, 'History'), history);
  root.replaceChildren(title, body);

  let busy = false;
  const run = async (fn) => {
    if (busy) return;
    busy = true;
    for (const b of [take, resolve, close]) b.disabled = true;
    try {
      await fn();
    } finally {
      busy = false;
      for (const b of [take, resolve, close]) b.disabled = false;
    }
  };
  take.addEventListener('click', () => run(() => on.take()));
  actions.addEventListener('submit', (ev) => {
    ev.preventDefault();
    run(() => on.resolve(resolution.value.trim()));
  });
  close.addEventListener('click', () => run(() => on.close(resolution.value.trim())));

  const shown = { ticket: '', history: '', session: '', notice: '' };
  let shownId = null;

  function renderFields(t) {
    const row = (name, value) => [el('dt', {}, name), el('dd', {}, value ?? '—')];
    fill(fields,
      row('Status', el('span', { class: `status st-${t.status}`, id: 'ticket-status' }, t.status)),
      row('Priority', t.priority),
      row('Assigned to', t.assigned_to || 'nobody'),
      row('Reason', t.handoff_reason || '—'),
      row('Channel', channelOf(t) || '—'),
      row('Session', t.session_id),
      t.user_id ? row('User', t.user_id) : null,
      t.resolution ? row('Resolution', el('span', { id: 'ticket-resolution' }, t.resolution)) : null,
      row('Created', el('time', { datetime: t.created_at }, clock(t.created_at))),
      row('Updated', el('time', { datetime: t.updated_at }, clock(t.updated_at))),
      t.resolved_at ? row('Resolved', el('time', { datetime: t.resolved_at }, clock(t.resolved_at))) : null);
  }

  function renderHistory(items) {
    if (!items) {
      fill(history, el('li', { class: 'hint' }, 'History unavailable.'));
      return;
    }
    fill(history, items.length === 0 ? el('li', { class: 'hint' }, 'No moves yet.') : items.map((m) =>
      el('li', {},
        el('time', { datetime: m.at }, clock(m.at)), ' ',
        el('strong', {}, m.action), ' by ', el('span', { class: 'actor' }, m.actor_id || 'unknown'),
        m.status ? [' → ', el('span', { class: `status st-${m.status}` }, m.status)] : null,
        m.assigned_to ? [' · assigned to ', m.assigned_to] : null,
        m.resolution ? [' · ', el('q', {}, m.resolution)] : null)));
  }

  function renderSession(s) {
    if (!s) {
      sessionLine.textContent = 'Conversation unavailable.';
      conversation.replaceChildren();
      return;
    }
    const info = s.session ?? {};
    sessionLine.textContent =
      `${info.channel ?? ''} · ${info.open_id ?? ''} · ${info.status ?? ''} · ${info.turn_count ?? 0} turns`;
    const messages = Array.isArray(s.messages) ? s.messages : [];
    fill(conversation, messages.length === 0 ? el('li', { class: 'hint' }, 'No messages kept.') : messages.map((m) =>
      el('li', { class: m.direction === 'user' ? 'msg user' : 'msg assistant' },
        el('span', { class: 'who' }, m.direction === 'user' ? 'Customer' : 'Assistant'),
        el('time', { datetime: m.at }, clock(m.at)),
        el('p', { class: 'text' }, m.content))));
  }

  return {
    focusResolution() {
      resolution.focus();
    },
    take() {
      if (!body.hidden && !take.hidden) take.click();
    },
    render(state) {
      const d = state.detail;
      if (!state.selected || !d || !d.ticket) {
        title.textContent = state.selected ? 'Loading…' : 'No ticket open';
        if (d && d.error) title.textContent = d.error;
        body.hidden = true;
        return;
      }
      if (shownId !== state.selected) {
        shownId = state.selected;
        resolution.value = '';
        for (const k of Object.keys(shown)) shown[k] = '';
      }
      body.hidden = false;
      title.textContent = `Ticket ${d.ticket.id}`;
      const parts = {
        ticket: [d.ticket, renderFields],
        history: [d.history, renderHistory],
        session: [d.session, renderSession],
      };
      for (const [k, [value, draw]] of Object.entries(parts)) {
        const key = JSON.stringify(value ?? null);
        if (key !== shown[k]) {
          shown[k] = key;
          draw(value);
        }
      }
      const noticeKey = JSON.stringify(state.notice ?? null);
      if (noticeKey !== shown.notice) {
        shown.notice = noticeKey;
        notice.textContent = state.notice?.text ?? '';
        notice.className = `notice ${state.notice?.kind ?? ''}`;
      }
      const st = d.ticket.status;
      // Another agent's ticket keeps Take: the server says who has it.
      take.hidden = !(st === 'open' || (st === 'assigned' && d.ticket.assigned_to !== state.auth?.agent));
      close.hidden = st === 'closed';
      resolve.hidden = st === 'closed' || st === 'resolved';
      resolution.hidden = st === 'closed';
    },
  };
}
