// Serves the test pages (tests/browser/pages) on loopback; brindle serves none.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'pages');
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8' };

export async function startPageServer() {
  const server = http.createServer((req, res) => {
    const name = new URL(req.url, 'http://pages').pathname.replace(/^\/+/, '');
    if (name === 'favicon.ico') {
      res.writeHead(204).end();
      return;
    }
    const file = path.join(ROOT, name);
    const type = TYPES[path.extname(file)];
    if (!type || path.dirname(file) !== ROOT || !fs.existsSync(file)) {
      res.writeHead(404).end('not found');
      return;
    }
    res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' });
    res.end(fs.readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}`;
  return {
    url,
    // The address of a page with its parameters in the query.
    page: (name, params = {}) => `${url}/${name}?${new URLSearchParams(params)}`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}
