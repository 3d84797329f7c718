// What every journey needs: the stand-in, a brindle pointed at it, the page
// server and one browser. start() brings them up in that order; stop() takes
// them down in reverse and prints brindle's logs when asked to.
import { startStandin } from '../../../tools/standin/standin.mjs';
import { startBrindle } from './brindle.mjs';
import { launchBrowser } from './browser.mjs';
import { startPageServer } from './pages.mjs';

export async function startJourney({ fixture, settings, files } = {}) {
  const env = {};
  try {
    env.standin = await startStandin({ fixture });
    env.brindle = await startBrindle({ standin: env.standin, settings, files });
    env.pages = await startPageServer();
    env.browser = await launchBrowser();
  } catch (e) {
    await stopJourney(env);
    throw e;
  }
  return env;
}

export async function stopJourney(env, { printLogs = false } = {}) {
  if (!env) return;
  if (env.brindle?.exited()) {
    console.log(`brindle ended during the test: ${JSON.stringify(env.brindle.exited())}\n${env.brindle.output()}`);
  }
  if (printLogs && env.brindle) {
    for (const f of ['redudev.log', 'error.log', 'websocket.log']) console.log(`--- ${f}\n${env.brindle.log(f)}`);
  }
  await env.browser?.close();
  await env.pages?.close();
  await env.brindle?.stop();
  await env.standin?.close();
}

// A meeting.html participant of the stand-in's fixture (session sid-<user>,
// token tok-<user>) that has joined the meeting on /signaling of `brindle`
// (the journey's own by default). `policy` is its ICE transport policy.
export async function meetingPage(env, { room, user, role, policy, brindle = env.brindle }) {
  const page = await env.browser.newPage(user);
  const params = { ws: brindle.wsURL, connect_id: room, user_id: user, role, session: `sid-${user}`, token: `tok-${user}` };
  await page.goto(env.pages.page('meeting.html', policy ? { ...params, policy } : params));
  await page.waitForFunction(() => window.meeting !== undefined);
  const joined = await page.evaluate(() => window.meeting.joined);
  const errors = await page.evaluate(() => window.meeting.errors);
  if (joined !== true) throw new Error(`${user} did not join: ${errors.join('; ')}`);
  return page;
}

// A client.html page with its channels, driven from the test.
export async function clientPage(env, name) {
  const page = await env.browser.newPage(name);
  await page.goto(env.pages.page('client.html'));
  await page.waitForFunction(() => window.pageReady === true);
  const api = {
    page,
    open: (channel, path, protocols) =>
      page.evaluate(([c, url, p]) => window.openChannel(c, url, p ?? undefined), [channel, env.brindle.wsURL + path, protocols ?? null]),
    send: (channel, message) => page.evaluate(([c, m]) => window.send(c, m), [channel, message]),
    waitType: (channel, type, from = 0, ms = 10_000) =>
      page.evaluate(([c, t, f, m]) => window.waitType(c, t, f, m), [channel, type, from, ms]),
    texts: (channel, from = 0) => page.evaluate(([c, f]) => window.texts(c, f), [channel, from]),
    count: (channel) => page.evaluate((c) => window.channels[c].received.length, channel),
    protocol: (channel) => page.evaluate((c) => window.channels[c].protocol, channel),
    closed: (channel) => page.evaluate((c) => window.channels[c].closed, channel),
  };
  return api;
}
