#!/usr/bin/env node
// A development stand-in for the suite's web application: the programs that
// brindle calls (document-sharing commands, the web-meeting webhook, the
// assistant's session check and save program) and a chat-completion service.
// It answers from a small JSON description of users, sessions and meetings and
// records every request it receives, so that a developer or a test can see
// exactly what brindle sent.
//
// It also serves the demo pages of tools/standin/demo under /demo/: plain
// HTML and JavaScript that talk to a brindle from the browser.
//
// Started from the command line (see --help) or imported by tests
// (startStandin).
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const DEFAULT_FIXTURE = {
  users: [
    { id: 'alice', user_type: 'user' },
    { id: 'bob', user_type: 'user' },
    { id: 'carol', user_type: 'user' },
    { id: 'dave', user_type: 'user' },
    { id: 'guest1', user_type: 'guest' },
  ],
  sessions: [
    { session_id: 'sid-alice', token: 'tok-alice', user_id: 'alice' },
    { session_id: 'sid-bob', token: 'tok-bob', user_id: 'bob' },
    { session_id: 'sid-carol', token: 'tok-carol', user_id: 'carol' },
    { session_id: 'sid-dave', token: 'tok-dave', user_id: 'dave' },
    { session_id: 'sid-guest1', token: 'tok-guest1', user_id: 'guest1' },
  ],
  meetings: [
    {
      module: 'cabinet',
      id: 'meeting-1',
      data_id: 'data-1',
      presenter_id: 'alice',
      current_status: 'begin',
      participants: ['alice', 'bob', 'carol', 'dave'],
    },
  ],
  // When set, the chat endpoint refuses requests that do not carry this key.
  chat: { access_key: '' },
};

// The suite's programs, by the last segment of their path.
const DOCUMENT_PROGRAM = 'tvxarsvwr.cgi';
const ASSISTANT_PROGRAM = 'tvxargpt.cgi';
const WEBHOOK_PROGRAM = 'zvmtgrwebhook.cgi';
// A chat model name that makes the chat endpoint answer with an error object.
const FAILING_MODEL = 'stand-in-error';
// The demo pages: the files of one directory, nothing below it.
const DEMO_DIR = path.join(path.dirname(fileURLToPath(import.meta.url)), 'demo');
const DEMO_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

// Decodes a URL query component: "+" is a blank, %XX a byte.
function decodeComponent(text) {
  try {
    return decodeURIComponent(String(text).replace(/\+/g, ' '));
  } catch {
    return null;
  }
}

function parseCookies(header) {
  const cookies = {};
  for (const part of String(header || '').split(';')) {
    const eq = part.indexOf('=');
    if (eq < 0) continue;
    cookies[part.slice(0, eq).trim()] = part.slice(eq + 1).trim();
  }
  return cookies;
}

