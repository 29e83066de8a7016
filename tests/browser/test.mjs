// Real-browser test of the front end against the real gateway and the simulated sensor: loads
// the page from the gateway in headless Chromium, checks that live values reach the table and
// the plots, that the page's rendering rules, CSV download and dark scheme hold, that the
// connection indicator follows the gateway going away and coming back on the same port (with
// jittered reconnect pauses and one screen-reader announcement per change of state), and that a
// page the gateway drops for falling behind says so. Started by run.sh, which owns the clean-up
// of everything this process group starts.
//
// Usage: node test.mjs  (settings come from run.sh through the environment:
//   IONRELAY_ROOT, IONRELAY_BIN, IONRELAY_WORK, IONRELAY_SCREENSHOT, IONRELAY_MEASURE)

import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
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

// Polls `probe` inside the page until it returns a truthy value or `ms` pass (then throws).
// Handed to page.evaluate as text, so checks that run in the page wait on conditions too.
const PAGE_UNTIL = `async (what, probe, ms) => {
  const deadline = Date.now() + ms;
  for (;;) {
    const got = probe();
    if (got) return got;
    if (Date.now() > deadline) throw new Error(what + ': not within ' + ms / 1000 + ' s');
    await new Promise((r) => setTimeout(r, 20));
  }
}`;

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
    notice: document.getElementById('notice').hidden ? '' : document.getElementById('notice').textContent,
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

// CSV of the plotted window, on the page's own model module: quoting of awkward keys, ISO times
// of half-second buckets, the last value of a bucket, empty cells, nothing outside the window.
async function checkCsvRules(page) {
  const problems = await page.evaluate(async () => {
    const { Model, plotCsv, csvField, WINDOW_MS } = await import('./model.js');
    const problems = [];
    const fields = [['plain', 'plain'], ['a,b', '"a,b"'], ['say "hi"', '"say ""hi"""'],
      ['two\nlines', '"two\nlines"'], ['cr\r', '"cr\r"'], ['', ''], ['-1.5', '-1.5']];
    for (const [text, want] of fields) {
      if (csvField(text) !== want) problems.push(`csvField(${JSON.stringify(text)}) gave ${JSON.stringify(csvField(text))}`);
    }
    const t = Date.UTC(2024, 4, 1, 12, 30, 5); // the start of a bucket
    const m = new Model();
    m.receive('{"a":7,"q\\"k,1":0}', t - WINDOW_MS); // one bucket too old for the window
    m.receive('{"a":1,"q\\"k,1":2,"s":"text"}', t);
    m.receive('{"a":1.5}', t + 100); // same bucket: its last value counts
    m.receive('{"a":-3,"b":1e+21}', t + 1000);
    const keys = ['a', 'b', 'q"k,1'];
    const got = plotCsv(keys.map((k) => [k, m.rows.get(k).series]), t + 1200);
    const want = 'time,a,b,"q""k,1"\r\n' +
        '2024-05-01T12:30:05.000Z,1.5,,2\r\n' +
        '2024-05-01T12:30:06.000Z,-3,1e+21,\r\n';
    if (got !== want) problems.push(`plotCsv: want ${JSON.stringify(want)}, got ${JSON.stringify(got)}`);
    if (plotCsv([], t) !== 'time\r\n') problems.push(`plotCsv without fields: ${JSON.stringify(plotCsv([], t))}`);
    return problems;
  });
  if (problems.length) fail(`CSV rules:\n  ${problems.join('\n  ')}`);
}

