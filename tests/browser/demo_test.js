// The demo page in a real browser, used as a person would: kelpwave-devapi serves the page and
// the API server, the gateway runs with the example configuration or the one --config names
// (its addresses and the page's origin filled in), and chromium signs up, signs in, signs in with the token, asks for a reset
// mail, follows the mail's link (read from kelpwave-devapi's log, where a developer finds it),
// sets a new password, signs in with it and is refused with the old one. Every call crosses
// from the page's origin to the gateway's, under the gateway's CORS policy.
//
//   node demo_test.js --gateway KELPWAVE_GATEWAY --devapi KELPWAVE_DEVAPI --source REPOSITORY
//                     --artifacts DIR [--rounds N] [--config CONFIG_JSON]
//
// Screenshots of the page go to DIR (demo-signed-in.png, demo-flow.png; demo-failed.png when a
// step fails). Each round prints "demo_test: flow N took S s": the flow from opening the page to
// the last check, without starting the programs and without the screenshots.
'use strict';

const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const {performance} = require('node:perf_hooks');
const h = require('./harness');

const STEP_MS = 15000;

// Submits the form of a section and waits for its answer: {state: 'ok' | 'failed', text}.
async function submit(page, id) {
  const out = `#${id}-out`;
  const seq = Number(await page.getAttribute(out, 'data-seq'));
  await page.click(`#${id}-form button[type=submit]`);
  await page.waitForFunction(
    ([selector, before]) => {
      const e = document.querySelector(selector);
      return Number(e.dataset.seq) > before && e.dataset.state !== 'busy';
    },
    [out, seq],
    {timeout: STEP_MS},
  );
  return {state: await page.getAttribute(out, 'data-state'), text: await page.textContent(out)};
}

function expectOk(step, result, ...texts) {
  assert.equal(result.state, 'ok', `${step}: ${result.text}`);
  for (const t of texts) assert.ok(result.text.includes(t), `${step}: no ${JSON.stringify(t)} in ${result.text}`);
}

// The newest reset link for the page in the log, once one newer than `known` links is there.
async function resetLink(log, origin, known) {
  const pattern = new RegExp(`${origin.replace(/[.]/g, '\\.')}/\\?key=[A-Za-z0-9_-]+`, 'g');
  for (const until = Date.now() + STEP_MS; Date.now() < until; ) {
    const links = log().match(pattern) || [];
    if (links.length > known) return links[links.length - 1];
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`no reset link in the log of kelpwave-devapi:\n${log()}`);
}

async function flow(page, s, email, artifacts) {
  const oldPassword = 'old password 1';
  const newPassword = 'new password 2';
  await page.goto(s.page + '/');
  assert.equal(await page.textContent('#gateway'), s.gateway);

  await page.fill('#signup-email', email);
  await page.fill('#signup-name', 'Demo User');
  await page.fill('#signup-pw', oldPassword);
  expectOk('sign-up', await submit(page, 'signup'), 'Signed up', `"email": "${email}"`);

  assert.equal(await page.inputValue('#signin-email'), email);
  await page.fill('#signin-pw', oldPassword);
  const signin = await submit(page, 'signin');
  expectOk('sign-in', signin, `Signed in as ${email}.`, `"sub": "${email}"`, '"iss": "kelpWave"', '"alg": "RS512"');
  const token = await page.inputValue('#token-value');
  assert.match(token, /^[\w-]+\.[\w-]+\.[\w-]+$/);
  assert.ok(signin.text.includes(token));

  expectOk('token sign-in', await submit(page, 'token'), 'The gateway accepted the token.', `"email": "${email}"`);
  const shot = performance.now();
  await page.screenshot({path: path.join(artifacts, 'demo-signed-in.png'), fullPage: true});
  const shotMs = performance.now() - shot;

  const known = (s.devapi.log().match(/\/\?key=/g) || []).length;
  await page.fill('#forgot-email', email);
  expectOk('forgot password', await submit(page, 'forgot'), 'Where the mail went: table outbox of ' + s.database);

  // The mail's link, followed as a person who reads the mail would.
  const link = await resetLink(s.devapi.log, s.page, known);
  await page.goto(link);
  assert.equal(await page.inputValue('#reset-key'), new URL(link).searchParams.get('key'));
  assert.equal(page.url(), s.page + '/', 'the key stays in the address bar');
  await page.fill('#reset-pw', newPassword);
  expectOk('reset password', await submit(page, 'reset'), `The password of ${email} is changed.`);

  assert.equal(await page.inputValue('#signin-email'), email);
  await page.fill('#signin-pw', newPassword);
  expectOk('sign-in with the new password', await submit(page, 'signin'), `Signed in as ${email}.`);
  await page.fill('#signin-pw', oldPassword);
  const refused = await submit(page, 'signin');
  assert.equal(refused.state, 'failed', `sign-in with the old password: ${refused.text}`);
  assert.ok(refused.text.includes('Sign-in failed'), refused.text);

  await page.fill('#confirm-token', 'any-token');
  expectOk('e-mail confirmation', await submit(page, 'confirm'), 'DDDDDDD');
  return {email, oldPassword, shotMs};
}