function parseJSON(text) {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

class Standin {
  constructor(fixture, recordFile) {
    this.fixture = { ...DEFAULT_FIXTURE, ...(fixture || {}) };
    this.recordFile = recordFile || '';
    this.requests = [];
    this.contents = [];
    this.nextContentId = 1;
    this.waiters = [];
  }

  user(id) {
    return (this.fixture.users || []).find((u) => u.id === id);
  }

  sessionById(sessionId) {
    return (this.fixture.sessions || []).find((s) => s.session_id === sessionId);
  }

  meeting(module, id) {
    return (this.fixture.meetings || []).find((m) => m.module === module && m.id === id);
  }

  meetingByData(module, dataId) {
    return (this.fixture.meetings || []).find((m) => m.module === module && m.data_id === dataId);
  }

  // The session named by the qzvSid cookie, when the request also carries its
  // token as a parameter name with the value "1".
  authorisedSession(cookies, params) {
    const sid = decodeComponent(cookies.qzvSid ?? '');
    const session = sid === null ? undefined : this.sessionById(sid);
    if (!session) return undefined;
    return params.get(session.token) === '1' ? session : undefined;
  }

  record(entry) {
    entry.seq = this.requests.length + 1;
    this.requests.push(entry);
    if (this.recordFile) fs.appendFileSync(this.recordFile, JSON.stringify(entry) + '\n');
    const still = [];
    for (const w of this.waiters) (w.match(entry) ? w.resolve(entry) : still.push(w));
    this.waiters = still;
  }

  // Resolves with the first recorded request (past or future) that matches.
  waitForRequest(match, timeoutMs = 10000) {
    const found = this.requests.find(match);
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const waiter = { match, resolve };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        reject(new Error('stand-in: no matching request within ' + timeoutMs + ' ms'));
      }, timeoutMs);
      waiter.resolve = (e) => {
        clearTimeout(timer);
        resolve(e);
      };
      this.waiters.push(waiter);
    });
  }

  handle(req, body) {
    const url = new URL(req.url, 'http://stand-in');
    const program = url.pathname.split('/').pop();
    const cookies = parseCookies(req.headers.cookie);
    const entry = {
      time: new Date().toISOString(),
      method: req.method,
      path: url.pathname,
      query: Object.fromEntries(url.searchParams),
      headers: req.headers,
      cookies,
      body,
    };
    let answer;
    if (url.pathname.startsWith('/standin/')) return this.control(req.method, url.pathname);
    if (program === DOCUMENT_PROGRAM && req.method === 'GET') {
      answer = this.documentCommand(url.searchParams, cookies);
    } else if (program === ASSISTANT_PROGRAM && req.method === 'GET') {
      answer = this.sessionCheck(url.searchParams, cookies);
    } else if (program === ASSISTANT_PROGRAM && req.method === 'POST') {
      const form = new URLSearchParams(body);
      entry.form = Object.fromEntries(form);
      answer = this.saveContent(form, cookies);
    } else if (program === WEBHOOK_PROGRAM && req.method === 'POST') {
      entry.json = parseJSON(body);
      answer = this.webhook(entry.json);
    } else if (url.pathname.endsWith('/chat/completions') && req.method === 'POST') {
      entry.json = parseJSON(body);
      answer = this.chat(req.headers, entry.json);
    } else {
      answer = { status: 404, body: { status: 'ng', error: 'no such program' } };
    }
    entry.answer = answer;
    this.record(entry);
    return answer;
  }

  control(method, pathname) {
    if (pathname === '/standin/requests' && method === 'GET') return { status: 200, body: this.requests };
    if (pathname === '/standin/requests' && method === 'DELETE') {
      this.requests = [];
      return { status: 200, body: { status: 'ok' } };
    }
    if (pathname === '/standin/contents' && method === 'GET') return { status: 200, body: this.contents };
    if (pathname === '/standin/fixture' && method === 'GET') return { status: 200, body: this.fixture };
    return { status: 404, body: { status: 'ng', error: 'no such control path' } };
  }

  // svwrlogindetail, svwrmeetingdetail, svwrmeetingparticipantslist.
  documentCommand(params, cookies) {
    const session = this.authorisedSession(cookies, params);
    if (!session) return { status: 200, body: { status: 'ng', error: 'invalid session' } };
    const user = this.user(session.user_id) || { id: session.user_id, user_type: 'user' };
    switch (params.get('cmd')) {
      case 'svwrlogindetail':
        return { status: 200, body: { status: 'ok', id: user.id, user_type: user.user_type } };
      case 'svwrmeetingdetail': {
        const m = this.meeting(params.get('module'), params.get('id'));
        if (!m || !(m.participants || []).includes(user.id)) {
          return { status: 200, body: { status: 'ng', error: 'no access to the meeting' } };
        }
        const body = { status: 'ok', data_id: m.data_id, presenter_id: m.presenter_id };
        body.current_status = m.current_status;
        return { status: 200, body };
      }
      case 'svwrmeetingparticipantslist': {
        const m = this.meetingByData(params.get('module'), params.get('data_id'));
        if (!m) return { status: 200, body: { status: 'ng', error: 'no such meeting' } };
        const item = (m.participants || []).map((id) => ({ id }));
        return { status: 200, body: { status: 'ok', list: { item } } };
      }
      default:
        return { status: 200, body: { status: 'ng', error: 'unknown command' } };
    }
  }

  // GET tvxargpt.cgi?cmd=gptsessioncheck with the session in the cookie.
  sessionCheck(params, cookies) {
    if (params.get('cmd') !== 'gptsessioncheck') {
      return { status: 200, body: { status: 'ng', error: 'unknown command' } };
    }
    const sid = decodeComponent(cookies.qzvSid ?? '');
    const session = sid === null ? undefined : this.sessionById(sid);
    if (!session) return { status: 200, body: { status: 'ng', error: 'invalid session' } };
    return { status: 200, body: { status: 'ok', id: session.user_id } };
  }

  // POST tvxargpt.cgi, the form of "gptcontentsend".
  saveContent(form, cookies) {
    if (form.get('cmd') !== 'gptcontentsend') {
      return { status: 200, body: { status: 'ng', error: 'unknown command' } };
    }
    const session = this.authorisedSession(cookies, form);
    if (!session) return { status: 200, body: { status: 'ng', error: 'invalid session' } };
    const id = String(this.nextContentId++);
    this.contents.push({
      id,
      user_id: session.user_id,
      content: form.get('content') ?? '',
      failure: form.get('failure') ?? '',
      my_content: form.get('my_content') ?? '',
    });
    return { status: 200, body: { status: 'ok', id } };
  }

  // The web-meeting webhook: authorisation requests and "connection.destroyed".
  webhook(request) {
    if (!isObject(request)) return { status: 400, body: { error: 'body is not a JSON object' } };
    if (request.type === 'connection.destroyed') return { status: 200, body: {} };
    const metadata = typeof request.metadata === 'string' ? parseJSON(request.metadata) : undefined;
    if (!isObject(metadata)) return { status: 200, body: { allowed: false, reason: 'INVALID_METADATA' } };
    const sid = decodeComponent(metadata.session ?? '');
    const token = decodeComponent(metadata.token ?? '');
    const session = sid === null ? undefined : this.sessionById(sid);
    if (!session || session.token !== token) {
      return { status: 200, body: { allowed: false, reason: 'INVALID_SESSION' } };
    }
    if (request.user_id && request.user_id !== session.user_id) {
      return { status: 200, body: { allowed: false, reason: 'USER_MISMATCH' } };
    }
    const connectId = decodeComponent(request.connect_id ?? '');
    const event_metadata = { connect_id: connectId, user_id: session.user_id };
    return { status: 200, body: { allowed: true, event_metadata } };
  }

  // The chat completions operation: answers with the conversation it received,
  // in the order received, so that a caller can check what it sent.
  chat(headers, request) {
    const key = (this.fixture.chat || {}).access_key || '';
    const bearer = String(headers.authorization || '').replace(/^Bearer /, '');
    const given = headers['api-key'] || bearer;
    if (key && given !== key) {
      const error = { code: 'invalid_api_key', message: 'stand-in: wrong access key' };
      return { status: 401, body: { error } };
    }
    if (!isObject(request) || !Array.isArray(request.messages)) {
      const error = { code: 'invalid_request', message: 'stand-in: no messages' };
      return { status: 400, body: { error } };
    }
    if (request.model === FAILING_MODEL) {
      const error = { code: 'rate_limit_exceeded', message: 'stand-in: rate limited' };
      return { status: 429, body: { error } };
    }
    const said = request.messages.map((m) => `${m.role}: ${m.content}`).join(' | ');
    const message = { role: 'assistant', content: `stand-in answer to [${said}]` };
    return {
      status: 200,
      body: {
        id: 'chatcmpl-standin-' + (this.requests.length + 1),
        object: 'chat.completion',
        created: Math.floor(Date.now() / 1000),
        model: String(request.model ?? ''),
        usage: { completion_tokens: 1, prompt_tokens: request.messages.length, total_tokens: 2 },
        choices: [{ index: 0, finish_reason: 'stop', message }],
      },
    };
  }
}

