// The statistics view: the figures of the statistics route as a small bar
// chart drawn as SVG (counts by status and by channel) and the average
// resolution time.

import { el, fill, svg } from './dom.js';

const WIDTH = 320;
const ROW = 20;
const LABEL = 96;
const VALUE = 40;

function bars(title, rows, y0, max) {
  const nodes = [svg('text', { x: 0, y: y0 + 12, class: 'chart-title' }, title)];
  rows.forEach(([label, value], i) => {
    const y = y0 + ROW * (i + 1);
    const span = WIDTH - LABEL - VALUE;
    const w = max > 0 ? Math.max(value > 0 ? 2 : 0, Math.round((span * value) / max)) : 0;
    nodes.push(
      svg('g', { class: 'bar', dataset: { key: `${title}:${label}`, value } },
        svg('title', {}, `${label}: ${value}`),
        svg('text', { x: 0, y: y + 13, class: 'chart-label' }, label),
        svg('rect', { x: LABEL, y: y + 3, width: w, height: ROW - 6, rx: 2, class: `fill fill-${i % 6}` }),
        svg('text', { x: LABEL + w + 4, y: y + 13, class: 'chart-value' }, String(value))));
  });
  return nodes;
}

export function createStatsView(root) {
  const chart = el('div', { class: 'chart', id: 'stats-chart' });
  const summary = el('p', { class: 'hint', id: 'stats-summary' });
  root.replaceChildren(el('h2', { class: 'section' }, 'Statistics'), chart, summary);
  let shown = '';
  return {
    render(state) {
      const s = state.stats;
      const key = JSON.stringify(s ?? null);
      if (key === shown) return;
      shown = key;
      if (!s) {
        fill(chart);
        summary.textContent = 'No figures yet.';
        return;
      }
      const status = [['open', s.open ?? 0], ['resolved', s.resolved ?? 0], ['closed', s.closed ?? 0]];
      const channels = Object.entries(s.by_channel ?? {}).sort((a, b) => b[1] - a[1]).slice(0, 6);
      const max = Math.max(1, ...status.map((r) => r[1]), ...channels.map((r) => r[1]));
      const statusHeight = ROW * (status.length + 1);
      const height = statusHeight + ROW * (channels.length + 1) + 4;
      fill(chart, svg('svg', {
        viewBox: `0 0 ${WIDTH} ${height}`, width: '100%', role: 'img',
        'aria-label': `Tickets: ${status.map(([k, v]) => `${v} ${k}`).join(', ')}`,
      },
      bars('By status', status, 0, max),
      channels.length > 0 ? bars('By channel', channels, statusHeight, max) : []));
      const avg = Number(s.avg_resolution_time_minutes ?? 0);
      summary.textContent =
        `${s.total_tickets ?? 0} tickets in all · ${s.handoff_count ?? 0} handoffs · ` +
        `average resolution ${avg.toFixed(1)} min`;
    },
  };
}
