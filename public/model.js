// The front end's data model: turns each message into flat key/value rows, keeps the latest
// value per key, a bucketed series per numeric key and a bounded log. Knows nothing of the DOM
// or of the socket, so every rule here can be checked by calling it with plain values.

export const MAX_KEYS = 200;
export const MAX_ARRAY_ITEMS = 16; // longer arrays become one compact row instead of one per item
export const MAX_DEPTH = 8;
export const MAX_TEXT = 160; // a cell shows at most this much, then an ellipsis
export const LOG_LINES = 100;
export const WINDOW_MS = 5 * 60 * 1000;
export const BUCKETS = 600; // series resolution: WINDOW_MS / BUCKETS = 0.5 s per bucket
export const BUCKET_MS = WINDOW_MS / BUCKETS;
const RATE_SLOTS = 8;
const RATE_SLOT_MS = 250;

// A number whose JSON text is not what its double prints: digits a double cannot hold (a 64-bit
// counter, a decimal with many digits) or a plain form of a tiny decimal (0.0000001). The table
// shows the text the gateway sent; plots use `num`.
export class ExactNumber {
  constructor(text, num) {
    this.text = text;
    this.num = num;
  }
}

const canReadSource = (() => {
  try {
    let seen = false;
    JSON.parse('1', (k, v, ctx) => ((seen = ctx !== undefined && ctx.source === '1'), v));
    return seen;
  } catch {
    return false;
  }
})();

// Only numbers whose text differs from what the double prints are wrapped, so the common case
// stays a plain number.
function keepExactDigits(key, value, ctx) {
  if (typeof value === 'number' && ctx && ctx.source !== undefined && ctx.source !== String(value)) {
    return new ExactNumber(ctx.source, value);
  }
  return value;
}

// Parses one message (a JSON text, usually with a trailing line feed). Throws SyntaxError on
// text that is not JSON; the caller counts it and shows it in the log.
export function parseMessage(text) {
  return canReadSource ? JSON.parse(text, keepExactDigits) : JSON.parse(text);
}

export function isSymbol(v) {
  if (v === null || typeof v !== 'object' || Array.isArray(v)) return false;
  const keys = Object.keys(v);
  return keys.length === 3 && 'Text' in v && 'LocalSID' in v && 'Source' in v;
}