// The page's Connection on its own: links to a port where nothing listens, as screens that lost
// the gateway together, must not retry in step (each wait a random point in the second half of
// a pause that doubles), and a link the page closes itself reports nothing more, whatever its
// socket then says. Eight links: Chromium delays a page's connections steeply with the number
// of them still pending, so many more would only measure that delay.
const LINKS = 8;
async function checkReconnectPauses(page, deadPort) {
  const result = await page.evaluate(async ([url, untilText, LINKS]) => {
    const until = (0, eval)(`(${untilText})`);
    const { Connection, FIRST_RETRY_MS } = await import('./connection.js');
    const Real = window.WebSocket;
    const sockets = [];
    let closed = 0;
    window.WebSocket = class extends Real {
      constructor(...args) {
        super(...args);
        sockets.push(this);
        this.addEventListener('close', () => closed++);
      }
    };
    const links = [];
    try {
      for (let i = 0; i < LINKS; i++) {
        const link = { states: [], waits: [] };
        link.connection = new Connection(url, {
          onMessage() {},
          onState(s) {
            link.states.push(s.state);
            if (s.state === 'disconnected') link.waits.push(s.retryAt - Date.now());
          },
        });
        link.connection.open();
        links.push(link);
      }
      await until('every link failed twice', () => links.every((l) => l.waits.length >= 2), 20000);
      for (const l of links) {
        l.connection.close();
        l.reported = l.states.length;
      }
      await until('every socket closed', () => closed === sockets.length, 20000);
    } finally {
      window.WebSocket = Real;
      for (const l of links) l.connection.close();
    }
    const problems = [];
    const first = links.map((l) => l.waits[0]);
    const second = links.map((l) => l.waits[1]);
    const outside = (waits, lo, hi) => waits.filter((w) => w < lo - 2 || w > hi);
    if (outside(first, FIRST_RETRY_MS / 2, FIRST_RETRY_MS).length) {
      problems.push(`first waits outside [${FIRST_RETRY_MS / 2}, ${FIRST_RETRY_MS}] ms: ${first}`);
    }
    if (outside(second, FIRST_RETRY_MS, 2 * FIRST_RETRY_MS).length) {
      problems.push(`second waits outside [${FIRST_RETRY_MS}, ${2 * FIRST_RETRY_MS}] ms: ${second}`);
    }
    const distinct = new Set(first.map(Math.round)).size;
    if (distinct < LINKS / 2) problems.push(`${LINKS} links retried in step: only ${distinct} distinct first waits`);
    const late = links.filter((l) => l.states.length !== l.reported);
    if (late.length) problems.push(`${late.length} links reported states after the page closed them: ${late[0].states}`);
    return { problems, distinct, sockets: sockets.length };
  }, [`ws://127.0.0.1:${deadPort}/file`, PAGE_UNTIL, LINKS]);
  if (result.problems.length) fail(`reconnect pauses:\n  ${result.problems.join('\n  ')}`);
  return result;
}

// Counts the pixels of one chart's canvas drawn nearly opaque in about the colour [r, g, b].
const pixelsNear = (page, key, rgb) => page.evaluate(([k, [r, g, b]]) => {
  const canvas = document.querySelector(`.chart[data-key="${CSS.escape(k)}"] canvas`);
  if (!canvas || canvas.width === 0) return 0;
  const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
  let n = 0;
  for (let i = 0; i < data.length; i += 4) {
    if (data[i + 3] >= 200 && Math.abs(data[i] - r) + Math.abs(data[i + 1] - g) + Math.abs(data[i + 2] - b) < 60) n++;
  }
  return n;
}, [key, rgb]);

const bodyBackground = (page) => page.evaluate(() => getComputedStyle(document.body).backgroundColor);

// The page follows the system's colour scheme: page and plots switch to the dark colours and
// back without a reload.
async function checkColorSchemes(page, darkScreenshot) {
  const schemes = [
    { scheme: 'dark', background: 'rgb(15, 20, 25)', line: [45, 212, 191], other: [15, 118, 110] },
    { scheme: 'light', background: 'rgb(246, 247, 249)', line: [15, 118, 110], other: [45, 212, 191] },
  ];
  for (const { scheme, background, line, other } of schemes) {
    await page.emulateMedia({ colorScheme: scheme });
    await until(`${scheme} page background`, async () => (await bodyBackground(page)) === background);
    await until(`temperature plot drawn in the ${scheme} line colour only`, async () =>
      (await pixelsNear(page, 'temperature', line)) > 50 && (await pixelsNear(page, 'temperature', other)) === 0);
    if (scheme === 'dark') {
      await page.screenshot({ path: darkScreenshot });
      step(`dark scheme followed by page and plots; screenshot written to ${darkScreenshot}`);
    }
  }
  step('light scheme again after the system setting changed back');
}

