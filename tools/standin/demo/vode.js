// A document-sharing participant on /vode: it authenticates with a session of
// the stand-in's fixture and joins the meeting. The presenter's pointer moves
// over the canvas go to brindle; an attendee draws the pointer it receives.
// Parameters (query): server, user, module, meeting.
import { params, server, loadFixture, sessionOf, bindControls, setStatus, log, openSocket } from './demo.js';

const SEND_POINTER = 'PresenterPointer/SEND_CHANGE_POINTER_POSITION';
const RECEIVE_POINTER = 'PresenterPointer/RECEIVE_CHANGE_POINTER_POSITION';
const MEETING_INFO = 'DocumentViewer/Meeting/RECEIVE_MEETING_INFO';
const ASSIGN = 'DocumentViewer/Meeting/RECEIVE_ASSIGN_PRESENTER';
const CONNECTED_USER = 'DocumentViewer/Attendee/RECEIVE_UPDATE_CONNECTED_USER';

// What the page shows, readable from the console (and by the browser test).
const state = { user: '', presenter: '', status: 'starting', pointer: null, received: 0, errors: [] };
window.demo = state;

const canvas = document.getElementById('page');
const ctx = canvas.getContext('2d');
let ws;

function status(text) {
  state.status = text;
  setStatus(text);
}

function isPresenter() {
  return state.user !== '' && state.user === state.presenter;
}

function showRole() {
  document.getElementById('role').textContent = state.presenter ? `presenter: ${state.presenter}` : '';
  document.getElementById('take').hidden = state.status !== 'joined' || isPresenter();
  canvas.classList.toggle('presenter', isPresenter());
}

// A made-up slide with the pointer on top.
function draw() {
  ctx.fillStyle = '#fff';
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  ctx.fillStyle = '#234';
  ctx.font = 'bold 28px system-ui, sans-serif';
  ctx.fillText('Quarterly review', 40, 60);
  ctx.fillStyle = '#ccd';
  for (let i = 0; i < 5; i++) ctx.fillRect(40, 100 + i * 40, 300 + ((i * 97) % 200), 14);
  ctx.fillStyle = '#8ab';
  [120, 180, 90, 220].forEach((h, i) => ctx.fillRect(420 + i * 45, 340 - h, 30, h));
  if (!state.pointer) return;
  const { x, y } = state.pointer;
  ctx.beginPath();
  ctx.arc(x, y, 9, 0, 2 * Math.PI);
  ctx.fillStyle = 'rgba(220, 30, 30, .85)';
  ctx.fill();
  ctx.beginPath();
  ctx.arc(x, y, 16, 0, 2 * Math.PI);
  ctx.strokeStyle = 'rgba(220, 30, 30, .5)';
  ctx.lineWidth = 3;
  ctx.stroke();
}

function onMessage(m, text) {
  state.received++;
  switch (m.type) {
    case 'RECEIVE_AUTH_INFO':
      status('authenticated');
      ws.sendJSON({ type: 'DocumentViewer/Meeting/SEND_MEETING_INFO', payload: state.meeting });
      return;
    case MEETING_INFO:
      status('joined');
      if (m.payload?.pointer?.position) state.pointer = m.payload.pointer.position;
      log(`joined ${state.meeting.module}/${state.meeting.id} as ${isPresenter() ? 'presenter' : 'attendee'}`);
      break;
    case RECEIVE_POINTER:
      state.pointer = m.payload.position;
      break;
    case ASSIGN:
      state.presenter = m.payload.presenterId;
      log(`${state.presenter} presents now`);
      break;
    case CONNECTED_USER:
      log(`${m.payload.id}: ${m.payload.state}`);
      return;
    case 'RECEIVE_ERROR':
      state.errors.push(m.payload.code);
      status(`refused: ${m.payload.code}`);
      break;
    default:
      log(text);
      return;
  }
  showRole();
  draw();
}

// The presenter's pointer, in canvas pixels whatever size the canvas is shown at.
function onPointerMove(e) {
  if (!isPresenter() || state.status !== 'joined') return;
  const box = canvas.getBoundingClientRect();
  const x = Math.round(((e.clientX - box.left) * canvas.width) / box.width);
  const y = Math.round(((e.clientY - box.top) * canvas.height) / box.height);
  state.pointer = { x, y };
  ws.sendJSON({ type: SEND_POINTER, payload: { position: state.pointer } });
  draw();
}

async function start() {
  const fixture = await loadFixture();
  const meetings = fixture.meetings || [];
  const wanted = meetings.find((m) => m.id === params.get('meeting') && m.module === (params.get('module') || m.module));
  const meeting = wanted || meetings[0];
  if (!meeting) throw new Error("the stand-in's fixture has no meeting");
  state.meeting = { module: meeting.module, id: meeting.id };
  state.user = params.get('user') || meeting.presenter_id;
  state.presenter = meeting.presenter_id;
  bindControls(meeting.participants || [], state.user);
  const session = sessionOf(fixture, state.user);
  if (!session) throw new Error(`no session for ${state.user} in the stand-in's fixture`);

  status('connecting');
  ws = openSocket(`${server}/vode`, undefined, onMessage);
  ws.onopen = () => {
    status('authenticating');
    ws.sendJSON({ type: 'SEND_AUTH_INFO', payload: { sessionId: session.session_id, token: session.token } });
  };
  ws.onerror = () => log(`could not reach ${server}/vode`);
  ws.onclose = (e) => {
    status(`closed (${e.code})`);
    showRole();
  };
  document.getElementById('take').onclick = () =>
    ws.sendJSON({ type: 'DocumentViewer/Meeting/SEND_ASSIGN_PRESENTER', payload: {} });
  canvas.addEventListener('pointermove', onPointerMove);
  showRole();
}

draw();
start().catch((e) => {
  state.errors.push(String(e));
  status(String(e));
});
