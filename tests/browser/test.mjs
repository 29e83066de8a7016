// Real-browser test of the front end against the real gateway and the simulated sensor: loads
// the page from the gateway in headless Chromium, checks that live values reach the table and
// the plots, that the page's rendering rules hold, and that the connection indicator follows
// the gateway going away and coming back on the same port. Started by run.sh, which owns the
// clean-up of everything this process group starts.
//
// Usage: node test.mjs  (settings come from run.sh through the environment:
//   IONRELAY_ROOT, IONRELAY_BIN, IONRELAY_WORK, IONRELAY_SCREENSHOT, IONRELAY_MEASURE)

import { spawn } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import { chromium } from 'playwright-core';

const root = process.env.IONRELAY_ROOT;
const bin = process.env.IONRELAY_BIN;
const work = process.env.IONRELAY_WORK;
const screenshot = process.env.IONRELAY_SCREENSHOT;
const measureSeconds = Number(process.env.IONRELAY_MEASURE || 0);
const WAIT_MS = 30000; // the longest any single condition may take

const started = Date.now();
const children = new Set();
const step = (text) => console.log(`[${((Date.now() - started) / 1000).toFixed(1)} s] ${text}`);

class Failure extends Error {}
const fail = (text) => {
  throw new Failure(text);
};

// Starts a program in this process group (so run.sh's trap reaches it) and collects its output
// lines; `lines` resolves waiters as lines arrive.
function start(name, file, args, options) {
  const child = spawn(file, args, { ...options, stdio: ['ignore', 'pipe', 'pipe'] });
  const proc = { name, child, lines: [], waiters: [], exited: null };
  children.add(child);
  const take = (stream) => {
    let rest = '';
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      const parts = (rest + chunk).split('\n');
      rest = parts.pop();
      for (const line of parts) {
        proc.lines.push(line);
        if (proc.lines.length > 200) proc.lines.shift();
        proc.waiters = proc.waiters.filter((w) => !w(line));
      }
    });
  };
  take(child.stdout);
  take(child.stderr);
  proc.exit = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      children.delete(child);
      proc.exited = { code, signal };
      resolve(proc.exited);
    });
    child.on('error', (e) => {
      children.delete(child);
      proc.exited = { code: null, signal: null, error: e.message };
      resolve(proc.exited);
    });
  });
  return proc;
}

function tail(proc) {
  return proc.lines.slice(-10).map((l) => `    ${proc.name}: ${l}`).join('\n');
}

// Resolves with the first output line (already seen or still to come) matching `re`; fails when
// the program exits first or `ms` pass.
function waitForLine(proc, re, ms, what) {
  const seen = proc.lines.find((l) => re.test(l));
  if (seen !== undefined) return Promise.resolve(seen);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Failure(`${what}: no line matching ${re} within ${ms / 1000} s\n${tail(proc)}`)), ms);
    proc.waiters.push((line) => {
      if (!re.test(line)) return false;
      clearTimeout(timer);
      resolve(line);
      return true;
    });
    proc.exit.then((e) => {
      clearTimeout(timer);
      reject(new Failure(`${what}: ${proc.name} exited (${JSON.stringify(e)}) before printing ${re}\n${tail(proc)}`));
    });
  });
}

async function freePort() {
  const server = net.createServer();
  await new Promise((resolve, reject) => server.listen(0, '127.0.0.1', resolve).on('error', reject));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

async function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.on('connect', () => (socket.destroy(), resolve(true)));
    socket.on('error', () => resolve(false));
  });
}