// Downloads the plotted window as CSV and checks it against what the page plots.
async function checkCsvDownload(page) {
  const [download] = await Promise.all([page.waitForEvent('download', { timeout: WAIT_MS }), page.click('#csv')]);
  const name = download.suggestedFilename();
  const stamp = /^ionrelay-(\d{4})(\d\d)(\d\d)T(\d\d)(\d\d)(\d\d)Z\.csv$/.exec(name);
  if (!stamp) fail(`CSV file name ${JSON.stringify(name)}`);
  const end = Date.UTC(stamp[1], stamp[2] - 1, stamp[3], stamp[4], stamp[5], stamp[6]); // the window's end, to the second
  const text = fs.readFileSync(await download.path(), 'utf8');
  const lines = text.split('\r\n');
  if (lines.pop() !== '') fail('CSV does not end with CRLF');
  const header = lines.shift().split(',');
  const plotted = (await readPage(page)).charts;
  if (JSON.stringify(header) !== JSON.stringify(['time', ...plotted])) {
    fail(`CSV header ${JSON.stringify(header)}, want time and the plotted fields ${JSON.stringify(plotted)}`);
  }
  if (lines.length < 2) fail(`CSV has ${lines.length} rows`);
  const seqColumn = header.indexOf('seq');
  let previous = 0;
  let previousSeq = 0;
  for (const line of lines) {
    const cells = line.split(',');
    const at = Date.parse(cells[0]);
    if (cells.length !== header.length || !/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/.test(cells[0]) ||
        at <= previous || at % 500 !== 0 || at > end + 1000 || end - at > 5 * 60 * 1000) {
      fail(`CSV row ${JSON.stringify(line)} after ${new Date(previous).toISOString()}`);
    }
    const seq = cells[seqColumn];
    if (seq !== '' && !(Number.isInteger(Number(seq)) && Number(seq) >= previousSeq)) fail(`CSV seq ${seq} after ${previousSeq}`);
    if (seq !== '') previousSeq = Number(seq);
    previous = at;
  }
  if (end - previous > 10000) fail(`CSV's newest row is from ${new Date(previous).toISOString()}, the window ends at ${name}`);
  step(`CSV download: ${name}, ${lines.length} rows × ${header.length} columns`);
}

// Values of this size fill the sockets with few messages, which a page catches up on quickly.
const FLOOD_VALUE_BYTES = 16000;

// A FIFO that the test itself writes Ion text into, so that it decides when values arrive and
// how many: steady small values, or a flood. Writes never interleave.
function fifoSensor(file) {
  execFileSync('mkfifo', [file]);
  const opened = fs.promises.open(file, 'w'); // completes once the gateway opens it to read
  opened.catch(() => {});
  let chain = Promise.resolve();
  let seq = 0;
  let steady = 0;
  const write = (text) => (chain = chain.then(async () => {
    const handle = await opened;
    const bytes = Buffer.from(text);
    for (let at = 0; at < bytes.length;) at += (await handle.write(bytes, at)).bytesWritten;
  }));
  return {
    steady(on) {
      clearInterval(steady);
      if (on) steady = setInterval(() => write(`{seq:${++seq},temperature:${(20 + Math.sin(seq / 10)).toFixed(2)}}\n`), 50);
    },
    // Writes `count` values of over FLOOD_VALUE_BYTES each (as Ion and as JSON); resolves once
    // the gateway has read all of them but the pipe's last 64 KiB.
    flood(count) {
      const pad = 'x'.repeat(FLOOD_VALUE_BYTES);
      let done;
      for (let left = count; left > 0; left -= 64) {
        done = write(Array.from({ length: Math.min(left, 64) }, () => `{seq:${++seq},payload:"${pad}"}\n`).join(''));
      }
      return done;
    },
  };
}

