// A web-meeting participant as the suite's pages behave: it joins a meeting on
// /signaling, asks whom to offer to, negotiates one RTCPeerConnection per peer
// through brindle and exchanges a message with each peer over a data channel.
// Parameters (query): ws, connect_id, user_id, role, session, token, and policy,
// the ICE transport policy ("relay": relayed candidates only).
import { Channel, params } from './channel.js';

const me = params.get('user_id') || '';
const state = {
  clientId: '',
  connectReply: null,
  offerable: null,
  peers: {}, // client id -> {pc, channel, pending candidates, data messages, states}
  dataMessages: [], // {from, text}
  started: [], // peers reported with "webrtc_started"
  stops: [], // stop_webrtc notices received
  errors: [],
};
window.meeting = state;

const channel = new Channel(`${params.get('ws')}/signaling`, ['echo-protocol']);
window.meeting.channel = channel;
let iceServers = [];
const policy = params.get('policy');

function peer(clientId) {
  if (state.peers[clientId]) return state.peers[clientId];
  const pc = new RTCPeerConnection({ iceServers, ...(policy ? { iceTransportPolicy: policy } : {}) });
  const p = { pc, dc: null, remoteSet: false, pending: [], states: [], reported: false, candidateTypes: [], iceErrors: [] };
  state.peers[clientId] = p;
  pc.onicecandidate = (e) => {
    if (!e.candidate) return;
    p.candidateTypes.push(e.candidate.type);
    channel.send({ action: 'exchange_candidate', client_id: clientId, data: e.candidate.toJSON() });
  };
  // A STUN or TURN server that refused or did not answer.
  pc.onicecandidateerror = (e) => p.iceErrors.push({ url: e.url, code: e.errorCode, text: e.errorText });
  pc.onconnectionstatechange = () => {
    p.states.push(pc.connectionState);
    maybeReport(clientId);
  };
  pc.ondatachannel = (e) => attach(clientId, e.channel, false);
  return p;
}

function attach(clientId, dc, offerer) {
  const p = state.peers[clientId];
  p.dc = dc;
  dc.onopen = () => {
    if (offerer) dc.send(`hello from ${me}`);
    maybeReport(clientId);
  };
  dc.onmessage = (e) => {
    state.dataMessages.push({ from: clientId, text: e.data });
    if (!offerer) dc.send(`hello back from ${me}`);
  };
}

// Both sides report the running connection once it is connected and its data
// channel is open.
function maybeReport(clientId) {
  const p = state.peers[clientId];
  if (p.reported || p.pc.connectionState !== 'connected' || p.dc?.readyState !== 'open') return;
  p.reported = true;
  channel.send({ action: 'webrtc_started', client_id: clientId });
}

async function flush(p) {
  p.remoteSet = true;
  for (const c of p.pending.splice(0)) await p.pc.addIceCandidate(c);
}

async function offerTo(clientId) {
  const p = peer(clientId);
  attach(clientId, p.pc.createDataChannel('chat'), true);
  const offer = await p.pc.createOffer();
  await p.pc.setLocalDescription(offer);
  channel.send({ action: 'offer', client_id: clientId, data: { type: offer.type, sdp: offer.sdp } });
}

async function onMessage(msg) {
  if (!msg || typeof msg !== 'object') return;
  switch (msg.type) {
    case 'offer': {
      if (Array.isArray(msg.iceServers)) iceServers = msg.iceServers;
      const p = peer(msg.client_id);
      await p.pc.setRemoteDescription(msg.data);
      await flush(p);
      const answer = await p.pc.createAnswer();
      await p.pc.setLocalDescription(answer);
      channel.send({ action: 'answer', client_id: msg.client_id, data: { type: answer.type, sdp: answer.sdp } });
      break;
    }
    case 'answer': {
      const p = state.peers[msg.client_id];
      await p.pc.setRemoteDescription(msg.data);
      await flush(p);
      break;
    }
    case 'exchange_candidate': {
      const p = peer(msg.client_id);
      if (p.remoteSet) await p.pc.addIceCandidate(msg.data);
      else p.pending.push(msg.data);
      break;
    }
    case 'webrtc_started':
      if (msg.result === 'ok') state.started.push(msg.client_id);
      break;
    case 'stop_webrtc':
      if (msg.result === undefined) state.stops.push(msg);
      break;
  }
}

// Messages are handled one at a time, in arrival order.
let queue = Promise.resolve();
channel.onMessage = (msg) => {
  queue = queue.then(() => onMessage(msg)).catch((e) => state.errors.push(String(e)));
};

async function join() {
  if (!(await channel.ready)) throw new Error('the WebSocket did not open');
  channel.send({
    action: 'connect',
    connect_id: params.get('connect_id'),
    user_id: me,
    role: params.get('role') || 'normal',
    metadata: JSON.stringify({ session: params.get('session'), token: params.get('token') }),
  });
  const reply = await channel.waitFor((m) => m?.type === 'connect' && 'result' in m);
  state.connectReply = reply.json;
  if (reply.json.result !== 'ok') throw new Error(`connect refused: ${reply.text}`);
  channel.send({ action: 'get_offerable_clients', taskID: 'task-1' });
  const offerable = await channel.waitFor((m) => m?.type === 'get_offerable_clients');
  state.offerable = offerable.json;
  iceServers = offerable.json.iceServers || [];
  const ids = offerable.json.userIDMap || {};
  state.clientId = Object.keys(ids).find((id) => ids[id] === me) || '';
  for (const id of offerable.json.offerTo || []) await offerTo(id);
}

state.joined = join().then(
  () => true,
  (e) => {
    state.errors.push(String(e));
    return false;
  },
);
