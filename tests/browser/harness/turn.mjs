// Debian's coturn on a free loopback port, checking time-limited logins made with
// a shared secret ("use-auth-secret"), for calls that must go through a TURN
// relay. It relays only on 127.0.0.1 and writes a verbose log that tests read.
import { spawn } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { accepts, freePort } from './brindle.mjs';

export const TURNSERVER = process.env.BRINDLE_TURNSERVER || '/usr/bin/turnserver';

function udpFree(port) {
  return new Promise((resolve) => {
    const s = dgram.createSocket('udp4');
    s.once('error', () => resolve(false));
    s.bind(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}

// A port that is free on 127.0.0.1 for TCP and for UDP: coturn listens on both.
async function freeTurnPort() {
  for (let attempt = 0; attempt < 20; attempt++) {
    const port = await freePort();
    if (await udpFree(port)) return port;
  }
  throw new Error('no loopback port is free for both TCP and UDP');
}

export async function startTurnServer({ secret, realm = 'brindle.test', readyTimeoutMs = 10_000 }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brindle-turn-'));
  const port = await freeTurnPort();
  const logFile = path.join(dir, 'turn.log');
  const conf = [
    'listening-ip=127.0.0.1',
    `listening-port=${port}`,
    'relay-ip=127.0.0.1',
    'use-auth-secret',
    `static-auth-secret=${secret}`,
    `realm=${realm}`,
    'fingerprint',
    // Both pages' relay addresses are on loopback, and each relays to the other's:
    // coturn refuses loopback peers unless told otherwise. This file sets no
    // denied-peer-ip rule that could refuse them again.
    'allow-loopback-peers',
    'no-tls',
    'no-dtls',
    'no-cli',
    'no-rfc5780',
    `log-file=${logFile}`,
    'simple-log',
    'no-stdout-log',
    'verbose',
    `pidfile=${path.join(dir, 'turnserver.pid')}`,
  ];
  const confPath = path.join(dir, 'turnserver.conf');
  fs.writeFileSync(confPath, conf.join('\n') + '\n');

  const output = [];
  const child = spawn(TURNSERVER, ['-c', confPath], { stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout.on('data', (d) => output.push(d.toString()));
  child.stderr.on('data', (d) => output.push(d.toString()));
  let exited = null;
  child.once('error', (e) => (exited = { error: e.message }));
  child.once('exit', (code, signal) => (exited = { code, signal }));
  const log = () => (fs.existsSync(logFile) ? fs.readFileSync(logFile, 'utf8') : '');

  const stop = async () => {
    if (!exited) {
      const gone = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
      await gone;
      clearTimeout(timer);
    }
    if (!process.env.BRINDLE_KEEP_E2E_DIR) fs.rmSync(dir, { recursive: true, force: true });
  };

  const deadline = Date.now() + readyTimeoutMs;
  while (!(await accepts(port))) {
    if (exited || Date.now() > deadline) {
      const why = exited ? `ended (${JSON.stringify(exited)})` : `did not listen within ${readyTimeoutMs} ms`;
      const text = `${TURNSERVER} ${why} on port ${port}; output:\n${output.join('')}\nlog:\n${log()}`;
      await stop();
      throw new Error(text);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return { port, realm, log, stop };
}
