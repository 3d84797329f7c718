// The harness on its own, without brindle: the stand-in answers each program as
// brindle calls it, and this Chromium can open a WebRTC data channel between two
// pages on this machine with the flags the journeys use.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStandin } from '../../tools/standin/standin.mjs';
import { launchBrowser } from './harness/browser.mjs';
import { startPageServer } from './harness/pages.mjs';

let standin;
before(async () => {
  standin = await startStandin({ fixture: { chat: { access_key: 'chat-key' } } });
});
after(() => standin?.close());

async function call(path, { method = 'GET', cookie, body, headers = {} } = {}) {
  const res = await fetch(standin.url + path, {
    method,
    body,
    headers: { ...(cookie ? { Cookie: cookie } : {}), ...headers },
  });
  return { status: res.status, json: await res.json() };
}

const DIR = '/cgi-bin/tvxa/';
const enc = (v) => encodeURIComponent(v);

test('stand-in answers the suite programs as brindle calls them', async () => {
  const cases = [
    {
      name: 'login detail',
      path: `${DIR}tvxarsvwr.cgi?cmd=svwrlogindetail&tok-alice=1`,
      cookie: 'qzvSid=sid-alice',
      want: { status: 'ok', id: 'alice', user_type: 'user' },
    },
    {
      name: 'login detail with the token as a value only',
      path: `${DIR}tvxarsvwr.cgi?cmd=svwrlogindetail&token=tok-alice`,
      cookie: 'qzvSid=sid-alice',
      want: { status: 'ng', error: 'invalid session' },
    },
    {
      name: 'login detail of a guest',
      path: `${DIR}tvxarsvwr.cgi?cmd=svwrlogindetail&tok-guest1=1`,
      cookie: 'qzvSid=sid-guest1',
      want: { status: 'ok', id: 'guest1', user_type: 'guest' },
    },
    {
      name: 'meeting detail',
      path: `${DIR}tvxarsvwr.cgi?cmd=svwrmeetingdetail&id=meeting-1&module=cabinet&tok-bob=1`,
      cookie: 'qzvSid=sid-bob',
      want: { status: 'ok', data_id: 'data-1', presenter_id: 'alice', current_status: 'begin' },
    },
    {
      name: 'meeting detail for a non-participant',
      path: `${DIR}tvxarsvwr.cgi?cmd=svwrmeetingdetail&id=meeting-1&module=cabinet&tok-guest1=1`,
      cookie: 'qzvSid=sid-guest1',
      want: { status: 'ng', error: 'no access to the meeting' },
    },
    {
      name: 'participants list',
      path: `${DIR}tvxarsvwr.cgi?cmd=svwrmeetingparticipantslist&data_id=data-1&module=cabinet&tok-bob=1`,
      cookie: 'qzvSid=sid-bob',
      want: { status: 'ok', list: { item: [{ id: 'alice' }, { id: 'bob' }, { id: 'carol' }, { id: 'dave' }] } },
    },
    {
      name: 'assistant session check',
      path: `${DIR}tvxargpt.cgi?cmd=gptsessioncheck`,
      cookie: `qzvSid=${enc('sid-carol')}`,
      want: { status: 'ok', id: 'carol' },
    },
    {
      name: 'assistant session check of an unknown session',
      path: `${DIR}tvxargpt.cgi?cmd=gptsessioncheck`,
      cookie: 'qzvSid=sid-nobody',
      want: { status: 'ng', error: 'invalid session' },
    },
  ];
  for (const c of cases) {
    const got = await call(c.path, { cookie: c.cookie });
    assert.equal(got.status, 200, c.name);
    assert.deepEqual(got.json, c.want, c.name);
  }
});

test('stand-in webhook approves known sessions and keeps event metadata', async () => {
  const post = (body) => call(`${DIR}zvmtgrwebhook.cgi`, { method: 'POST', body: JSON.stringify(body) });
  const auth = (metadata, user_id = 'bob') => ({
    client_id: 'c1',
    connect_id: 'room+1',
    metadata: JSON.stringify(metadata),
    multistream: false,
    role: 'normal',
    user_id,
  });
  let got = await post(auth({ session: enc('sid-bob'), token: enc('tok-bob') }));
  assert.deepEqual(got.json, { allowed: true, event_metadata: { connect_id: 'room 1', user_id: 'bob' } });
  got = await post(auth({ session: 'sid-bob', token: 'tok-alice' }));
  assert.deepEqual(got.json, { allowed: false, reason: 'INVALID_SESSION' });
  got = await post(auth({ session: 'sid-bob', token: 'tok-bob' }, 'alice'));
  assert.deepEqual(got.json, { allowed: false, reason: 'USER_MISMATCH' });
  got = await post({ client_id: 'c1', connect_id: 'room 1', event_metadata: {}, type: 'connection.destroyed' });
  assert.deepEqual(got, { status: 200, json: {} });
});

