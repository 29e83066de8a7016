// Wires the page together: the connection feeds the model as messages arrive, and the DOM and
// canvases are brought up to date in animation frames, each part at its own pace (text 10 times
// a second, plots and log 4 times), whatever the message rate. At 1,000 messages a second,
// redrawing the table every frame cost half the main thread for changes no eye can follow.
// Owns every element of index.html; reads the model, never changes its data.

import { Model, clock, MAX_KEYS, LOG_LINES, WINDOW_MS } from './model.js';
import { Connection, socketUrl } from './connection.js';
import { drawChart } from './chart.js';

const TEXT_REDRAW_MS = 100;
const CHART_REDRAW_MS = 250; // charts move by 0.5 s buckets, so faster redraws show nothing new
const CHART_SLIDE_MS = 1000; // a chart without new data still slides left, to show the gap
const LOG_REDRAW_MS = 250;
const IDLE_NOTICE_MS = 5000;

const $ = (id) => document.getElementById(id);
const model = new Model();
const keyOrder = new Intl.Collator(undefined, { numeric: true });

let link = { state: 'connecting', retryAt: 0, closeCode: 0 };
let liveSince = 0;
let paused = false;
let frameRequested = false;
let textDrawnAt = 0;
let chartsDrawnAt = 0;
let chartsDirty = false;
let logDrawnAt = 0;
const rows = new Map(); // key -> {tr, value, changed, shownText, shownAt}
const charts = new Map(); // key -> {card, canvas, value, visible, dirty, drawnAt}
const logLines = [];
let colors = readColors();

function readColors() {
  const css = getComputedStyle(document.documentElement);
  const get = (name) => css.getPropertyValue(name).trim();
  return { line: get('--accent'), band: get('--band'), muted: get('--muted') };
}

function schedule() {
  if (!frameRequested) {
    frameRequested = true;
    requestAnimationFrame(render);
  }
}

const visibility = new IntersectionObserver((entries) => {
  for (const e of entries) {
    const chart = charts.get(e.target.dataset.key);
    if (chart) chart.visible = e.isIntersecting;
  }
  schedule();
});

function addRow(key) {
  const tr = document.createElement('tr');
  tr.dataset.key = key;
  const name = tr.insertCell();
  name.textContent = key;
  name.className = 'key';
  const value = tr.insertCell();
  value.className = 'value';
  const changed = tr.insertCell();
  changed.className = 'changed';
  rows.set(key, { tr, value, changed, shownText: null, shownAt: 0 });
}

function addChart(key) {
  const card = document.createElement('figure');
  card.className = 'chart';
  card.dataset.key = key;
  const caption = document.createElement('figcaption');
  const name = document.createElement('span');
  name.className = 'key';
  name.textContent = key;
  const value = document.createElement('span');
  value.className = 'value';
  caption.append(name, value);
  const canvas = document.createElement('canvas');
  canvas.setAttribute('role', 'img');
  canvas.setAttribute('aria-label', `${key} over the last ${WINDOW_MS / 60000} minutes`);
  card.append(caption, canvas);
  charts.set(key, { card, canvas, value, visible: true, dirty: true, drawnAt: 0 });
  visibility.observe(card);
}

// New keys are rare (the first messages, a schema change), so the whole order is rebuilt then.
function placeNewKeys() {
  const keys = [...model.rows.keys()].sort(keyOrder.compare);
  let newCharts = false;
  for (const key of keys) {
    if (!rows.has(key)) addRow(key);
    if (!charts.has(key) && model.rows.get(key).series) {
      addChart(key);
      newCharts = true;
    }
  }
  $('values').tBodies[0].append(...keys.map((k) => rows.get(k).tr));
  if (newCharts) {
    $('charts').append(...keys.filter((k) => charts.has(k)).map((k) => charts.get(k).card));
  }
  $('values-empty').hidden = keys.length > 0;
  $('charts-empty').hidden = charts.size > 0;
  $('keys-note').textContent = model.droppedKeys > 0
      ? `showing the first ${MAX_KEYS} keys; ${model.droppedKeys} values of further keys ignored`
      : `${keys.length} keys`;
  model.newKeys = false;
}