// GET /demo/NAME: a file of the demo directory, or null when the path is not
// one. /demo/ is its index page.
function demoFile(method, pathname) {
  if (pathname === '/demo') return { status: 301, headers: { Location: '/demo/' }, body: '' };
  if (!pathname.startsWith('/demo/')) return null;
  const name = pathname.slice('/demo/'.length) || 'index.html';
  const file = path.join(DEMO_DIR, name);
  const type = DEMO_TYPES[path.extname(file)];
  if (method !== 'GET' || !type || path.dirname(file) !== DEMO_DIR || !fs.existsSync(file)) {
    return { status: 404, headers: { 'Content-Type': 'text/plain' }, body: 'not found\n' };
  }
  return { status: 200, headers: { 'Content-Type': type, 'Cache-Control': 'no-store' }, body: fs.readFileSync(file) };
}

// Starts the stand-in on host:port (port 0: any free port). Resolves with an
// object giving its base URL, the recorded requests and close().
export async function startStandin({ host = '127.0.0.1', port = 0, fixture, recordFile } = {}) {
  const standin = new Standin(fixture, recordFile);
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const demo = demoFile(req.method, new URL(req.url, 'http://stand-in').pathname);
      if (demo) {
        res.writeHead(demo.status, { ...demo.headers, 'Content-Length': Buffer.byteLength(demo.body) });
        res.end(demo.body);
        return;
      }
      const answer = standin.handle(req, Buffer.concat(chunks).toString('utf8'));
      const text = JSON.stringify(answer.body);
      res.writeHead(answer.status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
      res.end(text);
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, resolve);
  });
  const actual = server.address().port;
  const base = `http://${host.includes(':') ? `[${host}]` : host}:${actual}`;
  return {
    port: actual,
    url: base,
    // The URLs to put into redudev.conf (the other programs sit beside the webhook).
    webhookURL: `${base}/cgi-bin/tvxa/${WEBHOOK_PROGRAM}`,
    vodeCGIURL: `${base}/cgi-bin/tvxa/${DOCUMENT_PROGRAM}`,
    chatURL: `${base}/v1/chat/completions`,
    demoURL: `${base}/demo/`,
    requests: () => standin.requests,
    contents: () => standin.contents,
    waitForRequest: (match, timeoutMs) => standin.waitForRequest(match, timeoutMs),
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      }),
  };
}

