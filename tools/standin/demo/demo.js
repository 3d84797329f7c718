// What the demo pages share: their query parameters, the stand-in's fixture,
// the controls at the top of each page, a log and a JSON WebSocket.
export const params = new URLSearchParams(location.search);

// Where brindle listens: ?server=ws://HOST:PORT, by default port 3001 of the
// host that served the page.
export const server = (params.get('server') || `ws://${location.hostname || '127.0.0.1'}:3001`).replace(/\/+$/, '');

// The users, sessions and meetings the stand-in answers brindle from.
export async function loadFixture() {
  const r = await fetch('/standin/fixture');
  if (!r.ok) throw new Error(`the stand-in's fixture: HTTP ${r.status}`);
  return r.json();
}

export function sessionOf(fixture, user) {
  return (fixture.sessions || []).find((s) => s.user_id === user);
}

// Reloads the page with some query parameters changed.
export function reloadWith(changes) {
  const next = new URLSearchParams(location.search);
  for (const [k, v] of Object.entries(changes)) next.set(k, v);
  location.search = next.toString();
}

// Fills the user picker and the server field; changing either reloads the page.
export function bindControls(users, current) {
  const select = document.getElementById('user');
  for (const id of users) select.add(new Option(id, id, false, id === current));
  select.onchange = () => reloadWith({ user: select.value });
  const field = document.getElementById('server');
  field.value = server;
  field.onchange = () => reloadWith({ server: field.value });
}

export function setStatus(text) {
  document.getElementById('status').textContent = text;
}

// Appends a line to the page's log, newest on top.
export function log(text) {
  const box = document.getElementById('log');
  const line = document.createElement('div');
  line.textContent = `${new Date().toLocaleTimeString()}  ${text}`;
  box.prepend(line);
  while (box.childElementCount > 200) box.lastElementChild.remove();
}

// A WebSocket that sends objects as JSON and hands received JSON to onMessage.
export function openSocket(url, protocols, onMessage) {
  const ws = protocols ? new WebSocket(url, protocols) : new WebSocket(url);
  ws.sendJSON = (message) => ws.send(JSON.stringify(message));
  ws.onmessage = (e) => {
    let message;
    try {
      message = JSON.parse(e.data);
    } catch {
      log(`not JSON: ${e.data}`);
      return;
    }
    onMessage(message, e.data);
  };
  return ws;
}