const BASE64 = /^(?:[A-Za-z0-9+/]{4})+(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

export function shorten(text, max = MAX_TEXT) {
  return text.length <= max ? text : text.slice(0, max - 1) + '…';
}

// Byte strings arrive as Base64 text and cannot be told from other strings for sure, so only a
// long string that is entirely Base64 and mixes upper case, lower case and digits or "+/" (as
// encoded bytes nearly always do, and a run of letters such as "xxxx..." does not) is labelled
// as bytes; short ones read fine as they are.
function describeString(s) {
  if (s.length >= 24 && BASE64.test(s) && /[A-Z]/.test(s) && /[a-z]/.test(s) && /[0-9+/]/.test(s)) {
    const bytes = (s.length / 4) * 3 - (s.endsWith('==') ? 2 : s.endsWith('=') ? 1 : 0);
    return `${bytes} bytes: ${s.slice(0, 16)}…`;
  }
  // Cut before quoting, so a megabyte string costs no more than a short one.
  return shorten(JSON.stringify(s.length > MAX_TEXT ? s.slice(0, MAX_TEXT) : s));
}

export function clock(ms) {
  const d = new Date(ms);
  const p = (n, w = 2) => String(n).padStart(w, '0');
  return `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}.${p(d.getMilliseconds(), 3)}`;
}

// Compact one-line text for a value that is not split into rows (long arrays, deep nesting).
// Stops once MAX_TEXT characters are out, so neither size nor depth makes it costly.
function compact(v, now) {
  const out = [];
  let budget = MAX_TEXT;
  const put = (s) => {
    out.push(s);
    budget -= s.length;
  };
  const walk = (x, depth) => {
    if (budget <= 0) return;
    if (depth > MAX_DEPTH) put('…');
    else if (Array.isArray(x)) {
      put('[');
      x.forEach((e, i) => (i && put(', '), walk(e, depth + 1)));
      put(']');
    } else if (x instanceof ExactNumber) put(x.text);
    else if (isSymbol(x)) put(symbolText(x));
    else if (x !== null && typeof x === 'object') {
      const keys = Object.keys(x);
      if (keys.length === 0) put(`@${clock(now)}`);
      else {
        put('{');
        keys.forEach((k, i) => (i && put(', '), put(k + ': '), walk(x[k], depth + 1)));
        put('}');
      }
    } else if (typeof x === 'string') put(describeString(x));
    else put(String(x));
  };
  walk(v, 0);
  return shorten(out.join(''));
}

function symbolText(v) {
  return v.Text === null ? `$${v.LocalSID}` : String(v.Text);
}

// Flattens one parsed message into rows [key, text, number-or-null], calling emit for each.
// Objects give dotted keys, short arrays key[0], key[1] ...; a top-level value that is not an
// object is filed under "value". An empty object is a timestamp (the gateway sends every Ion
// timestamp as {}), shown as the time it was received.
export function flatten(message, now, emit) {
  const visit = (key, v, depth) => {
    if (v === null) emit(key, 'null', null);
    else if (typeof v === 'number') emit(key, String(v), v);
    else if (v instanceof ExactNumber) emit(key, v.text, v.num);
    else if (typeof v === 'boolean') emit(key, String(v), null);
    else if (typeof v === 'string') emit(key, describeString(v), null);
    else if (isSymbol(v)) emit(key, symbolText(v), null);
    else if (depth >= MAX_DEPTH || (Array.isArray(v) && v.length > MAX_ARRAY_ITEMS)) {
      emit(key, compact(v, now), null);
    } else if (Array.isArray(v)) v.forEach((e, i) => visit(`${key}[${i}]`, e, depth + 1));
    else {
      const keys = Object.keys(v);
      if (keys.length === 0) emit(key, `received ${clock(now)}`, null);
      for (const k of keys) visit(key === '' ? k : `${key}.${k}`, v[k], depth + 1);
    }
  };
  const isRecord = message !== null && typeof message === 'object' && !Array.isArray(message) &&
      !isSymbol(message) && !(message instanceof ExactNumber) && Object.keys(message).length > 0;
  visit(isRecord ? '' : 'value', message, 0);
}

// Min/max/last per time bucket over the sliding window, in fixed arrays: memory stays the same
// whatever the message rate, and a spike within a bucket still shows as the bucket's max.
export class Series {
  constructor() {
    this.id = new Float64Array(BUCKETS).fill(-1);
    this.min = new Float64Array(BUCKETS);
    this.max = new Float64Array(BUCKETS);
    this.last = new Float64Array(BUCKETS);
  }

  add(t, v) {
    if (!Number.isFinite(v)) return;
    const id = Math.floor(t / BUCKET_MS);
    const i = id % BUCKETS;
    if (this.id[i] !== id) {
      this.id[i] = id;
      this.min[i] = this.max[i] = v;
    } else {
      if (v < this.min[i]) this.min[i] = v;
      if (v > this.max[i]) this.max[i] = v;
    }
    this.last[i] = v;
  }

  // Calls fn(bucketIndexInWindow, min, max, last) for every filled bucket of the window ending
  // at `now`, oldest first; buckets without data are skipped, so gaps stay visible.
  forEach(now, fn) {
    const end = Math.floor(now / BUCKET_MS);
    for (let id = end - BUCKETS + 1; id <= end; id++) {
      const i = ((id % BUCKETS) + BUCKETS) % BUCKETS;
      if (this.id[i] === id) fn(id - (end - BUCKETS + 1), this.min[i], this.max[i], this.last[i]);
    }
  }
}

export class Model {
  constructor() {
    this.rows = new Map(); // key -> {text, num, changedAt, updatedAt, series}
    this.droppedKeys = 0; // distinct keys refused because MAX_KEYS was reached
    this.count = 0;
    this.errors = 0;
    this.lastAt = 0;
    this.log = []; // ring of {at, text, bad}
    this.logNext = 0;
    this.dirty = new Set();
    this.newKeys = false;
    this.logChanged = false;
    this.slotId = new Float64Array(RATE_SLOTS).fill(-1); // 250 ms slots of recent arrivals
    this.slotCount = new Uint32Array(RATE_SLOTS);
  }

  addLog(at, text, bad) {
    const entry = { at, text: shorten(text, 401).replace(/\n$/, ''), bad };
    if (this.log.length < LOG_LINES) this.log.push(entry);
    else this.log[this.logNext] = entry;
    this.logNext = (this.logNext + 1) % LOG_LINES;
    this.logChanged = true;
  }

  // Newest first.
  logEntries() {
    const out = [];
    for (let n = 0; n < this.log.length; n++) {
      out.push(this.log[(this.logNext - 1 - n + LOG_LINES) % LOG_LINES]);
    }
    return out;
  }

  // Takes one raw WebSocket payload received at `now` (ms since the epoch). Never throws.
  receive(text, now) {
    this.count++;
    this.lastAt = now;
    const id = Math.floor(now / RATE_SLOT_MS);
    if (this.slotId[id % RATE_SLOTS] !== id) {
      this.slotId[id % RATE_SLOTS] = id;
      this.slotCount[id % RATE_SLOTS] = 0;
    }
    this.slotCount[id % RATE_SLOTS]++;
    let value;
    try {
      value = parseMessage(text);
    } catch (e) {
      this.errors++;
      this.addLog(now, `not JSON (${e.message}): ${shorten(text, 300)}`, true);
      return;
    }
    this.addLog(now, text, false);
    flatten(value, now, (key, shown, num) => this.set(key, shown, num, now));
  }

  set(key, text, num, now) {
    let row = this.rows.get(key);
    if (!row) {
      if (this.rows.size >= MAX_KEYS) {
        this.droppedKeys++;
        return;
      }
      row = { text: null, num: null, changedAt: now, updatedAt: now, series: null };
      this.rows.set(key, row);
      this.newKeys = true;
    }
    if (row.text !== text) row.changedAt = now;
    row.text = text;
    row.num = num;
    row.updatedAt = now;
    if (num !== null) (row.series ??= new Series()).add(now, num);
    this.dirty.add(key);
  }

  // Messages per second over the last RATE_SLOTS slots, the current (partial) one included.
  rate(now) {
    const end = Math.floor(now / RATE_SLOT_MS);
    let n = 0;
    for (let id = end - RATE_SLOTS + 1; id <= end; id++) {
      if (this.slotId[id % RATE_SLOTS] === id) n += this.slotCount[id % RATE_SLOTS];
    }
    return (n * 1000) / (now - (end - RATE_SLOTS + 1) * RATE_SLOT_MS);
  }
}

// One field of a CSV file (RFC 4180): quoted, with inner quotes doubled, when it holds a comma,
// a quote or a line break; as it is otherwise.
export function csvField(text) {
  return /[",\r\n]/.test(text) ? `"${text.replaceAll('"', '""')}"` : text;
}

// The plotted window ending at `end` (ms since the epoch) as CSV text (RFC 4180, CRLF line
// ends): a header "time" and one column per entry of `columns` ([key, series] pairs, in the
// order given), then one row per half-second bucket in which any series has data, oldest first.
// The time is the bucket's start in ISO 8601 UTC; each cell is the series' last value in that
// bucket (what the plot's line shows), empty where it has none. At most BUCKETS rows.
export function plotCsv(columns, end) {
  const rows = new Array(BUCKETS);
  columns.forEach(([, series], column) => {
    series.forEach(end, (i, _min, _max, last) => {
      (rows[i] ??= new Array(columns.length).fill(''))[column] = String(last);
    });
  });
  const firstId = Math.floor(end / BUCKET_MS) - BUCKETS + 1;
  const lines = [['time', ...columns.map(([key]) => key)].map(csvField).join(',')];
  rows.forEach((cells, i) => {
    lines.push(`${new Date((firstId + i) * BUCKET_MS).toISOString()},${cells.join(',')}`);
  });
  return lines.join('\r\n') + '\r\n';
}
