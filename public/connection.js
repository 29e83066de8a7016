// The WebSocket link to the gateway: opens "/file" on the server the page came from and keeps
// reopening it, with growing pauses, after every drop. Reports each payload and each change of
// state to its caller. It sends nothing but the close frame when its caller closes it, since the
// gateway never reads.

export const FIRST_RETRY_MS = 500;
export const MAX_RETRY_MS = 10000;

// The gateway closes with a close frame that carries no status code (the browser reports 1005)
// only when it drops a page whose queue filled because the page read too slowly; a gateway that
// went away (process ended, connection reset) sends no close frame at all (1006).
const CLOSED_WITHOUT_STATUS = 1005;

export function socketUrl(location) {
  return `${location.protocol === 'https:' ? 'wss:' : 'ws:'}//${location.host}/file`;
}

// Calls onMessage(text, receivedAtMs) for every text message, and onState({state, retryAt,
// closeCode, dropped}) with state "connecting", "live" or "disconnected"; while disconnected,
// retryAt (ms since the epoch) is when the next attempt starts and `dropped` says whether the
// gateway dropped this page for falling behind. The pause doubles after each failed attempt up
// to MAX_RETRY_MS and starts again at FIRST_RETRY_MS once a connection has opened; each wait is
// a random point in the second half of the pause, so many screens that lost the gateway at the
// same moment do not come back in step. `random` (0 <= r < 1) is Math.random unless given.
export class Connection {
  constructor(url, { onMessage, onState, random = Math.random }) {
    this.url = url;
    this.onMessage = onMessage;
    this.onState = onState;
    this.random = random;
    this.pause = FIRST_RETRY_MS;
    this.timer = 0;
    this.socket = null;
    this.stopped = false;
  }

  open() {
    clearTimeout(this.timer);
    this.stopped = false;
    this.onState({ state: 'connecting', retryAt: 0, closeCode: 0, dropped: false });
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
      this.onState({ state: 'live', retryAt: 0, closeCode: 0, dropped: false });
    };
    socket.onmessage = (e) => {
      if (typeof e.data === 'string') this.onMessage(e.data, Date.now());
    };
    // An error is always followed by close, which is where the retry is planned. A close the
    // page asked for itself (close()) has already let go of the socket and is not reported.
    socket.onclose = (e) => {
      if (this.socket === socket) this.retry(e.code);
    };
  }

  retry(closeCode) {
    this.socket = null;
    const wait = this.pause * (0.5 + 0.5 * this.random());
    const retryAt = Date.now() + wait;
    this.timer = setTimeout(() => this.open(), wait);
    this.pause = Math.min(this.pause * 2, MAX_RETRY_MS);
    const dropped = closeCode === CLOSED_WITHOUT_STATUS;
    this.onState({ state: 'disconnected', retryAt, closeCode, dropped });
  }

  // Reconnects at once (the user asked); the pause sequence carries on from where it was.
  retryNow() {
    if (this.socket === null && !this.stopped) this.open();
  }

  // Closes the link for good and reports nothing more; open() starts it again.
  close() {
    clearTimeout(this.timer);
    this.stopped = true;
    const socket = this.socket;
    this.socket = null;
    if (socket) socket.close();
  }
}