const USAGE = `usage: node tools/standin/standin.mjs [--host H] [--port N] [--fixture FILE] [--record FILE]

  --host H        address to listen on (default 127.0.0.1)
  --port N        port to listen on (default 8088; 0 picks a free one)
  --fixture FILE  users, sessions, meetings and chat key as JSON (default: built-in,
                  the same as standin.example.json)
  --record FILE   append every received request to FILE as one JSON line

Every request is also listed by GET /standin/requests; stored assistant answers by
GET /standin/contents. The demo pages are at /demo/.`;

function parseArgs(argv) {
  const opts = { host: '127.0.0.1', port: 8088, fixture: undefined, recordFile: '' };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--host') opts.host = next();
    else if (a === '--port') opts.port = Number(next());
    else if (a === '--fixture') opts.fixture = JSON.parse(fs.readFileSync(next(), 'utf8'));
    else if (a === '--record') opts.recordFile = next();
    else if (a === '--help' || a === '-h') opts.help = true;
    else throw new Error(`unknown argument ${a}`);
  }
  if (!Number.isInteger(opts.port) || opts.port < 0 || opts.port > 65535) throw new Error('invalid --port');
  return opts;
}

async function main() {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (e) {
    console.error(`standin: ${e.message}\n${USAGE}`);
    process.exit(2);
  }
  if (opts.help) {
    console.log(USAGE);
    return;
  }
  const s = await startStandin(opts);
  console.log(`standin: listening on ${s.url}`);
  console.log(`  nodeWebhookURL=${s.webhookURL}`);
  console.log(`  vodeCGIURL=${s.vodeCGIURL}`);
  console.log(`  chat endpoint: ${s.chatURL}`);
  console.log(`  demo pages: ${s.url}/demo/`);
  const stop = () => s.close().then(() => process.exit(0));
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) main();