function renderStatus(now) {
  const el = $('status');
  el.dataset.state = link.state;
  let text;
  if (link.state === 'connecting') text = 'Connecting…';
  else if (link.state === 'live') {
    const idle = now - Math.max(model.lastAt, liveSince);
    text = idle > IDLE_NOTICE_MS ? `Live · no data for ${Math.floor(idle / 1000)} s` : 'Live';
  } else {
    // The gateway sends a close frame only when it drops a page that fell behind.
    const why = link.closeCode === 1005 ? 'dropped by the gateway' : 'connection lost';
    const wait = Math.max(0, Math.ceil((link.retryAt - now) / 1000));
    text = `Disconnected (${why}) · retry in ${wait} s`;
  }
  if ($('status-text').textContent !== text) $('status-text').textContent = text;
  $('retry').hidden = link.state !== 'disconnected';
  const rate = model.rate(now);
  $('rate').textContent = rate.toFixed(rate < 10 ? 1 : 0);
  $('count').textContent = model.count.toLocaleString();
  $('last').textContent = model.lastAt ? clock(model.lastAt) : '—';
  $('errors-box').hidden = model.errors === 0;
  $('errors').textContent = model.errors.toLocaleString();
}

function renderRows() {
  for (const key of model.dirty) {
    const row = model.rows.get(key);
    const dom = rows.get(key);
    if (!dom) continue;
    if (dom.shownText !== row.text) {
      dom.value.textContent = dom.shownText = row.text;
    }
    if (dom.shownAt !== row.changedAt) {
      dom.changed.textContent = clock((dom.shownAt = row.changedAt));
    }
    const chart = charts.get(key);
    if (chart) chart.dirty = chartsDirty = true;
  }
  model.dirty.clear();
}

// Returns whether changes wait for a later frame.
function renderCharts(now) {
  if (now - chartsDrawnAt < CHART_REDRAW_MS) return chartsDirty;
  chartsDrawnAt = now;
  chartsDirty = false;
  for (const [key, chart] of charts) {
    const fresh = chart.drawnAt === 0;
    if (!chart.visible || (paused && !fresh)) continue;
    if (!chart.dirty && !fresh && now - chart.drawnAt < CHART_SLIDE_MS) continue;
    const row = model.rows.get(key);
    chart.value.textContent = row.text;
    drawChart(chart.canvas, row.series, now, colors);
    chart.dirty = false;
    chart.drawnAt = now;
  }
  return false;
}

// Returns whether changes wait for a later frame.
function renderLog(now) {
  if (paused || !model.logChanged) return false;
  if (now - logDrawnAt < LOG_REDRAW_MS) return true;
  model.logChanged = false;
  logDrawnAt = now;
  const box = $('log');
  model.logEntries().forEach((entry, i) => {
    let line = logLines[i];
    if (!line) {
      line = logLines[i] = document.createElement('div');
      box.append(line);
    }
    line.textContent = `${clock(entry.at)}  ${entry.text}`;
    line.className = entry.bad ? 'bad' : '';
  });
  return false;
}

function render() {
  frameRequested = false;
  const now = Date.now();
  let waiting = false;
  if (now - textDrawnAt >= TEXT_REDRAW_MS) {
    textDrawnAt = now;
    if (model.newKeys) placeNewKeys();
    renderRows();
    renderStatus(now);
  } else {
    waiting = model.dirty.size > 0 || model.newKeys;
  }
  waiting = renderCharts(now) || waiting;
  waiting = renderLog(now) || waiting;
  if (waiting) schedule();
}

const connection = new Connection(socketUrl(location), {
  onMessage(text, at) {
    model.receive(text, at);
    schedule();
  },
  onState(s) {
    link = s;
    if (s.state === 'live') liveSince = Date.now();
    document.title = `ionrelay · ${s.state}`;
    textDrawnAt = 0; // a change of connection state shows in the next frame
    schedule();
  },
});

const redrawCharts = () => {
  for (const chart of charts.values()) chart.dirty = chartsDirty = true;
  schedule();
};

$('host').textContent = location.host;
$('log-note').textContent = `last ${LOG_LINES}, newest first`;
$('retry').addEventListener('click', () => connection.retryNow());
$('pause').addEventListener('click', () => {
  paused = !paused;
  $('pause').textContent = paused ? 'Resume' : 'Pause';
  $('pause').setAttribute('aria-pressed', String(paused));
  document.body.classList.toggle('paused', paused);
  model.logChanged = true;
  redrawCharts();
});
// A canvas keeps its pixels when its box changes size, stretched, until it is drawn again.
addEventListener('resize', redrawCharts);
matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => {
  colors = readColors();
  redrawCharts();
});
// Keeps the rate, the retry countdown and sliding charts current when no message arrives.
setInterval(() => {
  textDrawnAt = 0;
  schedule();
}, CHART_REDRAW_MS);
connection.open();
