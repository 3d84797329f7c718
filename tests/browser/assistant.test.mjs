// The assistant in a real browser: a user's two pages identify themselves on
// /gpt-collaboration; a conversation handed to /gpt-content-send is answered by
// the stand-in's chat service, stored through the stand-in's save program, and
// both pages (and no page of another user) are told.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startJourney, stopJourney, clientPage } from './harness/journey.mjs';

let env;
let failed = false;
before(async () => {
  env = await startJourney({ fixture: { chat: { access_key: 'chat-key' } } });
});
after(() => stopJourney(env, { printLogs: failed || !!process.env.BRINDLE_BROWSER_VERBOSE }));

async function assistantPage(name, user) {
  const p = await clientPage(env, name);
  assert.equal(await p.open('gpt', '/gpt-collaboration', ['gpt-collaboration-protocol']), true);
  assert.equal(await p.protocol('gpt'), 'gpt-collaboration-protocol');
  await p.send('gpt', { action: 'connect', user_id: user, session_id: `sid-${user}` });
  await p.page.waitForFunction(() => window.channels.gpt.received.length > 0);
  assert.deepEqual(await p.texts('gpt'), ['{"status":"ok"}']);
  return p;
}

// Hands a conversation over as the suite does: the JSON document percent-encoded.
async function handOver(model) {
  const data = {
    session: 'sid-bob',
    token: 'tok-bob',
    endpoint: env.standin.chatURL,
    access_key: 'chat-key',
    model,
    messages: [
      { from: 'user', content: 'first question' },
      { from: 'assistant', content: 'first answer' },
      { from: 'user', content: 'second question, 100% + more' },
    ],
  };
  const res = await fetch(`${env.brindle.httpURL}/gpt-content-send`, {
    method: 'POST',
    body: encodeURIComponent(JSON.stringify({ data })),
  });
  assert.equal(res.status, 200);
  assert.deepEqual(await res.json(), { status: 'ok' });
}

test('both pages of the user hear of the stored answer', { timeout: 90_000 }, async (t) => {
  t.after(() => (failed ||= !t.passed));
  const bob1 = await assistantPage('bob-1', 'bob');
  const bob2 = await assistantPage('bob-2', 'bob');
  const carol = await assistantPage('carol', 'carol');
  const check = env.standin.requests().find((r) => r.query.cmd === 'gptsessioncheck' && r.cookies.qzvSid === 'sid-bob');
  assert.ok(check, 'the session check reached the stand-in');

  await handOver('test-model');
  for (const p of [bob1, bob2]) {
    const notice = await p.waitType('gpt', 'completed_answer_from_gpt', 1, 20_000);
    assert.deepEqual(notice.json, { action: 'completed_answer_from_gpt', status: 'ok', id: '1' });
  }
  const chat = env.standin.requests().find((r) => r.path === '/v1/chat/completions');
  assert.equal(chat.headers.authorization, 'Bearer chat-key');
  assert.deepEqual(chat.json, {
    model: 'test-model',
    messages: [
      { role: 'user', content: 'second question, 100% + more' },
      { role: 'assistant', content: 'first answer' },
      { role: 'user', content: 'first question' },
    ],
  });
  assert.deepEqual(env.standin.contents(), [
    {
      id: '1',
      user_id: 'bob',
      content: 'stand-in answer to [user: second question, 100% + more | assistant: first answer | user: first question]',
      failure: 'off',
      my_content: 'off',
    },
  ]);

  // A refusal of the chat service is stored as a failure and announced too.
  await handOver('stand-in-error');
  for (const p of [bob1, bob2]) {
    const notice = await p.waitType('gpt', 'completed_answer_from_gpt', 2, 20_000);
    assert.deepEqual(notice.json, { action: 'completed_answer_from_gpt', status: 'ok', id: '2' });
  }
  assert.deepEqual(env.standin.contents()[1], {
    id: '2',
    user_id: 'bob',
    content: 'stand-in: rate limited',
    failure: 'on',
    my_content: 'off',
  });
  assert.deepEqual(await carol.texts('gpt'), ['{"status":"ok"}'], "another user's page hears nothing");
});