// Polls `probe` (async, returns a truthy value when the condition holds) every 100 ms; a probe
// that itself hangs (a page stuck in a script) counts against the same deadline.
async function until(what, probe, ms = WAIT_MS) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    try {
      let timer;
      const stuck = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error('probe did not answer')), Math.max(0, deadline - Date.now()) + 100);
      });
      last = await Promise.race([probe(), stuck]).finally(() => clearTimeout(timer));
      if (last) return last;
    } catch (e) {
      if (e instanceof Failure) throw e;
      last = e.message;
    }
    if (Date.now() > deadline) fail(`${what}: not within ${ms / 1000} s (last seen: ${JSON.stringify(last)})`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function startGateway(port, device) {
  const gateway = start('ionrelay', path.join(bin, 'ionrelay'), [], {
    cwd: root,
    env: { ...process.env, PORT: String(port), SENSOR_DEVICE_FILE: device },
  });
  await waitForLine(gateway, /^Server starting on /, WAIT_MS, 'gateway start');
  await until(`gateway accepting on port ${port}`, async () => {
    if (gateway.exited) fail(`gateway exited: ${JSON.stringify(gateway.exited)}\n${tail(gateway)}`);
    return canConnect(port);
  });
  return gateway;
}

async function stopGateway(gateway) {
  gateway.child.kill('SIGTERM');
  const done = await Promise.race([gateway.exit, new Promise((r) => setTimeout(r, 10000))]);
  if (!done) {
    gateway.child.kill('SIGKILL');
    await gateway.exit;
  }
}

// What the page shows, read in one go.
const readPage = (page) => page.evaluate(() => {
  const row = (key) => document.querySelector(`tr[data-key="${CSS.escape(key)}"] td.value`)?.textContent;
  return {
    state: document.getElementById('status').dataset.state,
    status: document.getElementById('status-text').textContent,
    count: Number(document.getElementById('count').textContent.replace(/\D/g, '')),
    keys: [...document.querySelectorAll('#values tbody tr')].map((tr) => tr.dataset.key),
    seq: row('seq'),
    temperature: row('temperature'),
    status_: row('status'),
    time: row('time'),
    device: row('device'),
    charts: [...document.querySelectorAll('.chart')].map((c) => c.dataset.key),
    logLines: document.querySelectorAll('#log div').length,
  };
});

// Counts the canvas pixels that are drawn on (not transparent) in one chart.
const inkedPixels = (page, key) => page.evaluate((k) => {
  const canvas = document.querySelector(`.chart[data-key="${CSS.escape(k)}"] canvas`);
  if (!canvas || canvas.width === 0) return 0;
  const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
  let n = 0;
  for (let i = 3; i < data.length; i += 4) if (data[i] !== 0) n++;
  return n;
}, key);

// The page's rendering rules, run in the browser on the page's own model module: each case is
// one message text and the rows it must give (key -> shown text; "*" accepts any text).
async function checkRenderingRules(page) {
  const problems = await page.evaluate(async () => {
    const { Model, MAX_KEYS, LOG_LINES } = await import('./model.js');
    const at = new Date(2024, 4, 1, 12, 30, 5, 7).getTime();
    const cases = [
      ['symbol with text', '{"s":{"Text":"ok","LocalSID":-1,"Source":null}}\n', { s: 'ok' }],
      ['symbol without text', '{"s":{"Text":null,"LocalSID":10,"Source":null}}', { s: '$10' }],
      ['timestamp as receipt time', '{"t":{}}', { t: 'received 12:30:05.007' }],
      ['nested objects flatten', '{"a":{"b":{"c":1}},"d":true}', { 'a.b.c': '1', d: 'true' }],
      ['short arrays index', '{"v":[1.5,null,"x"]}', { 'v[0]': '1.5', 'v[1]': 'null', 'v[2]': '"x"' }],
      ['empty list arrives as null', '{"l":null}', { l: 'null' }],
      ['top-level number', '42\n', { value: '42' }],
      ['top-level array', '[1,2]', { 'value[0]': '1', 'value[1]': '2' }],
      ['top-level symbol', '{"Text":"hi","LocalSID":-1,"Source":null}', { value: 'hi' }],
      ['top-level timestamp', '{}', { value: 'received 12:30:05.007' }],
      ['integer beyond a double keeps its digits', '{"n":18446744073709551616}', { n: '18446744073709551616' }],
      ['decimal keeps its digits', '{"d":0.10000000000000000000001}', { d: '0.10000000000000000000001' }],
      ['float in exponent form', '{"f":1e+21}', { f: '1e+21' }],
      ['long Base64 bytes shortened', `{"b":"${btoa('x'.repeat(300))}"}`, { b: '300 bytes: eHh4eHh4eHh4eHh4…' }],
      ['long letters are text, not bytes', `{"p":"${'x'.repeat(200)}"}`, { p: `"${'x'.repeat(158)}…` }],
      ['short string quoted', '{"s":"a\\"b"}', { s: '"a\\"b"' }],
      ['long array compact', `{"a":[${Array.from({ length: 20 }, (_, i) => i)}]}`, { a: '*' }],
      ['object that only looks like a symbol', '{"o":{"Text":"x","LocalSID":1}}', { 'o.Text': '"x"', 'o.LocalSID': '1' }],
    ];
    const problems = [];
    for (const [name, text, want] of cases) {
      const m = new Model();
      m.receive(text, at);
      const got = Object.fromEntries([...m.rows].map(([k, r]) => [k, r.text]));
      const ok = Object.keys(got).length === Object.keys(want).length &&
          Object.entries(want).every(([k, v]) => k in got && (v === '*' || got[k] === v));
      if (!ok) problems.push(`${name}: want ${JSON.stringify(want)}, got ${JSON.stringify(got)}`);
    }
    // Only numbers are plotted; big integers still plot by their nearest double.
    const m = new Model();
    m.receive('{"n":18446744073709551616,"s":"7","b":true}', at);
    if (!m.rows.get('n').series || m.rows.get('s').series || m.rows.get('b').series) {
      problems.push('series: only numeric keys may get a series');
    }
    // Deep nesting ends in one compact, bounded row instead of thousands of keys or a crash.
    const deep = new Model();
    deep.receive(`{"d":${'['.repeat(3000)}1${']'.repeat(3000)}}`, at);
    const deepRows = [...deep.rows.values()];
    if (deepRows.length !== 1 || deepRows[0].text.length > 200 || deep.errors !== 0) {
      problems.push(`deep nesting: ${deepRows.length} rows, errors ${deep.errors}`);
    }
    // Bounds: keys, log lines; text that is not JSON is counted and logged, not thrown.
    const big = new Model();
    big.receive(JSON.stringify(Object.fromEntries(Array.from({ length: MAX_KEYS + 50 }, (_, i) => [`k${i}`, i]))), at);
    if (big.rows.size !== MAX_KEYS || big.droppedKeys !== 50) {
      problems.push(`key bound: ${big.rows.size} rows, ${big.droppedKeys} dropped`);
    }
    for (let i = 0; i < LOG_LINES + 5; i++) big.receive(`{"i":${i}}`, at);
    big.receive('{"broken', at);
    const log = big.logEntries();
    if (log.length !== LOG_LINES || !log[0].bad || log[1].text !== `{"i":${LOG_LINES + 4}}` || big.errors !== 1) {
      problems.push(`log: ${log.length} lines, newest ${JSON.stringify(log.slice(0, 2))}, errors ${big.errors}`);
    }
    return problems;
  });
  if (problems.length) fail(`rendering rules:\n  ${problems.join('\n  ')}`);
}

// Frame pacing and main-thread load while the sensor streams fast; prints figures, asserts nothing.
async function measure(page, context, seconds) {
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const before = await metrics();
  const countBefore = (await readPage(page)).count;
  const frames = await page.evaluate((ms) => new Promise((done) => {
    const gaps = [];
    let last = performance.now();
    const end = last + ms;
    const frame = (t) => {
      gaps.push(t - last);
      last = t;
      if (t < end) requestAnimationFrame(frame);
      else done(gaps.sort((a, b) => a - b));
    };
    requestAnimationFrame(frame);
  }), seconds * 1000);
  const after = await metrics();
  const countAfter = (await readPage(page)).count;
  const wall = after.Timestamp - before.Timestamp;
  const pct = (q) => frames[Math.min(frames.length - 1, Math.floor(frames.length * q))].toFixed(1);
  step(`measured ${seconds} s: ${((countAfter - countBefore) / wall).toFixed(0)} msgs/s received, ` +
      `${(frames.length / wall).toFixed(1)} frames/s, frame interval median ${pct(0.5)} ms, p95 ${pct(0.95)} ms, ` +
      `max ${frames[frames.length - 1].toFixed(1)} ms, main thread busy ${(((after.TaskDuration - before.TaskDuration) / wall) * 100).toFixed(1)} %, ` +
      `script ${(((after.ScriptDuration - before.ScriptDuration) / wall) * 100).toFixed(1)} %, JS heap ${(after.JSHeapUsedSize / 1e6).toFixed(1)} MB`);
}

async function main() {
  const rate = measureSeconds ? 1000 : 20;
  const sim = start('sensor-sim', path.join(bin, 'sensor-sim'), ['--rate', String(rate)], { cwd: root });
  const device = (await waitForLine(sim, /^\/dev\//, WAIT_MS, 'sensor-sim pty path')).trim();
  step(`sensor-sim writes to ${device} at ${rate} values/s`);

  const port = await freePort();
  let gateway = await startGateway(port, device);
  step(`gateway serving on port ${port}`);

  const context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--no-first-run', '--disable-quic', '--disable-sync'],
    viewport: { width: 1280, height: 1300 }, // tall enough for the whole page in the screenshot
    timeout: WAIT_MS,
  });
  const page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(WAIT_MS);
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(`page error: ${e.message}`));
  // Failed reconnection attempts while the gateway is down are expected; anything else is not.
  page.on('console', (m) => m.type() === 'error' && !/^WebSocket connection to .* failed/.test(m.text()) &&
      pageErrors.push(`console error: ${m.text()}`));
  page.on('response', (r) => r.status() >= 400 && pageErrors.push(`HTTP ${r.status()} for ${r.url()}`));

  const response = await page.goto(`http://127.0.0.1:${port}/`, { timeout: WAIT_MS });
  if (response.status() !== 200 || !/^text\/html/.test(response.headers()['content-type'] ?? '')) {
    fail(`GET / answered ${response.status()} ${response.headers()['content-type']}`);
  }
  step('page loaded from the gateway');

  await until('indicator shows live', async () => (await readPage(page)).state === 'live');
  const first = await until('table shows seq and temperature', async () => {
    const s = await readPage(page);
    return /^\d+$/.test(s.seq ?? '') && /^-?\d/.test(s.temperature ?? '') && s;
  });
  await until('seq advances (live values)', async () => {
    const s = await readPage(page);
    return Number(s.seq) > Number(first.seq) && s;
  });
  const shown = await readPage(page);
  if (shown.status_ !== undefined && !/^[A-Za-z_$][\w$]*$/.test(shown.status_)) {
    fail(`status symbol shown as ${JSON.stringify(shown.status_)}, want its text`);
  }
  if (shown.time !== undefined && !/^received \d\d:\d\d:\d\d\.\d{3}$/.test(shown.time)) {
    fail(`timestamp shown as ${JSON.stringify(shown.time)}, want the receipt time`);
  }
  step(`table live: ${shown.keys.length} keys, seq ${first.seq} -> ${shown.seq}`);

  for (const key of ['seq', 'temperature']) {
    await until(`plot of ${key} drawn`, async () => (await inkedPixels(page, key)) > 50);
  }
  step(`plots drawn for ${(await readPage(page)).charts.length} numeric keys`);
  await until('raw log filled', async () => (await readPage(page)).logLines > 0);

  await checkRenderingRules(page);
  step('rendering rules hold in the browser');

  if (measureSeconds) await measure(page, context, measureSeconds);

  await stopGateway(gateway);
  step('gateway stopped');
  const down = await until('indicator shows disconnected', async () => {
    const s = await readPage(page);
    return s.state === 'disconnected' && /retry in \d+ s/.test(s.status) && s;
  });
  step(`indicator: "${down.status}"`);

  gateway = await startGateway(port, device);
  step('gateway restarted on the same port');
  await until('indicator shows live again', async () => (await readPage(page)).state === 'live');
  const again = (await readPage(page)).count;
  await until('messages flow after reconnecting', async () => (await readPage(page)).count > again);
  step('reconnected; messages flowing again');
  await page.screenshot({ path: screenshot });
  step(`screenshot written to ${screenshot}`);

  if (pageErrors.length) fail(`the page reported problems:\n  ${pageErrors.join('\n  ')}`);
  await context.close();
  await stopGateway(gateway);
}

// Each wait is bounded on its own; this bounds their sum, whatever goes wrong in between.
setTimeout(() => {
  console.error('browser test FAILED: still running after 240 s');
  for (const child of children) child.kill('SIGKILL');
  process.exit(1);
}, 240000).unref();

let status = 0;
try {
  await main();
  step('browser test passed');
} catch (e) {
  console.error(`browser test FAILED: ${e instanceof Failure ? e.message : e.stack}`);
  status = 1;
} finally {
  for (const child of children) child.kill('SIGKILL');
}
process.exit(status);
