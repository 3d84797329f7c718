// A call that can only go through a TURN relay: brindle gives each web-meeting
// page a time-limited TURN login made with the secret it shares with a real
// coturn, and two pages restricted to relayed candidates exchange data channel
// messages through that coturn. A brindle with another secret hands out logins
// that coturn refuses, and its call fails.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { startJourney, stopJourney, meetingPage as joinMeeting } from './harness/journey.mjs';
import { startBrindle } from './harness/brindle.mjs';
import { startTurnServer } from './harness/turn.mjs';

const SECRET = 'turn-secret-of-the-test';
const TTL = 600;

let turn;
let env;
let failed = false;
before(async () => {
  turn = await startTurnServer({ secret: SECRET });
  env = await startJourney({ settings: settings(SECRET), files: iceFile() });
});
after(async () => {
  const printLogs = failed || !!process.env.BRINDLE_BROWSER_VERBOSE;
  if (printLogs && turn) console.log(`--- TURN server log\n${turn.log()}`);
  await stopJourney(env, { printLogs });
  await turn?.stop();
});

function settings(secret) {
  return { iceServerSharedSecret: secret, iceServerCredentialTTL: String(TTL) };
}

// The default list names port 3478; this coturn listens on a free port, which
// iceservers.conf names. Its first entry is read over the default one (whose
// user name and credential the logins replace); the STUN entry stays as it is.
function iceFile() {
  const list = [{ urls: [`turn:127.0.0.1:${turn.port}?transport=udp`] }, { urls: [`stun:127.0.0.1:${turn.port}`] }];
  return { 'iceservers.conf': JSON.stringify(list) };
}

const meetingPage = (brindle, room, user, role) => joinMeeting(env, { brindle, room, user, role, policy: 'relay' });

// The list brindle must have sent to `user` between the two times (seconds).
function assertLoginList(list, user, from, to) {
  assert.equal(list.length, 2, JSON.stringify(list));
  const [relay, stun] = list;
  assert.deepEqual(stun, { urls: [`stun:127.0.0.1:${turn.port}`], credential: '', username: '' });
  assert.deepEqual(relay.urls, [`turn:127.0.0.1:${turn.port}?transport=udp`]);
  const [expiry, ...rest] = relay.username.split(':');
  assert.equal(rest.join(':'), user);
  assert.ok(Number(expiry) >= from + TTL && Number(expiry) <= to + TTL, `expiry ${expiry} of ${relay.username}`);
  const hmac = crypto.createHmac('sha1', SECRET).update(relay.username).digest('base64');
  assert.equal(relay.credential, hmac);
  return relay.username;
}

// The local and remote candidate types of the pair the connection uses.
const selectedPair = (page, peerId) =>
  page.evaluate(async (id) => {
    const stats = [...(await window.meeting.peers[id].pc.getStats()).values()];
    const transport = stats.find((s) => s.type === 'transport');
    const pair = stats.find((s) => s.id === transport?.selectedCandidatePairId);
    const type = (cid) => stats.find((s) => s.id === cid)?.candidateType;
    return pair ? [type(pair.localCandidateId), type(pair.remoteCandidateId)] : null;
  }, peerId);

const now = () => Math.floor(Date.now() / 1000);

