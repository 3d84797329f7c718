// A stand-in for Google's token endpoint and FCM that speaks HTTP/2 over TLS
// only, for tests and benchmarks. Node's own http2 module, nothing installed.
//
//   node fakeFcmH2.js CONFIG_JSON
//
// CONFIG_JSON: {"cert", "key": PEM files; "publicKey": PEM file of the service
// account; "clientEmail", "project"; "delayMs": wait before every FCM answer;
// "stats": file written on SIGTERM}. Prints "port <n>" once it listens.
// FCM answers by the token's first word: "unreg…" UNREGISTERED, "bad…"
// INVALID_ARGUMENT, anything else success.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const http2 = require('http2');

const config = JSON.parse(process.argv[2]);
const publicKey = fs.readFileSync(config.publicKey);
const issued = new Set();
const stats = {
  sessions: 0, maxStreamsPerSession: 0, maxInFlight: 0, sends: 0, validateOnly: 0,
  tokenRequests: 0, refusals: [], tokens: 0, nonH2: 0, streamErrors: 0,
};
const seenTokens = new Set();
let inFlight = 0;

function b64url(text) { return Buffer.from(text, 'base64url'); }

function checkAssertion(form) {
  if (form.get('grant_type') !== 'urn:ietf:params:oauth:grant-type:jwt-bearer') return 'wrong grant_type';
  const parts = (form.get('assertion') || '').split('.');
  if (parts.length !== 3) return 'assertion is not a JWT';
  const claims = JSON.parse(b64url(parts[1]).toString());
  if (claims.iss !== config.clientEmail || claims.scope !== 'https://www.googleapis.com/auth/firebase.messaging') {
    return 'wrong claims';
  }
  const signed = Buffer.from(parts[0] + '.' + parts[1]);
  if (!crypto.verify('RSA-SHA256', signed, publicKey, b64url(parts[2]))) return 'bad signature';
  return '';
}

function fcmError(status, code) {
  return [status, JSON.stringify({error: {code: status, message: 'test refusal: ' + code, details: [
    {'@type': 'type.googleapis.com/google.firebase.fcm.v1.FcmError', errorCode: code}]}})];
}

function answer(stream, status, body) {
  if (stream.destroyed) return;
  stream.respond({':status': status, 'content-type': 'application/json; charset=UTF-8'});
  stream.end(body);
}

function handleToken(stream, body) {
  stats.tokenRequests++;
  const problem = checkAssertion(new URLSearchParams(body));
  if (problem) {
    stats.refusals.push(problem);
    return answer(stream, 400, JSON.stringify({error: 'invalid_grant', error_description: problem}));
  }
  const token = 'ya29.h2-' + crypto.randomBytes(12).toString('hex');
  issued.add(token);
  answer(stream, 200, JSON.stringify({access_token: token, expires_in: 3599, token_type: 'Bearer'}));
}

function handleSend(stream, headers, body) {
  const auth = headers['authorization'] || '';
  if (!auth.startsWith('Bearer ') || !issued.has(auth.slice(7))) {
    return answer(stream, 401, '{"error":{"code":401,"status":"UNAUTHENTICATED"}}');
  }
  const request = JSON.parse(body);
  stats.sends++;
  if (request.validate_only === true) stats.validateOnly++;
  const token = request.message.token;
  seenTokens.add(token);
  inFlight++;
  stats.maxInFlight = Math.max(stats.maxInFlight, inFlight);
  setTimeout(() => {
    inFlight--;
    let [status, reply] = [200, JSON.stringify({name: `projects/${config.project}/messages/${stats.sends}`})];
    if (token.startsWith('unreg')) [status, reply] = fcmError(404, 'UNREGISTERED');
    if (token.startsWith('bad')) [status, reply] = fcmError(400, 'INVALID_ARGUMENT');
    answer(stream, status, reply);
  }, config.delayMs || 0);
}

const server = http2.createSecureServer({
  cert: fs.readFileSync(config.cert), key: fs.readFileSync(config.key), allowHTTP1: false,
});
server.on('session', (session) => {
  stats.sessions++;
  let open = 0;
  session.on('stream', (stream) => {
    open++;
    stats.maxStreamsPerSession = Math.max(stats.maxStreamsPerSession, open);
    stream.on('close', () => { open--; });
  });
});
server.on('stream', (stream, headers) => {
  // A stream the server refused or the client reset: counted, not fatal.
  stream.on('error', () => { stats.streamErrors++; });
  const chunks = [];
  stream.on('data', (c) => chunks.push(c));
  stream.on('end', () => {
    const body = Buffer.concat(chunks).toString();
    const path = headers[':path'];
    if (headers[':method'] === 'POST' && path === '/token') return handleToken(stream, body);
    if (headers[':method'] === 'POST' && path === `/v1/projects/${config.project}/messages:send`) {
      return handleSend(stream, headers, body);
    }
    answer(stream, 404, '{"error":{"code":404,"status":"NOT_FOUND"}}');
  });
});
server.on('unknownProtocol', (socket) => { stats.nonH2++; socket.destroy(); });

process.on('SIGTERM', () => {
  stats.tokens = seenTokens.size;
  fs.writeFileSync(config.stats, JSON.stringify(stats));
  process.exit(0);
});
server.listen(0, '127.0.0.1', () => { process.stdout.write(`port ${server.address().port}\n`); });
