// Web-meeting signalling in a real browser: two pages join one meeting on
// /signaling, negotiate a WebRTC connection through brindle and exchange data
// channel messages; closing one page stops the other's call. A third page shows
// what a browser makes of brindle's upgrade answer when it offers
// "echo-protocol" only second.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startJourney, stopJourney, clientPage, meetingPage as joinMeeting } from './harness/journey.mjs';

let env;
let failed = false;
before(async () => {
  env = await startJourney();
});
after(() => stopJourney(env, { printLogs: failed || !!process.env.BRINDLE_BROWSER_VERBOSE }));

const meetingPage = (user, role) => joinMeeting(env, { room: 'room-1', user, role });

const received = (page) => page.evaluate(() => window.meeting.channel.received.map((m) => m.text));

test('two pages negotiate a WebRTC call through /signaling', { timeout: 120_000 }, async (t) => {
  t.after(() => (failed ||= !t.passed));
  const alice = await meetingPage('alice', 'chair');
  const first = await alice.evaluate(() => window.meeting);
  assert.equal(await alice.evaluate(() => window.meeting.channel.protocol), 'echo-protocol');
  const aliceId = first.clientId;
  assert.match(aliceId, /^[0-9a-v]{20}$/);
  assert.ok((await received(alice)).includes('{"data":{"Resolution":"","FrameRate":""},"result":"ok","type":"connect"}'));
  assert.deepEqual(first.offerable.offerTo, []);
  assert.deepEqual(first.offerable.userIDMap, { [aliceId]: 'alice' });
  assert.deepEqual(first.offerable.iceServers, [
    { urls: ['stun:127.0.0.1:3478', 'turn:127.0.0.1:3478'], credential: 'stand-in', username: 'tvxa' },
  ]);

  // Bob joins second, so he makes the offer.
  const bob = await meetingPage('bob', 'normal');
  const bobId = await bob.evaluate(() => window.meeting.clientId);
  assert.deepEqual(await bob.evaluate(() => window.meeting.offerable.offerTo), [aliceId]);
  const pushed = `{"type":"receive_push","data":{"SID_USER":"bob","client_id":"${bobId}","cmd":"update_member_connection","type":"connect"}}`;
  await alice.waitForFunction((t) => window.meeting.channel.received.some((m) => m.text === t), pushed);

  // Both ends connect, exchange a message each way and report the running call.
  const connected = (id) => {
    const p = window.meeting.peers[id];
    return p?.pc.connectionState === 'connected' && window.meeting.started.includes(id) && window.meeting.dataMessages.length > 0;
  };
  await alice.waitForFunction(connected, bobId, { timeout: 30_000 });
  await bob.waitForFunction(connected, aliceId, { timeout: 30_000 });
  assert.deepEqual(await alice.evaluate(() => window.meeting.dataMessages), [{ from: bobId, text: 'hello from bob' }]);
  assert.deepEqual(await bob.evaluate(() => window.meeting.dataMessages), [{ from: aliceId, text: 'hello back from alice' }]);
  const offer = (await received(alice)).map((t) => JSON.parse(t)).find((m) => m.type === 'offer');
  assert.equal(offer.client_id, bobId);
  assert.equal(offer.user_id, 'bob');
  assert.equal(offer.data.type, 'offer');
  assert.deepEqual(Object.keys(offer), ['client_id', 'data', 'iceServers', 'type', 'user_id']);

  // The webhook saw both participants with their suite sessions.
  const auths = env.standin.requests().filter((r) => r.json && r.json.type === undefined);
  const bobAuth = auths.find((r) => r.json.user_id === 'bob');
  assert.deepEqual(bobAuth.json, {
    client_id: bobId,
    connect_id: 'room-1',
    metadata: '{"session":"sid-bob","token":"tok-bob"}',
    multistream: false,
    role: 'normal',
    user_id: 'bob',
  });

  // Alice's page goes away: Bob's page is told to stop, and the webhook hears of it.
  await alice.close();
  const stop = `{"client_id":"${aliceId}","reconnect":false,"type":"stop_webrtc"}`;
  await bob.waitForFunction((t) => window.meeting.channel.received.some((m) => m.text === t), stop, { timeout: 15_000 });
  const destroyed = await env.standin.waitForRequest((r) => r.json?.type === 'connection.destroyed', 10_000);
  assert.deepEqual(destroyed.json, {
    client_id: aliceId,
    connect_id: 'room-1',
    event_metadata: { connect_id: 'room-1', user_id: 'alice' },
    type: 'connection.destroyed',
  });
  await bob.close();
});

test('a browser offering echo-protocol second is served by the document-sharing module', { timeout: 60_000 }, async (t) => {
  t.after(() => (failed ||= !t.passed));
  const p = await clientPage(env, 'third');
  const offered = ['other-protocol', 'echo-protocol'];
  // On /vode the upgrade answer names no subprotocol: the browser refuses it.
  assert.equal(await p.open('vode', '/vode', offered), false);
  const closed = await p.closed('vode');
  assert.equal(closed.code, 1006);
  // brindle did accept the upgrade before the browser dropped it.
  const ua = await p.page.evaluate(() => navigator.userAgent);
  assert.match(env.brindle.log('websocket.log'), new RegExp(`Connected\\. RemoteAddr: \\[127\\.0\\.0\\.1:\\d+\\], UserAgent: \\[${ua.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\\]`));

  // On /signaling the answer names "echo-protocol", which the browser accepts,
  // yet the list's second piece (" echo-protocol") makes it a document-sharing
  // connection: a signalling "connect" goes unanswered and the connection
  // times out with the document-sharing error reply.
  assert.equal(await p.open('sig', '/signaling', offered), true);
  assert.equal(await p.protocol('sig'), 'echo-protocol');
  await p.send('sig', { action: 'connect', connect_id: 'room-2', metadata: '{"session":"sid-carol","token":"tok-carol"}' });
  const timeout = await p.waitType('sig', 'RECEIVE_ERROR', 0, 8_000);
  assert.equal(timeout.text, '{"type":"RECEIVE_ERROR","payload":{"code":"AUTH_TIMEOUT"}}');
  assert.deepEqual(await p.texts('sig'), [timeout.text]);
});