test('two relay-only pages talk through the TURN server with logins from brindle', { timeout: 120_000 }, async (t) => {
  t.after(() => (failed ||= !t.passed));
  const from = now();
  const alice = await meetingPage(env.brindle, 'room-1', 'alice', 'chair');
  const bob = await meetingPage(env.brindle, 'room-1', 'bob', 'normal');
  const aliceId = await alice.evaluate(() => window.meeting.clientId);
  const bobId = await bob.evaluate(() => window.meeting.clientId);

  const connected = (id) => {
    const p = window.meeting.peers[id];
    return p?.pc.connectionState === 'connected' && window.meeting.started.includes(id) && window.meeting.dataMessages.length > 0;
  };
  await alice.waitForFunction(connected, bobId, { timeout: 30_000 });
  await bob.waitForFunction(connected, aliceId, { timeout: 30_000 });
  const to = now();
  assert.deepEqual(await alice.evaluate(() => window.meeting.dataMessages), [{ from: bobId, text: 'hello from bob' }]);
  assert.deepEqual(await bob.evaluate(() => window.meeting.dataMessages), [{ from: aliceId, text: 'hello back from alice' }]);
  // Relayed at both ends: no other candidate was gathered, and the pair in use is relay to relay.
  for (const [page, peerId] of [[alice, bobId], [bob, aliceId]]) {
    assert.deepEqual(await page.evaluate((id) => [...new Set(window.meeting.peers[id].candidateTypes)], peerId), ['relay']);
    assert.deepEqual(await selectedPair(page, peerId), ['relay', 'relay']);
  }

  // Each page got a login of its own: Bob (the offerer) with the peers to offer
  // to, Alice with Bob's offer.
  const bobLogin = assertLoginList(await bob.evaluate(() => window.meeting.offerable.iceServers), 'bob', from, to);
  const offer = (await alice.evaluate(() => window.meeting.channel.received.map((m) => m.json))).find((m) => m?.type === 'offer');
  const aliceLogin = assertLoginList(offer.iceServers, 'alice', from, to);
  assertLoginList(await alice.evaluate(() => window.meeting.offerable.iceServers), 'alice', from, to);

  // coturn accepted both logins and relayed between the two allocations.
  const log = turn.log();
  for (const login of [aliceLogin, bobLogin]) {
    assert.ok(log.includes(`new, realm=<${turn.realm}>, username=<${login}>`), `allocation of ${login}`);
    assert.ok(log.includes(`user <${login}>: incoming packet ALLOCATE processed, success`), `allocation of ${login}`);
    assert.ok(log.includes(`user <${login}>: incoming packet CREATE_PERMISSION processed, success`), `permission of ${login}`);
  }
  await alice.close();
  await bob.close();
});

test('with another secret than the TURN server, the relay-only call fails', { timeout: 90_000 }, async (t) => {
  t.after(() => (failed ||= !t.passed));
  const other = await startBrindle({ standin: env.standin, settings: settings('not-the-turn-secret'), files: iceFile() });
  t.after(() => other.stop());
  const carol = await meetingPage(other, 'room-2', 'carol', 'chair');
  const dave = await meetingPage(other, 'room-2', 'dave', 'normal');
  const carolId = await carol.evaluate(() => window.meeting.clientId);
  const daveId = await dave.evaluate(() => window.meeting.clientId);

  // Each side's allocation is refused (401) and gathering ends without a single
  // candidate: with relayed candidates only, there is nothing to connect.
  const refused = (id) => {
    const p = window.meeting.peers[id];
    return p?.iceErrors.some((e) => e.code === 401) && p.pc.iceGatheringState === 'complete';
  };
  await dave.waitForFunction(refused, carolId, { timeout: 30_000 });
  await carol.waitForFunction(refused, daveId, { timeout: 30_000 });
  for (const [page, peerId] of [[carol, daveId], [dave, carolId]]) {
    const seen = await page.evaluate((id) => ({
      candidates: window.meeting.peers[id].candidateTypes,
      connected: window.meeting.peers[id].pc.connectionState === 'connected',
      data: window.meeting.dataMessages,
      started: window.meeting.started,
    }), peerId);
    assert.deepEqual(seen, { candidates: [], connected: false, data: [], started: [] });
  }
  const log = turn.log();
  for (const user of ['carol', 'dave']) {
    assert.match(log, new RegExp(`user <\\d+:${user}>: incoming packet message processed, error 401: Unauthorized`));
    assert.doesNotMatch(log, new RegExp(`username=<\\d+:${user}>`));
  }
  await carol.close();
  await dave.close();
});
