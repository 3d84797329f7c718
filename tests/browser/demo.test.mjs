// The stand-in's demo pages in a real browser, against a real brindle: the
// presenter's pointer on the document-sharing page reaches the attendees'
// canvases, and two call pages negotiate WebRTC through /signaling and chat
// over a data channel. Screenshots of the pages go to a temporary directory
// that the test prints and leaves in place.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startJourney, stopJourney } from './harness/journey.mjs';

let env;
let shots;
let failed = false;
before(async () => {
  env = await startJourney();
  shots = fs.mkdtempSync(path.join(os.tmpdir(), 'brindle-demo-'));
  console.log(`screenshots of the demo pages: ${shots}`);
});
after(() => stopJourney(env, { printLogs: failed || !!process.env.BRINDLE_BROWSER_VERBOSE }));

// Opens a demo page as `user`, pointed at the brindle under test.
async function demoPage(file, user, params = {}) {
  const page = await env.browser.newPage(`${file} ${user}`);
  const query = new URLSearchParams({ server: env.brindle.wsURL, user, ...params });
  await page.goto(`${env.standin.demoURL}${file}?${query}`);
  return page;
}

async function screenshot(page, name) {
  const file = path.join(shots, name);
  await page.screenshot({ path: file, fullPage: true });
  console.log(`saved ${file}`);
}

test('the stand-in serves the demo pages and nothing beside them', async () => {
  const index = await fetch(env.standin.demoURL);
  assert.equal(index.status, 200);
  assert.match(await index.text(), /call\.html/);
  assert.equal((await fetch(env.standin.url + '/demo', { redirect: 'manual' })).headers.get('location'), '/demo/');
  for (const p of ['/demo/../standin.mjs', '/demo/%2e%2e/standin.mjs', '/demo/missing.html', '/demo/standin.example.json']) {
    assert.equal((await fetch(env.standin.url + p)).status, 404, p);
  }
});

test('document sharing: the presenter moves the pointer, the attendees follow, the role is taken over', { timeout: 60_000 }, async (t) => {
  t.after(() => (failed ||= !t.passed));
  const pages = {};
  for (const user of ['alice', 'bob', 'carol']) {
    pages[user] = await demoPage('vode.html', user);
    await pages[user].waitForFunction(() => window.demo.status === 'joined', null, { timeout: 10_000 });
  }
  const { alice, bob, carol } = pages;
  assert.equal(await alice.evaluate(() => window.demo.presenter), 'alice');
  assert.equal(await alice.isVisible('#take'), false);
  assert.equal(await bob.isVisible('#take'), true);

  // The mouse crosses the presenter's canvas and stops at (480, 120) of its 640 x 400.
  const box = await alice.locator('#page').boundingBox();
  await alice.mouse.move(box.x + box.width * 0.1, box.y + box.height * 0.9);
  await alice.mouse.move(box.x + box.width * 0.75, box.y + box.height * 0.3, { steps: 8 });
  assert.deepEqual(await alice.evaluate(() => window.demo.pointer), { x: 480, y: 120 });

  for (const attendee of [bob, carol]) {
    await attendee.waitForFunction(() => window.demo.pointer?.x === 480 && window.demo.pointer?.y === 120, null, {
      timeout: 10_000,
    });
    // The pointer is drawn there: red at its centre.
    const [r, g, b] = await attendee.evaluate(() => [...document.getElementById('page').getContext('2d').getImageData(480, 120, 1, 1).data]);
    assert.ok(r > 180 && g < 90 && b < 90, `pointer colour at (480, 120): ${[r, g, b]}`);
  }
  assert.deepEqual(await bob.evaluate(() => window.demo.errors), []);
  await screenshot(alice, 'vode-presenter.png');
  await screenshot(bob, 'vode-attendee.png');

  // Bob takes the presenter role with the button; his pointer now reaches Alice.
  await bob.click('#take');
  for (const p of [alice, bob, carol]) await p.waitForFunction(() => window.demo.presenter === 'bob', null, { timeout: 10_000 });
  const bobBox = await bob.locator('#page').boundingBox();
  await bob.mouse.move(bobBox.x + bobBox.width * 0.25, bobBox.y + bobBox.height * 0.5, { steps: 4 });
  await alice.waitForFunction(() => window.demo.pointer?.x === 160 && window.demo.pointer?.y === 200, null, { timeout: 10_000 });
  for (const p of Object.values(pages)) await p.close();
});

test('call: two pages negotiate through /signaling and chat over a data channel', { timeout: 90_000 }, async (t) => {
  t.after(() => (failed ||= !t.passed));
  const alice = await demoPage('call.html', 'alice', { room: 'demo-test' });
  await alice.waitForFunction(() => window.call.status === 'in room demo-test', null, { timeout: 10_000 });
  const bob = await demoPage('call.html', 'bob', { room: 'demo-test' });
  const chatOpen = () => Object.values(window.call.peers).some((p) => p.channel === 'open');
  await alice.waitForFunction(chatOpen, null, { timeout: 30_000 });
  await bob.waitForFunction(chatOpen, null, { timeout: 30_000 });
  assert.deepEqual(Object.values(await alice.evaluate(() => window.call.peers)).map((p) => p.user), ['bob']);

  // Typed and sent with the button on one side, with Enter on the other.
  await bob.fill('#message', 'hello from bob');
  await bob.click('#send');
  await alice.waitForFunction(
    ([from, text]) => window.call.chat.some((m) => m.from === from && m.text === text),
    ['bob', 'hello from bob'],
    { timeout: 10_000 },
  );
  await alice.fill('#message', 'hi bob');
  await alice.press('#message', 'Enter');
  await bob.waitForFunction(
    ([from, text]) => window.call.chat.some((m) => m.from === from && m.text === text),
    ['alice', 'hi bob'],
    { timeout: 10_000 },
  );
  assert.deepEqual(await bob.evaluate(() => window.call.chat), [
    { from: 'bob', text: 'hello from bob' },
    { from: 'alice', text: 'hi bob' },
  ]);
  assert.deepEqual(await alice.evaluate(() => window.call.errors), []);
  await screenshot(alice, 'call-alice.png');
  await screenshot(bob, 'call-bob.png');
});