test('stand-in stores assistant answers and answers chat requests', async () => {
  const form = 'cmd=gptcontentsend&content=an+answer&failure=off&my_content=off&tok-dave=1';
  let got = await call(`${DIR}tvxargpt.cgi`, { method: 'POST', cookie: 'qzvSid=sid-dave', body: form });
  assert.equal(got.json.status, 'ok');
  assert.deepEqual(standin.contents().at(-1), {
    id: got.json.id,
    user_id: 'dave',
    content: 'an answer',
    failure: 'off',
    my_content: 'off',
  });
  got = await call(`${DIR}tvxargpt.cgi`, { method: 'POST', cookie: 'qzvSid=sid-dave', body: 'cmd=gptcontentsend&content=x' });
  assert.deepEqual(got.json, { status: 'ng', error: 'invalid session' });

  const chat = { model: 'm', messages: [{ role: 'user', content: 'second' }, { role: 'user', content: 'first' }] };
  const bearer = { Authorization: 'Bearer chat-key', 'Content-Type': 'application/json' };
  got = await call('/v1/chat/completions', { method: 'POST', headers: bearer, body: JSON.stringify(chat) });
  assert.equal(got.status, 200);
  assert.equal(got.json.choices[0].message.content, 'stand-in answer to [user: second | user: first]');
  got = await call('/v1/chat/completions', { method: 'POST', headers: { 'api-key': 'chat-key' }, body: JSON.stringify(chat) });
  assert.equal(got.status, 200);
  got = await call('/v1/chat/completions', { method: 'POST', headers: { Authorization: 'Bearer nope' }, body: JSON.stringify(chat) });
  assert.equal(got.status, 401);
  assert.equal(got.json.error.code, 'invalid_api_key');
  got = await call('/v1/chat/completions', {
    method: 'POST',
    headers: bearer,
    body: JSON.stringify({ ...chat, model: 'stand-in-error' }),
  });
  assert.equal(got.status, 429);
  assert.equal(got.json.error.message, 'stand-in: rate limited');

  // Every call above was recorded, in order, with what was sent.
  const last = standin.requests().at(-1);
  assert.equal(last.path, '/v1/chat/completions');
  assert.equal(last.json.model, 'stand-in-error');
  const save = standin.requests().find((r) => r.form?.content === 'an answer');
  assert.equal(save.cookies.qzvSid, 'sid-dave');
  assert.equal(save.form['tok-dave'], '1');
});

test('two pages of this Chromium open a WebRTC data channel on this machine', { timeout: 90_000 }, async () => {
  const browser = await launchBrowser();
  const pages = await startPageServer();
  try {
    const [a, b] = [await browser.newPage('a'), await browser.newPage('b')];
    for (const p of [a, b]) {
      await p.goto(pages.page('client.html'));
      await p.waitForFunction(() => window.pageReady === true);
      await p.evaluate(() => {
        window.pc = new RTCPeerConnection({ iceServers: [] });
        window.candidates = [];
        window.got = [];
        pc.onicecandidate = (e) => e.candidate && candidates.push(e.candidate.toJSON());
        pc.ondatachannel = (e) => {
          e.channel.onmessage = (m) => {
            got.push(m.data);
            e.channel.send('pong');
          };
        };
      });
    }
    const offer = await a.evaluate(async () => {
      const dc = pc.createDataChannel('x');
      dc.onopen = () => dc.send('ping');
      dc.onmessage = (m) => got.push(m.data);
      await pc.setLocalDescription(await pc.createOffer());
      return pc.localDescription.toJSON();
    });
    const answer = await b.evaluate(async (o) => {
      await pc.setRemoteDescription(o);
      await pc.setLocalDescription(await pc.createAnswer());
      return pc.localDescription.toJSON();
    }, offer);
    await a.evaluate((d) => pc.setRemoteDescription(d), answer);
    // Trickle the candidates both ways until the pair connects.
    const sent = { a: 0, b: 0 };
    const trickle = async (from, to, key) => {
      const all = await from.evaluate(() => candidates);
      for (const c of all.slice(sent[key])) await to.evaluate((x) => pc.addIceCandidate(x), c);
      sent[key] = all.length;
    };
    const deadline = Date.now() + 20_000;
    while (Date.now() < deadline) {
      await trickle(a, b, 'a');
      await trickle(b, a, 'b');
      const done = (await a.evaluate(() => got)).includes('pong');
      if (done) break;
      await new Promise((r) => setTimeout(r, 200));
    }
    assert.deepEqual(await a.evaluate(() => [pc.connectionState, got]), ['connected', ['pong']]);
    assert.deepEqual(await b.evaluate(() => [pc.connectionState, got]), ['connected', ['ping']]);
  } finally {
    await browser.close();
    await pages.close();
  }
});
