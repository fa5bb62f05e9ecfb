// Drives a real Chromium against the running bookmark service from a page of
// another origin, so that the browser itself enforces the cross-origin rules:
// preflights for JSON bodies, non-simple methods and the Authorization header
// must succeed, and a header outside the allowed list must be refused by the
// browser before the request reaches the service.
//
// The service must already be listening (run.sh starts it on a fresh
// database). Settings come from the environment:
//   BOOKMARKS_URL          service origin, default http://127.0.0.1:3000
//   AUTH_ACCOUNT_EMAIL     the account the service was started with
//   AUTH_ACCOUNT_PASSWORD
//   CHROMIUM_PATH          browser binary, default /usr/bin/chromium

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import http from 'node:http';
import { chromium } from 'playwright-core';

const SERVICE = process.env.BOOKMARKS_URL || 'http://127.0.0.1:3000';
const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
const EMAIL = process.env.AUTH_ACCOUNT_EMAIL;
const PASSWORD = process.env.AUTH_ACCOUNT_PASSWORD;

// Each browser-side request is cut off after this long, so a hung service
// fails the step instead of the whole run.
const FETCH_TIMEOUT_MS = 5000;
const STEP = { timeout: 10_000 };

// The page exposes one helper that the steps call through page.evaluate: the
// fetch runs in the page's own origin, so every request below is a genuine
// cross-origin request subject to the browser's checks.
function pageHtml() {
  return `<!doctype html>
<html><head><meta charset="utf-8"><title>bookmarks client</title></head>
<body>
<script>
const SERVICE = ${JSON.stringify(SERVICE)};
window.callService = async (method, path, options = {}) => {
  const headers = { ...(options.headers || {}) };
  const init = { method, headers, signal: AbortSignal.timeout(${FETCH_TIMEOUT_MS}) };
  if (options.json !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(options.json);
  }
  try {
    const reply = await fetch(SERVICE + path, init);
    return { status: reply.status, text: await reply.text() };
  } catch (error) {
    return { error: error.name, message: error.message };
  }
};
</script>
</body></html>`;
}

function startPageServer() {
  const server = http.createServer((req, res) => {
    if (req.url === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(pageHtml());
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

describe('browser on another origin calling the service', () => {
  let pageServer;
  let browser;
  let page;

  // Runs one request from inside the page and returns status and parsed body.
  async function call(method, path, options) {
    const seen = await page.evaluate(
      ([m, p, o]) => window.callService(m, p, o), [method, path, options]);
    if (seen.error) {
      assert.fail(`${method} ${path} failed in the browser: ${seen.error}: ${seen.message}`);
    }
    return { status: seen.status, body: seen.text === '' ? null : JSON.parse(seen.text) };
  }

  async function listCategories() {
    const { status, body } = await call('GET', '/api/categories');
    assert.equal(status, 200);
    return body;
  }

  before(async () => {
    assert.ok(existsSync(CHROMIUM),
      `${CHROMIUM} is missing: install the Debian package chromium (scripts/install-deps.sh)`);
    assert.ok(EMAIL && PASSWORD,
      'AUTH_ACCOUNT_EMAIL and AUTH_ACCOUNT_PASSWORD must name the account the service runs with');
    pageServer = await startPageServer();
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      timeout: 20_000,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
        '--disable-quic', '--no-first-run', '--disable-component-update', '--disable-sync',
        // Everything here is on loopback; a proxy from the environment must not intervene.
        '--no-proxy-server'],
    });
    page = await browser.newPage();
    page.setDefaultTimeout(FETCH_TIMEOUT_MS * 2);
    const origin = `http://127.0.0.1:${pageServer.address().port}`;
    await page.goto(`${origin}/`, { timeout: 5000 });
    assert.equal(await page.evaluate(() => location.origin), origin);
    assert.notEqual(origin, new URL(SERVICE).origin);
  }, { timeout: 30_000 });

  after(async () => {
    await browser?.close();
    await new Promise((resolve) => (pageServer ? pageServer.close(resolve) : resolve()));
  }, { timeout: 15_000 });

  let categoryId;

  it('lists no categories on a fresh database', STEP, async () => {
    assert.deepEqual(await listCategories(), []);
  });

  it('creates a category with a JSON body after a preflight', STEP, async () => {
    const { status, body } = await call('POST', '/api/categories',
      { json: { name: 'Чтение', alias: 'reading' } });
    assert.equal(status, 200);
    assert.equal(typeof body.id, 'number');
    categoryId = body.id;
    assert.deepEqual(body, { id: categoryId, name: 'Чтение', alias: 'reading', bookmarks: null });
  });

  it('updates the category with PUT and lists the new values', STEP, async () => {
    const { status, body } = await call('PUT', `/api/categories/${categoryId}`,
      { json: { name: 'Reading list', alias: 'read' } });
    assert.equal(status, 200);
    assert.deepEqual(body, { id: categoryId, name: 'Reading list', alias: 'read', bookmarks: null });
    assert.deepEqual(await listCategories(),
      [{ id: categoryId, name: 'Reading list', alias: 'read', bookmarks: null }]);
  });

  it('deletes the category with DELETE', STEP, async () => {
    const { status, body } = await call('DELETE', `/api/categories/${categoryId}`);
    assert.equal(status, 204);
    assert.equal(body, null);
    assert.deepEqual(await listCategories(), []);
  });

  it('lets the page read error replies', STEP, async () => {
    const { status, body } = await call('GET', '/api/auth/profile');
    assert.equal(status, 401);
    assert.deepEqual(body, { error: 'Отсутствует токен авторизации' });
  });

  it('logs in and reads the profile with a bearer token', STEP, async () => {
    const login = await call('POST', '/api/auth/login', { json: { email: EMAIL, password: PASSWORD } });
    assert.equal(login.status, 200);
    assert.deepEqual(Object.keys(login.body), ['token']);
    assert.match(login.body.token, /^[\w-]+\.[\w-]+\.[\w-]{43}$/);

    const profile = await call('GET', '/api/auth/profile',
      { headers: { Authorization: `Bearer ${login.body.token}` } });
    assert.equal(profile.status, 200);
    assert.deepEqual(profile.body, { email: EMAIL, name: 'Зорун' });
  });

  it('has the browser refuse a request with a header outside the allowed list', STEP, async () => {
    const seen = await page.evaluate(() => window.callService('POST', '/api/categories',
      { json: { name: 'Blocked', alias: 'blocked' }, headers: { 'X-Custom': '1' } }));
    assert.equal(seen.error, 'TypeError', `expected a CORS failure, the page saw ${JSON.stringify(seen)}`);
    // The preflight did not allow X-Custom, so the POST itself was never sent.
    const stored = (await listCategories()).filter((c) => c.alias === 'blocked');
    assert.deepEqual(stored, []);
  });
});
