// The WebSocket link to the gateway: opens "/file" on the server the page came from and keeps
// reopening it, with growing pauses, after every drop. Reports each payload and each change of
// state to its caller; it never sends anything, since the gateway never reads.

export const FIRST_RETRY_MS = 500;
export const MAX_RETRY_MS = 10000;

export function socketUrl(location) {
  return `${location.protocol === 'https:' ? 'wss:' : 'ws:'}//${location.host}/file`;
}

// Calls onMessage(text, receivedAtMs) for every text message, and onState({state, retryAt,
// closeCode}) with state "connecting", "live" or "disconnected"; retryAt (ms since the epoch)
// is set while disconnected. The pause doubles after each failed attempt up to MAX_RETRY_MS and
// starts again at FIRST_RETRY_MS once a connection has opened.
export class Connection {
  constructor(url, { onMessage, onState }) {
    this.url = url;
    this.onMessage = onMessage;
    this.onState = onState;
    this.pause = FIRST_RETRY_MS;
    this.timer = 0;
    this.socket = null;
  }

  open() {
    clearTimeout(this.timer);
    this.onState({ state: 'connecting', retryAt: 0, closeCode: 0 });
    let socket;
    try {
      socket = new WebSocket(this.url);
    } catch {
      this.retry(0);
      return;
    }
    this.socket = socket;
    socket.onopen = () => {
      this.pause = FIRST_RETRY_MS;
      this.onState({ state: 'live', retryAt: 0, closeCode: 0 });
    };
    socket.onmessage = (e) => {
      if (typeof e.data === 'string') this.onMessage(e.data, Date.now());
    };
    // An error is always followed by close, which is where the retry is planned.
    socket.onclose = (e) => {
      if (this.socket === socket) this.retry(e.code);
    };
  }

  retry(closeCode) {
    this.socket = null;
    const retryAt = Date.now() + this.pause;
    this.timer = setTimeout(() => this.open(), this.pause);
    this.pause = Math.min(this.pause * 2, MAX_RETRY_MS);
    this.onState({ state: 'disconnected', retryAt, closeCode });
  }

  // Reconnects at once (the user asked); the pause sequence carries on from where it was.
  retryNow() {
    if (this.socket === null) this.open();
  }
}
