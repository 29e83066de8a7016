// Draws one numeric field's series as a small line chart on a canvas: the min-max range of each
// time bucket as a faint band, the last value of each bucket as a line. Reads the series only.

import { BUCKETS } from './model.js';

const MIN_SPAN = 20; // 10 s at 0.5 s per bucket

function niceNumber(v) {
  if (v === 0) return '0';
  const a = Math.abs(v);
  return a >= 1e6 || a < 1e-3 ? v.toExponential(2) : String(Number(v.toPrecision(4)));
}

export function drawChart(canvas, series, now, colors) {
  const ratio = window.devicePixelRatio || 1;
  const w = canvas.clientWidth;
  const h = canvas.clientHeight;
  if (w === 0 || h === 0) return;
  if (canvas.width !== Math.round(w * ratio) || canvas.height !== Math.round(h * ratio)) {
    canvas.width = Math.round(w * ratio);
    canvas.height = Math.round(h * ratio);
  }
  const g = canvas.getContext('2d');
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, w, h);

  let lo = Infinity;
  let hi = -Infinity;
  let first = BUCKETS;
  series.forEach(now, (i, min, max) => {
    if (min < lo) lo = min;
    if (max > hi) hi = max;
    if (i < first) first = i;
  });
  g.font = '11px system-ui, sans-serif';
  g.fillStyle = colors.muted;
  if (lo === Infinity) {
    g.fillText('no data in the window', 6, h / 2);
    return;
  }
  const labels = [`max ${niceNumber(hi)}`, `min ${niceNumber(lo)}`];
  if (lo === hi) {
    lo -= Math.abs(lo) * 0.05 || 1;
    hi += Math.abs(hi) * 0.05 || 1;
  }
  const top = 14;
  const bottom = h - 14;
  const y = (v) => bottom - ((v - lo) / (hi - lo)) * (bottom - top);
  // Until the series fills the window, the chart spans the data it has (at least MIN_SPAN
  // buckets), so a fresh chart shows a readable line instead of a sliver at the right edge.
  const start = Math.min(first, BUCKETS - MIN_SPAN);
  const span = BUCKETS - 1 - start;
  const x = (i) => ((i - start) / span) * (w - 1);

  const step = Math.max(1, (w - 1) / span); // one bucket's width, centred on its point
  g.fillStyle = colors.band;
  series.forEach(now, (i, min, max) => {
    const y0 = y(max);
    g.fillRect(x(i) - step / 2, y0, step, Math.max(1, y(min) - y0));
  });

  g.strokeStyle = colors.line;
  g.lineWidth = 1.5;
  g.beginPath();
  let prev = -2;
  series.forEach(now, (i, _min, _max, last) => {
    if (i === prev + 1) g.lineTo(x(i), y(last));
    else g.moveTo(x(i), y(last));
    prev = i;
  });
  g.stroke();

  g.fillStyle = colors.muted;
  g.textBaseline = 'top';
  g.fillText(labels[0], 4, 1);
  g.textBaseline = 'bottom';
  g.fillText(labels[1], 4, h - 1);
  g.textBaseline = 'alphabetic';
}
