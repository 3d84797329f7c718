// A WebSocket with a log of everything it received, for the test pages.
// Tests read the log and wait on it through page.evaluate.
export class Channel {
  constructor(url, protocols) {
    this.received = []; // {text, json} in arrival order
    this.opened = false;
    this.closeEvent = null;
    this.errored = false;
    this.waiters = [];
    this.ws = protocols === undefined ? new WebSocket(url) : new WebSocket(url, protocols);
    this.ready = new Promise((resolve) => {
      this.ws.onopen = () => {
        this.opened = true;
        resolve(true);
      };
      this.ws.onerror = () => {
        this.errored = true;
        resolve(false);
      };
    });
    this.closed = new Promise((resolve) => {
      this.ws.onclose = (e) => {
        this.closeEvent = { code: e.code, reason: e.reason, wasClean: e.wasClean };
        resolve(this.closeEvent);
        this.check();
      };
    });
    this.ws.onmessage = (e) => {
      let json;
      try {
        json = JSON.parse(e.data);
      } catch {
        json = undefined;
      }
      this.received.push({ text: e.data, json });
      this.onMessage?.(json, e.data);
      this.check();
    };
  }

  get protocol() {
    return this.ws.protocol;
  }

  send(message) {
    this.ws.send(typeof message === 'string' ? message : JSON.stringify(message));
  }

  close() {
    this.ws.close();
  }

  check() {
    this.waiters = this.waiters.filter((w) => !w.poll());
  }

  // Resolves with the first received message, from index `from` on, for which
  // pred(json, text) holds; rejects after ms milliseconds.
  waitFor(pred, ms = 10000, from = 0) {
    return new Promise((resolve, reject) => {
      const waiter = {
        poll: () => {
          for (let i = from; i < this.received.length; i++) {
            const m = this.received[i];
            if (pred(m.json, m.text)) {
              clearTimeout(timer);
              resolve({ ...m, index: i });
              return true;
            }
          }
          return false;
        },
      };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        reject(new Error(`no matching message within ${ms} ms; received: ${JSON.stringify(this.received.map((m) => m.text))}`));
      }, ms);
      if (!waiter.poll()) this.waiters.push(waiter);
    });
  }
}

export const params = new URLSearchParams(location.search);
