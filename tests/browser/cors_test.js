// Cross-origin calls from a real browser: a page on one loopback origin calls the gateway's
// servlet on another with fetch, a form POST with credentials and a GET with a header of its own
// that needs a preflight. Without a cors setting the gateway lets every origin call with
// credentials and the page reads both replies; with a setting that leaves the page's origin out
// the browser refuses both.
//
//   node cors_test.js --gateway BROWSER_GATEWAY --artifacts DIR
//
// Screenshots of the page after each round go to DIR.
'use strict';

const assert = require('node:assert/strict');
const path = require('node:path');
const h = require('./harness');

const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>Kelpwave cross-origin calls</title>
<style>body { font: 16px sans-serif; margin: 2em; } pre { background: #eef; padding: 1em; }</style></head>
<body><h1>Kelpwave cross-origin calls</h1><p id="where"></p><pre id="out">not run</pre>
<script>
async function call(label, url, init) {
  try {
    const r = await fetch(url, init);
    return {label, ok: true, status: r.status, text: await r.text()};
  } catch (e) {
    return {label, ok: false, error: String(e)};
  }
}
window.callGateway = async (gw) => {
  document.getElementById('where').textContent = location.origin + ' -> ' + gw;
  const results = [
    await call('form POST with credentials', gw + '/webapp/account/signin', {
      method: 'POST',
      body: new URLSearchParams({signinID: 'kw-user', signinPW: 'secret'}),
      credentials: 'include',
    }),
    await call('GET with X-Kelpwave-Token', gw + '/webapp/account/whoami?name=kw-user', {
      headers: {'X-Kelpwave-Token': 'tok-1'},
      credentials: 'include',
    }),
  ];
  document.getElementById('out').textContent = results
    .map((r) => r.label + ': ' + (r.ok ? r.status + ' ' + r.text : 'refused (' + r.error + ')'))
    .join('\\n');
  return results;
};
</script></body></html>`;

// A gateway whose config.json holds `extra` members besides serverHandler.
async function gateway(command, extra) {
  const dir = h.mkdtemp('kw-browser-gw-');
  const config = {serverHandler: {network: 'tcp', address: '127.0.0.1:0', name: 'browser-gateway'}, ...extra};
  h.writeFile(path.join(dir, 'config.json'), JSON.stringify(config));
  return h.startGateway(command, [dir]);
}

async function round(context, site, gw, screenshot) {
  const page = await context.newPage();
  await page.goto(site.origin + '/');
  const results = await page.evaluate((url) => window.callGateway(url), gw.url);
  await page.screenshot({path: screenshot});
  await page.close();
  return results;
}

h.run(async () => {
  const args = h.parseArgs(process.argv.slice(2));
  assert.ok(args.gateway && args.artifacts, 'usage: cors_test.js --gateway BROWSER_GATEWAY --artifacts DIR');
  const chromium = h.findChromium();
  if (!chromium) h.skip('no chromium on PATH and KELPWAVE_CHROMIUM not set');
  const browser = await h.launch(chromium);
  const site = await h.servePages({'/': PAGE});

  // No cors setting: every origin, credentials allowed.
  const open = await gateway(args.gateway, {});
  assert.notEqual(new URL(open.url).origin, site.origin);
  const allowed = await round(browser.context, site, open, path.join(args.artifacts, 'cors-allowed.png'));
  assert.deepEqual(allowed, [
    {label: 'form POST with credentials', ok: true, status: 200, text: 'signin kw-user'},
    {label: 'GET with X-Kelpwave-Token', ok: true, status: 200, text: 'whoami kw-user token=tok-1'},
  ]);
  assert.match(open.log(), /Handler: Preflight request/);
  assert.equal(await open.stop(), 0, open.log());

  // A setting that allows the header and credentials, but only another origin.
  const closed = await gateway(args.gateway, {
    cors: {allowedOrigins: ['https://app.kelpwave.example'], allowedHeaders: ['X-Kelpwave-Token'], allowCredentials: true},
  });
  const refused = await round(browser.context, site, closed, path.join(args.artifacts, 'cors-refused.png'));
  assert.deepEqual(
    refused.map((r) => [r.label, r.ok]),
    [
      ['form POST with credentials', false],
      ['GET with X-Kelpwave-Token', false],
    ],
    JSON.stringify(refused),
  );
  assert.ok(closed.log().includes(`origin '${site.origin}' not allowed`), closed.log());
  assert.equal(await closed.stop(), 0, closed.log());
  console.log(`cors_test: passed; screenshots in ${args.artifacts}`);
});
