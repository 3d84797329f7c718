// A web-meeting participant on /signaling: it connects to a room with a session
// of the stand-in's fixture, offers a WebRTC connection to everyone already
// there, answers the offers of those who come later, and chats with each peer
// over a data channel. Parameters (query): server, user, room.
import { params, server, loadFixture, sessionOf, bindControls, reloadWith, setStatus, log, openSocket } from './demo.js';

// What the page shows, readable from the console (and by the browser test).
const state = { user: '', room: '', clientId: '', status: 'starting', peers: {}, chat: [], errors: [] };
window.call = state;

const peers = {}; // client id -> {pc, dc, user, pending candidates, remoteSet, reported}
let ws;
let iceServers = [];

function status(text) {
  state.status = text;
  setStatus(text);
}

// Mirrors the peers into the page and into state.peers.
function showPeers() {
  state.peers = {};
  for (const [id, p] of Object.entries(peers)) {
    state.peers[id] = { user: p.user, connection: p.pc.connectionState, channel: p.dc?.readyState || 'none' };
  }
  const open = Object.values(state.peers).filter((p) => p.channel === 'open');
  const names = Object.values(state.peers).map((p) => `${p.user || '?'} (${p.connection}, chat ${p.channel})`);
  document.getElementById('peers').textContent = names.join(', ') || 'nobody yet';
  document.getElementById('message').disabled = open.length === 0;
  document.getElementById('send').disabled = open.length === 0;
}

function addChat(from, text) {
  state.chat.push({ from, text });
  const line = document.createElement('div');
  line.className = from === state.user ? 'me' : '';
  line.textContent = `${from}: ${text}`;
  const box = document.getElementById('chat');
  box.append(line);
  box.scrollTop = box.scrollHeight;
}

function peer(clientId, user) {
  if (peers[clientId]) return peers[clientId];
  const pc = new RTCPeerConnection({ iceServers });
  const p = { pc, dc: null, user: user || '', pending: [], remoteSet: false, reported: false };
  peers[clientId] = p;
  pc.onicecandidate = (e) => {
    if (e.candidate) ws.sendJSON({ action: 'exchange_candidate', client_id: clientId, data: e.candidate.toJSON() });
  };
  pc.onconnectionstatechange = () => {
    maybeReport(clientId);
    showPeers();
  };
  pc.ondatachannel = (e) => attach(clientId, e.channel);
  return p;
}

function attach(clientId, dc) {
  const p = peers[clientId];
  p.dc = dc;
  dc.onopen = () => {
    log(`chat with ${p.user} is open`);
    maybeReport(clientId);
    showPeers();
  };
  dc.onclose = showPeers;
  dc.onmessage = (e) => addChat(p.user || clientId, String(e.data));
}

// brindle is told once the connection runs and its data channel is open.
function maybeReport(clientId) {
  const p = peers[clientId];
  if (!p || p.reported || p.pc.connectionState !== 'connected' || p.dc?.readyState !== 'open') return;
  p.reported = true;
  ws.sendJSON({ action: 'webrtc_started', client_id: clientId });
}

function drop(clientId, why) {
  const p = peers[clientId];
  if (!p) return;
  log(`${p.user || clientId} left (${why})`);
  p.pc.close();
  delete peers[clientId];
  showPeers();
}

async function flush(p) {
  p.remoteSet = true;
  for (const c of p.pending.splice(0)) await p.pc.addIceCandidate(c);
}

async function offerTo(clientId, user) {
  const p = peer(clientId, user);
  attach(clientId, p.pc.createDataChannel('chat'));
  const offer = await p.pc.createOffer();
  await p.pc.setLocalDescription(offer);
  ws.sendJSON({ action: 'offer', client_id: clientId, data: { type: offer.type, sdp: offer.sdp } });
  showPeers();
}

async function onMessage(m) {
  switch (m.type) {
    case 'connect':
      if (!('result' in m)) break;
      if (m.result !== 'ok') {
        status(`refused: ${JSON.stringify(m)}`);
        return;
      }
      status('connected');
      ws.sendJSON({ action: 'get_offerable_clients', taskID: 'demo' });
      return;
    case 'get_offerable_clients': {
      iceServers = m.iceServers || [];
      const users = m.userIDMap || {};
      const others = m.offerTo || [];
      state.clientId = Object.keys(users).find((id) => users[id] === state.user && !others.includes(id)) || '';
      status(`in room ${state.room}`);
      for (const id of m.offerTo || []) await offerTo(id, users[id]);
      return;
    }
    case 'offer': {
      if (Array.isArray(m.iceServers)) iceServers = m.iceServers;
      const p = peer(m.client_id, m.user_id);
      await p.pc.setRemoteDescription(m.data);
      await flush(p);
      const answer = await p.pc.createAnswer();
      await p.pc.setLocalDescription(answer);
      ws.sendJSON({ action: 'answer', client_id: m.client_id, data: { type: answer.type, sdp: answer.sdp } });
      showPeers();
      return;
    }
    case 'answer': {
      const p = peers[m.client_id];
      if (!p) return;
      await p.pc.setRemoteDescription(m.data);
      await flush(p);
      return;
    }
    case 'exchange_candidate': {
      const p = peer(m.client_id);
      if (p.remoteSet) await p.pc.addIceCandidate(m.data);
      else p.pending.push(m.data);
      return;
    }
    case 'stop_webrtc':
      if (m.result === undefined) drop(m.client_id, 'stop_webrtc');
      return;
    default:
      log(JSON.stringify(m));
  }
}

function say(e) {
  e.preventDefault();
  const field = document.getElementById('message');
  const text = field.value.trim();
  if (!text) return;
  for (const p of Object.values(peers)) if (p.dc?.readyState === 'open') p.dc.send(text);
  addChat(state.user, text);
  field.value = '';
}

async function start() {
  const fixture = await loadFixture();
  const users = (fixture.sessions || []).map((s) => s.user_id);
  state.user = params.get('user') || users[0] || '';
  state.room = params.get('room') || 'demo-room';
  bindControls(users, state.user);
  const room = document.getElementById('room');
  room.value = state.room;
  room.onchange = () => reloadWith({ room: room.value });
  document.getElementById('say').onsubmit = say;
  const session = sessionOf(fixture, state.user);
  if (!session) throw new Error(`no session for ${state.user} in the stand-in's fixture`);

  // Messages are handled one at a time, in arrival order.
  let queue = Promise.resolve();
  status('connecting');
  ws = openSocket(`${server}/signaling`, ['echo-protocol'], (m) => {
    queue = queue.then(() => onMessage(m)).catch((e) => {
      state.errors.push(String(e));
      log(String(e));
    });
  });
  ws.onopen = () =>
    ws.sendJSON({
      action: 'connect',
      connect_id: state.room,
      user_id: state.user,
      role: 'normal',
      metadata: JSON.stringify({ session: session.session_id, token: session.token }),
    });
  ws.onerror = () => log(`could not reach ${server}/signaling`);
  ws.onclose = (e) => status(`closed (${e.code})`);
}

start().catch((e) => {
  state.errors.push(String(e));
  status(String(e));
});
