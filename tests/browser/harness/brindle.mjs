// Runs the brindle built by CMake (BRINDLE_BIN_DIR) on a free loopback port,
// with a configuration file in a fresh directory that points it at the stand-in.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// Lines of redudev.conf that point brindle at the stand-in.
export function standinSettings(standin) {
  return {
    nodeWebhookURL: standin.webhookURL,
    // Browsers refuse a TURN entry without a credential.
    iceServerHost: '127.0.0.1',
    iceServerCredential: 'stand-in',
  };
}

// `files` are written beside the configuration file (name to content), e.g.
// iceservers.conf.
export async function startBrindle({ standin, settings = {}, files = {}, args = [], readyTimeoutMs = 20_000 } = {}) {
  const binDir = process.env.BRINDLE_BIN_DIR;
  if (!binDir) throw new Error('BRINDLE_BIN_DIR is not set (run the tests through CTest)');
  const exe = path.join(binDir, 'brindle');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brindle-e2e-'));
  const port = await freePort();
  const conf = {
    nodePort: String(port),
    LogDir: path.join(dir, 'log'),
    AllWebSocketLog: 'on',
    ...(standin ? standinSettings(standin) : {}),
    ...settings,
  };
  const confPath = path.join(dir, 'redudev.conf');
  fs.writeFileSync(confPath, Object.entries(conf).map(([k, v]) => `${k}=${v}\n`).join(''));
  for (const [name, content] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), content);

  const output = [];
  const child = spawn(exe, ['-c', confPath, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout.on('data', (d) => output.push(d.toString()));
  child.stderr.on('data', (d) => output.push(d.toString()));
  let exited = null;
  child.once('exit', (code, signal) => (exited = { code, signal }));

  const stop = async () => {
    if (exited) return;
    const gone = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
    await gone;
    clearTimeout(timer);
  };

  const deadline = Date.now() + readyTimeoutMs;
  while (!(await accepts(port))) {
    if (exited || Date.now() > deadline) {
      await stop();
      const why = exited ? `exited (${JSON.stringify(exited)})` : `did not listen within ${readyTimeoutMs} ms`;
      throw new Error(`brindle ${why} on port ${port}; output:\n${output.join('')}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return {
    port,
    dir,
    httpURL: `http://127.0.0.1:${port}`,
    wsURL: `ws://127.0.0.1:${port}`,
    output: () => output.join(''),
    // How the process ended on its own (a crash, say), or null while it runs.
    exited: () => exited,
    log: (file) => {
      const p = path.join(conf.LogDir, file);
      return fs.existsSync(p) ? fs.readFileSync(p, 'utf8') : '';
    },
    async stop() {
      await stop();
      if (!process.env.BRINDLE_KEEP_E2E_DIR) fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}
