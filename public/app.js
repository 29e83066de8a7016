// Wires the page together: the connection feeds the model as messages arrive, and the DOM and
// canvases are brought up to date in animation frames, each part at its own pace (text 10 times
// a second, plots and log 4 times), whatever the message rate. At 1,000 messages a second,
// redrawing the table every frame cost half the main thread for changes no eye can follow.
// Owns every element of index.html; reads the model, never changes its data.

import { Model, clock, plotCsv, MAX_KEYS, LOG_LINES, WINDOW_MS } from './model.js';
import { Connection, socketUrl } from './connection.js';
import { drawChart } from './chart.js';

const TEXT_REDRAW_MS = 100;
const CHART_REDRAW_MS = 250; // charts move by 0.5 s buckets, so faster redraws show nothing new
const CHART_SLIDE_MS = 1000; // a chart without new data still slides left, to show the gap
const LOG_REDRAW_MS = 250;
const IDLE_NOTICE_MS = 5000;
const DROP_NOTICE_MS = 8000; // how long the page says it was dropped, once it can be seen
const CSV_URL_LIFE_MS = 60000; // a download's blob URL is freed after this

const $ = (id) => document.getElementById(id);
const model = new Model();
const keyOrder = new Intl.Collator(undefined, { numeric: true });

let link = { state: 'connecting', retryAt: 0, closeCode: 0, dropped: false };
let liveSince = 0;
// Set when the gateway drops the page for falling behind: {at, until}, where `until` (when the
// notice goes) is Infinity until the page is live again and visible.
let drop = null;
let announced = '';
let paused = false;
let pausedAt = 0;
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
  $('csv').disabled = charts.size === 0;
  $('keys-note').textContent = model.droppedKeys > 0
      ? `showing the first ${MAX_KEYS} keys; ${model.droppedKeys} values of further keys ignored`
      : `${keys.length} keys`;
  model.newKeys = false;
}

// A hidden tab is where a page most often falls behind, and nobody sees it there, so the notice's
// few seconds start when the page is live again and visible.
function startDropNotice() {
  if (drop && drop.until === Infinity && link.state === 'live' && !document.hidden) {
    drop.until = Date.now() + DROP_NOTICE_MS;
  }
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
    const why = link.dropped ? 'dropped by the gateway' : 'connection lost';
    const wait = Math.max(0, Math.ceil((link.retryAt - now) / 1000));
    text = `Disconnected (${why}) · retry in ${wait} s`;
  }
  if ($('status-text').textContent !== text) $('status-text').textContent = text;
  $('retry').hidden = link.state !== 'disconnected';

  if (drop && now >= drop.until) drop = null;
  const notice = drop
      ? `This page fell behind and the gateway dropped it at ${clock(drop.at).slice(0, 8)}; ` +
        (link.state === 'live' ? 'reconnected, values sent meanwhile are missing.' : 'reconnecting.')
      : '';
  if ($('notice').textContent !== notice) $('notice').textContent = notice;
  $('notice').hidden = notice === '';

  // Screen readers hear each change of state once; attempts that fail the same way again and
  // the countdown are not news. "connecting" keeps what was said last.
  let say = announced;
  if (link.state === 'live') say = 'Connected to the gateway.';
  else if (link.state === 'disconnected') {
    say = link.dropped
        ? 'This page fell behind and the gateway dropped it. Reconnecting.'
        : 'Connection to the gateway lost. Reconnecting.';
  }
  if (say !== announced) $('announce').textContent = announced = say;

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
    // A later loss of a different kind is the news now; the older drop is no longer the reason.
    if (s.state === 'disconnected') drop = s.dropped ? { at: Date.now(), until: Infinity } : null;
    startDropNotice();
    document.title = `ionrelay · ${s.state}`;
    textDrawnAt = 0; // a change of connection state shows in the next frame
    schedule();
  },
});

// Saves what the plots show: the window ending now, or at the moment of Pause while paused, with
// one column per plotted field in the plots' order.
function downloadCsv() {
  const end = paused ? pausedAt : Date.now();
  const keys = [...charts.keys()].sort(keyOrder.compare);
  const text = plotCsv(keys.map((k) => [k, model.rows.get(k).series]), end);
  const url = URL.createObjectURL(new Blob([text], { type: 'text/csv;charset=utf-8' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = `ionrelay-${new Date(end).toISOString().replace(/[-:]|\.\d+/g, '')}.csv`;
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), CSV_URL_LIFE_MS);
}

const redrawCharts = () => {
  for (const chart of charts.values()) chart.dirty = chartsDirty = true;
  schedule();
};

$('host').textContent = location.host;
$('log-note').textContent = `last ${LOG_LINES}, newest first`;
$('retry').addEventListener('click', () => connection.retryNow());
$('csv').addEventListener('click', downloadCsv);
document.addEventListener('visibilitychange', () => {
  startDropNotice();
  textDrawnAt = 0;
  schedule();
});
$('pause').addEventListener('click', () => {
  paused = !paused;
  pausedAt = Date.now();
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
