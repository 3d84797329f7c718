// Document sharing in a real browser: a presenter and two attendees follow one
// presentation over /vode, a late attendee starts from the stored view, and the
// presenter role is handed over.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startJourney, stopJourney, clientPage } from './harness/journey.mjs';

let env;
let failed = false;
before(async () => {
  env = await startJourney();
});
after(() => stopJourney(env, { printLogs: failed || !!process.env.BRINDLE_BROWSER_VERBOSE }));

const MEETING = { module: 'cabinet', id: 'meeting-1' };
const EMPTY_MEETING_INFO = '{"type":"DocumentViewer/Meeting/RECEIVE_MEETING_INFO"}';
const POSITION = 'PresenterPointer/RECEIVE_CHANGE_POINTER_POSITION';
const ASSIGN = 'DocumentViewer/Meeting/RECEIVE_ASSIGN_PRESENTER';
const envelope = (type, payload) => JSON.stringify({ type, payload });
const position = (x, y) => `{"type":"${POSITION}","payload":{"position":{"x":${x},"y":${y}}}}`;

// Opens /vode as `user`, authenticates and joins the meeting; gives the page and
// the text of its RECEIVE_MEETING_INFO.
async function participant(user) {
  const p = await clientPage(env, user);
  assert.equal(await p.open('vode', '/vode'), true, `${user}: the WebSocket opened`);
  await p.send('vode', { type: 'SEND_AUTH_INFO', payload: { sessionId: `sid-${user}`, token: `tok-${user}` } });
  const auth = await p.waitType('vode', 'RECEIVE_AUTH_INFO');
  assert.equal(auth.text, '{"type":"RECEIVE_AUTH_INFO"}');
  await p.send('vode', { type: 'DocumentViewer/Meeting/SEND_MEETING_INFO', payload: MEETING });
  const info = await p.waitType('vode', 'DocumentViewer/Meeting/RECEIVE_MEETING_INFO');
  p.info = info.text;
  return p;
}

// Every message of one type that the page received, as text.
async function ofType(p, type) {
  const all = await p.page.evaluate((c) => window.channels[c].received, 'vode');
  return all.filter((m) => m.json?.type === type).map((m) => m.text);
}

test('presenter, attendees, late attendee and hand-over', { timeout: 120_000 }, async (t) => {
  t.after(() => (failed ||= !t.passed));
  const alice = await participant('alice'); // the meeting's presenter
  assert.equal(alice.info, EMPTY_MEETING_INFO);
  const bob = await participant('bob');
  const carol = await participant('carol');
  assert.equal(bob.info, EMPTY_MEETING_INFO);
  assert.equal(carol.info, EMPTY_MEETING_INFO);
  for (const user of ['bob', 'carol']) {
    const entered = `{"type":"DocumentViewer/Attendee/RECEIVE_UPDATE_CONNECTED_USER","payload":{"id":"${user}","state":"enter"}}`;
    await alice.page.waitForFunction((t) => window.texts('vode').includes(t), entered);
  }

  // The presenter moves the pointer five times and updates the pane.
  for (let i = 1; i <= 5; i++) {
    const payload = { position: { x: i * 10, y: i * 5 + 0.5, z: 1 }, extra: true };
    await alice.send('vode', { type: 'PresenterPointer/SEND_CHANGE_POINTER_POSITION', payload });
  }
  const pane = {
    scale: 1.5,
    fitMode: 'width',
    position: { x: 0, y: 120.5, z: 9 },
    fileNumber: 1,
    pageNumber: 3.0,
    sharedResolution: { width: 1280, height: 720 },
    junk: 'dropped',
  };
  await alice.send('vode', { type: 'DocumentViewer/Pane/SEND_UPDATE_SHARED_DOCUMENT', payload: pane });
  const paneNotice =
    '{"type":"DocumentViewer/Pane/RECEIVE_UPDATE_SHARED_DOCUMENT","payload":{"fileNumber":1,"fitMode":"width",' +
    '"pageNumber":3,"position":{"x":0,"y":120.5},"scale":1.5,"sharedResolution":{"height":720,"width":1280}}}';
  const expected = [1, 2, 3, 4, 5].map((i) => position(i * 10, i * 5 + 0.5)).concat(paneNotice);

  // Each attendee receives every update, in order, byte for byte.
  for (const a of [bob, carol]) {
    const from = (await a.texts('vode')).indexOf(a.info) + 1;
    await a.waitType('vode', 'DocumentViewer/Pane/RECEIVE_UPDATE_SHARED_DOCUMENT', from, 10_000);
    assert.deepEqual(await a.texts('vode', from), expected);
  }
  assert.deepEqual(await ofType(alice, POSITION), [], 'the presenter gets no copy of her own pointer');

  // A late attendee starts from the stored view state.
  const dave = await participant('dave');
  assert.equal(
    dave.info,
    envelope('DocumentViewer/Meeting/RECEIVE_MEETING_INFO', {
      pane: { fitMode: 'width', position: { x: 0, y: 120.5 }, scale: 1.5, sharedResolution: { height: 720, width: 1280 } },
      pointer: { position: { x: 50, y: 25.5 } },
    }),
  );

  // Bob takes the presenter role: everybody is told.
  await bob.send('vode', { type: 'DocumentViewer/Meeting/SEND_ASSIGN_PRESENTER', payload: {} });
  const handedOver = envelope(ASSIGN, { presenterId: 'bob' });
  for (const p of [alice, bob, carol, dave]) assert.equal((await p.waitType('vode', ASSIGN)).text, handedOver);

  // The former presenter is refused now; the sync request after her move shows
  // that it was handled and changed nothing.
  await alice.send('vode', { type: 'PresenterPointer/SEND_CHANGE_POINTER_POSITION', payload: { position: { x: 999, y: 999 } } });
  await alice.send('vode', { type: 'DocumentViewer/Meeting/SEND_GET_SYNC_DATA', payload: {} });
  const sync = await alice.waitType('vode', 'DocumentViewer/Meeting/RECEIVE_GET_SYNC_DATA');
  assert.deepEqual(sync.json.payload.pointer, { position: { x: 50, y: 25.5 } });

  // The new presenter's pointer reaches the others, the former presenter included.
  await bob.send('vode', { type: 'PresenterPointer/SEND_CHANGE_POINTER_POSITION', payload: { position: { x: 7, y: 8 } } });
  for (const p of [alice, carol, dave]) {
    await p.page.waitForFunction((t) => window.texts('vode').includes(t), position(7, 8));
    const moves = await ofType(p, POSITION);
    assert.ok(!moves.includes(position(999, 999)), 'the former presenter was refused');
    assert.equal(moves.at(-1), position(7, 8));
  }
  assert.ok(!(await ofType(bob, POSITION)).includes(position(7, 8)), 'no echo to the new presenter');
});