h.run(async () => {
  const args = h.parseArgs(process.argv.slice(2));
  assert.ok(
    args.gateway && args.devapi && args.source && args.artifacts,
    'usage: demo_test.js --gateway BIN --devapi BIN --source DIR --artifacts DIR [--rounds N] [--config FILE]',
  );
  const chromium = h.findChromium();
  if (!chromium) h.skip('no chromium on PATH and KELPWAVE_CHROMIUM not set');
  const browser = await h.launch(chromium);

  const dir = h.mkdtemp('kw-demo-');
  const conf = path.join(dir, 'conf');
  childProcess.execFileSync(path.join(args.source, 'scripts/dev-keys'), [conf], {stdio: 'ignore'});
  const logging = path.join(args.source, 'examples/config/logging.json');
  const gatewayPort = await h.freePort();
  const gateway = `http://127.0.0.1:${gatewayPort}`;

  const devapi = await h.startProcess(
    args.devapi,
    ['-data-dir', path.join(dir, 'data'), '-grpc-address', '127.0.0.1:0', '-page-address', '127.0.0.1:0',
      '-gateway-url', gateway, '-log-config', logging],
    {ready: (out) => /^listening (\S+)$/m.exec(out)?.[1] ?? null},
  );
  const page = devapi.value;
  const grpc = /^grpc (\S+)$/m.exec(devapi.out())[1];

  // The configuration with this run's addresses, and the page's origin as the one the CORS
  // policy lets in.
  const configFile = args.config || path.join(args.source, 'examples/config/config.json');
  const config = JSON.parse(fs.readFileSync(configFile, 'utf8'));
  config.serverHandler.address = `127.0.0.1:${gatewayPort}`;
  config.external.grpc.address = grpc;
  config.cors.allowedOrigins = [page];
  h.writeFile(path.join(conf, 'config.json'), JSON.stringify(config));
  const gw = await h.startProcess(args.gateway, ['-config-dir', conf, '-log-config', logging], {
    ready: (out, err) => (/Server\[[^\]]*\]: Started/.test(err) ? true : null),
  });

  const s = {page, gateway, devapi, database: path.join(dir, 'data', 'devapi.sqlite3')};
  const rounds = Number(args.rounds || 1);
  for (let i = 1; i <= rounds; i++) {
    const tab = await browser.context.newPage();
    const started = performance.now();
    let result;
    try {
      result = await flow(tab, s, `demo-${i}-${Date.now()}@example.com`, args.artifacts);
    } catch (e) {
      await tab.screenshot({path: path.join(args.artifacts, 'demo-failed.png'), fullPage: true}).catch(() => {});
      throw new Error(`${e.stack}\n--- kelpwave-devapi:\n${devapi.log()}\n--- gateway:\n${gw.log()}`);
    }
    const seconds = (performance.now() - started - result.shotMs) / 1000;
    await tab.screenshot({path: path.join(args.artifacts, 'demo-flow.png'), fullPage: true});
    await tab.close();
    console.log(`demo_test: flow ${i} took ${seconds.toFixed(3)} s`);

    // What the page could not see: the gateway refused the old password, with the API server's
    // status (its error replies carry no CORS headers, so the browser hides them from pages).
    const refused = await fetch(`${gateway}/webapp/account/signin`, {
      method: 'POST',
      body: new URLSearchParams({signinID: result.email, signinPW: result.oldPassword}),
    });
    assert.equal(refused.status, 500);
    assert.equal(await refused.text(), 'rpc error: code = Unauthenticated desc = wrong e-mail address or password');
  }
  assert.match(gw.log(), /Handler: Actual request/);
  assert.doesNotMatch(gw.log(), /not allowed/);
  assert.equal(await gw.stop(), 0, gw.log());
  assert.equal(await devapi.stop(), 0, devapi.log());
  console.log(`demo_test: passed; screenshots in ${args.artifacts}`);
});