// The most bytes that can sit between the gateway's writer and a page that has stopped reading:
// the kernel's largest send and receive buffers, plus a generous 16 MiB for what the browser
// takes in before it stops reading the socket.
function bytesInFlightBound() {
  const last = (file) => Number(fs.readFileSync(file, 'utf8').trim().split(/\s+/).pop());
  const receive = Math.max(last('/proc/sys/net/ipv4/tcp_rmem'), 2 * last('/proc/sys/net/core/rmem_max'));
  const send = Math.max(last('/proc/sys/net/ipv4/tcp_wmem'), 2 * last('/proc/sys/net/core/wmem_max'));
  return receive + send + 16 * 1024 * 1024;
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

// Resolves as `promise` does, or fails after `ms`.
function within(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Failure(`${what}: not within ${ms / 1000} s`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// What the page has said to screen readers, in order: what its live region held when
// watchAnnouncements was called, then every change since.
const watchAnnouncements = (page) => page.evaluate(() => {
  const status = document.getElementById('status');
  const region = document.getElementById('announce');
  if (status.hasAttribute('aria-live') || status.getAttribute('role') === 'status' ||
      region.getAttribute('aria-live') !== 'polite' || region.getAttribute('role') !== 'status') {
    throw new Error('the counting badge must not be a live region; #announce must be one');
  }
  window.testHeard = [region.textContent];
  new MutationObserver(() => window.testHeard.push(region.textContent))
      .observe(region, { childList: true, characterData: true, subtree: true });
});
const heard = (page) => page.evaluate(() => window.testHeard);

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
    acceptDownloads: true,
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
  let sockets = 0;
  page.on('websocket', () => sockets++);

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
  await checkCsvRules(page);
  step('rendering and CSV rules hold in the browser');

  if (measureSeconds) await measure(page, context, measureSeconds);

  // A second of values spans at least two half-second buckets, so the CSV has rows to order.
  await until('a second of values plotted', async () => Number((await readPage(page)).seq) >= Number(first.seq) + 20);
  await checkCsvDownload(page);
  await checkColorSchemes(page, screenshot.replace(/\.png$/, '-dark.png'));

  // The gateway goes away: the page says so once, however many attempts fail. (With --measure
  // on a busy machine the page may have fallen behind and been dropped before this; what screen
  // readers heard is recorded from here.)
  const socketsBefore = sockets;
  await stopGateway(gateway);
  step('gateway stopped');
  const down = await until('indicator shows the connection lost', async () => {
    const s = await readPage(page);
    return s.state === 'disconnected' && /^Disconnected \(connection lost\) · retry in \d+ s$/.test(s.status) && s;
  });
  await watchAnnouncements(page);
  step(`indicator: "${down.status}"`);
  await until('three failed attempts to reconnect', async () => sockets >= socketsBefore + 3 && sockets);

  // It comes back on the same port, reading a FIFO that this test writes, so that the test can
  // flood it later.
  const sensor = fifoSensor(path.join(work, 'sensor.fifo'));
  gateway = await startGateway(port, path.join(work, 'sensor.fifo'));
  sensor.steady(true);
  step(`gateway restarted on the same port after ${sockets - socketsBefore} attempts`);
  await until('indicator shows live again', async () => (await readPage(page)).state === 'live');
  const again = (await readPage(page)).count;
  await until('messages flow after reconnecting', async () => (await readPage(page)).count > again);
  step('reconnected; messages flowing again');

  // The page stops reading (its script paused, as a throttled tab's would be) while the sensor
  // floods the gateway with more than the sockets can hold and then more than a client's queue:
  // the gateway drops the page, which says so once it runs again.
  const cdp = await context.newCDPSession(page);
  await cdp.send('Debugger.enable');
  const pausedEvent = new Promise((resolve) => cdp.once('Debugger.paused', resolve));
  await cdp.send('Debugger.pause');
  await within(pausedEvent, WAIT_MS, 'page script paused');
  // Enough values to fill everything between the gateway and the page, then the page's queue of
  // 256 in the gateway, then the pipe's 64 KiB that the gateway may not have read yet, and more.
  const floodCount = Math.ceil((bytesInFlightBound() + 65536) / FLOOD_VALUE_BYTES) + 256 + 100;
  await within(sensor.flood(floodCount), 60000, 'the gateway reading the flood');
  step(`page paused while the gateway read ${floodCount} values of ${FLOOD_VALUE_BYTES / 1000} kB`);
  await cdp.send('Debugger.resume');
  await cdp.send('Debugger.disable');
  const dropped = await until('page says it fell behind and was dropped', async () => {
    const s = await readPage(page);
    return s.state === 'live' && /^This page fell behind and the gateway dropped it at \d\d:\d\d:\d\d; reconnected/.test(s.notice) && s;
  });
  step(`notice: "${dropped.notice}"`);
  const afterDrop = (await readPage(page)).count;
  await until('messages flow after the drop', async () => (await readPage(page)).count > afterDrop);
  await page.screenshot({ path: screenshot });
  step(`screenshot written to ${screenshot}`);
  await until('the notice goes after a few seconds', async () => (await readPage(page)).notice === '');
  step('notice gone');

  const said = await heard(page);
  const want = ['Connection to the gateway lost. Reconnecting.', 'Connected to the gateway.',
    'This page fell behind and the gateway dropped it. Reconnecting.', 'Connected to the gateway.'];
  if (JSON.stringify(said) !== JSON.stringify(want)) {
    fail(`screen readers heard ${JSON.stringify(said)}, want one announcement per change of state: ${JSON.stringify(want)}`);
  }
  step('screen readers heard each change of state once');
  // Last, since Chromium delays a page's new connections for a while after many failed.
  const pauses = await checkReconnectPauses(page, await freePort());
  step(`${LINKS} links to a closed port: ${pauses.distinct} distinct first pauses, none reported after being closed`);

  if (pageErrors.length) fail(`the page reported problems:\n  ${pageErrors.join('\n  ')}`);
  sensor.steady(false);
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
