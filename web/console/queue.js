// The queue view: the filters and the tickets in the order the list route
// gives them, each with its priority, age, channel, reason and assignee.

import { age, el, fill } from './dom.js';

export const STATUSES = ['open', 'assigned', 'resolved', 'closed'];

// The channel of a ticket: what its snapshot names, else the session id's
// part before the first ":" (sessions are named "<channel>:<open id>").
export function channelOf(ticket) {
  const snap = ticket.context_snapshot;
  if (snap && typeof snap.channel === 'string' && snap.channel) return snap.channel;
  const sid = String(ticket.session_id ?? '');
  const colon = sid.indexOf(':');
  return colon > 0 ? sid.slice(0, colon) : '';
}

// Builds the view once into `root`; returns render(state) for every change.
// `on.filter(patch)`, `on.open(id)`, `on.more()`.
export function createQueueView(root, on) {
  const status = el('select', { id: 'filter-status', name: 'status' },
    STATUSES.map((s) => el('option', { value: s }, s)));
  const channel = el('input', {
    id: 'filter-channel', name: 'channel', type: 'search', placeholder: 'any channel',
    autocomplete: 'off', spellcheck: 'false',
  });
  const assignee = el('input', {
    id: 'filter-assignee', name: 'assignee', type: 'search', placeholder: 'anyone',
    autocomplete: 'off', spellcheck: 'false',
  });
  const order = el('select', { id: 'filter-order', name: 'order' },
    el('option', { value: 'newest' }, 'newest first'),
    el('option', { value: 'oldest' }, 'oldest first'));
  const list = el('ol', { class: 'tickets', id: 'queue', 'aria-label': 'Tickets' });
  const empty = el('p', { class: 'empty', hidden: true }, 'No tickets match.');
  const more = el('button', { type: 'button', class: 'quiet', hidden: true, onclick: () => on.more() },
    'Show more');

  let typing;
  const textChanged = () => {
    clearTimeout(typing);
    typing = setTimeout(() => on.filter({ channel: channel.value.trim(), assignee: assignee.value.trim() }), 300);
  };
  status.addEventListener('change', () => on.filter({ status: status.value }));
  order.addEventListener('change', () => on.filter({ order: order.value }));
  channel.addEventListener('input', textChanged);
  assignee.addEventListener('input', textChanged);

  const form = el('form', { class: 'filters', role: 'search', onsubmit: (ev) => ev.preventDefault() },
    el('label', {}, 'Status', status),
    el('label', {}, 'Channel', channel),
    el('label', {}, 'Assignee', assignee),
    el('label', {}, 'Order', order));
  root.replaceChildren(el('h2', { class: 'section' }, 'Queue'), form, list, empty, more);

  let shown = '';
  return {
    focusFilter() {
      channel.focus();
      channel.select();
    },
    render(state, now = Date.now()) {
      const f = state.filter;
      if (document.activeElement !== status) status.value = f.status;
      if (document.activeElement !== order) order.value = f.order;
      const key = JSON.stringify([state.tickets, state.selected, Math.floor(now / 10000)]);
      if (key === shown) return;
      shown = key;
      const hadFocus = list.contains(document.activeElement);
      fill(list, state.tickets.map((t) => {
        const selected = t.id === state.selected;
        const who = t.assigned_to ? t.assigned_to : 'unassigned';
        return el('li', { class: selected ? 'item selected' : 'item' },
          el('button', {
            type: 'button', class: 'row', 'aria-current': selected ? 'true' : null,
            dataset: { ticket: t.id }, onclick: () => on.open(t.id),
          },
          el('span', { class: `prio prio-${String(t.priority).toLowerCase()}` }, t.priority),
          el('span', { class: 'tid' }, t.id),
          el('span', { class: `status st-${t.status}` }, t.status),
          el('span', { class: 'reason' }, t.handoff_reason || '—'),
          el('span', { class: 'meta' },
            el('span', { title: 'channel' }, channelOf(t) || '—'),
            ' · ', el('span', { title: 'assignee' }, who),
            ' · ', el('time', { datetime: t.created_at, title: t.created_at }, age(t.created_at, now)))));
      }));
      empty.hidden = state.tickets.length > 0;
      more.hidden = !state.nextCursor;
      if (hadFocus) list.querySelector('[aria-current="true"]')?.focus();
    },
  };
}
