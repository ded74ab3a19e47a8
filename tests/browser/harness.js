// The browser tests' harness: Debian's chromium driven by playwright-core, pages served by node
// on a loopback origin of their own, and gateway processes that announce their address.
//
//   const h = require('./harness');
//   const args = h.parseArgs(process.argv.slice(2));       // --name value pairs
//   const chromium = h.findChromium();                        // or h.skip(...)
//   const site = await h.servePages({'/': '<html>...'});      // site.origin, site.close()
//   const gw = await h.startGateway(cmd, [configDir]);        // gw.url, gw.log(), gw.stop()
//   const p = await h.startProcess(cmd, args, {ready: (out, err) => ...});  // p.value, p.out()
//   const browser = await h.launch(chromium);                 // browser.context, browser.close()
//   const page = await browser.context.newPage();
//
// Tests end with h.run(async () => {...}): a thrown error fails the test (exit status 1), a
// call of h.skip(reason) skips it (exit status 77, which CTest reports as skipped). Every
// process and server started here is stopped on the way out.
'use strict';

const childProcess = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const SKIP = 77;
// Chromium without the services it would call on a closed network; a fresh profile each time.
const CHROMIUM_FLAGS = [
  '--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
];

const cleanups = [];

class Skip extends Error {}

function skip(reason) {
  throw new Skip(reason);
}

// "--name value" pairs into {name: value}.
function parseArgs(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i += 2) {
    if (!argv[i].startsWith('--') || i + 1 >= argv.length) throw new Error(`bad argument ${argv[i]}`);
    out[argv[i].slice(2)] = argv[i + 1];
  }
  return out;
}

// The chromium to drive: KELPWAVE_CHROMIUM when set, else chromium (or chromium-browser) on
// PATH; null when there is none.
function findChromium() {
  const given = process.env.KELPWAVE_CHROMIUM;
  if (given) return fs.existsSync(given) ? given : null;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  return null;
}

// playwright-core from this folder's node_modules, or a skip when it is not installed.
function playwright() {
  try {
    return require('playwright-core');
  } catch {
    return skip(`playwright-core is not installed in ${__dirname}/node_modules (scripts/install-deps runs npm ci)`);
  }
}

function mkdtemp(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  cleanups.push(() => fs.rmSync(dir, {recursive: true, force: true}));
  return dir;
}

// Headless chromium over a fresh profile. --no-sandbox only for root, where chromium does not
// start without it.
async function launch(executablePath) {
  const {chromium} = playwright();
  const args = [...CHROMIUM_FLAGS];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(mkdtemp('kw-chromium-'), {
    executablePath,
    headless: true,
    args,
    timeout: 30000,
  });
  const close = () => context.close().catch(() => {});
  cleanups.push(close);
  return {context, close};
}

// Serves `pages` (path -> HTML text) on 127.0.0.1 at a free port.
function servePages(pages) {
  const server = http.createServer((req, res) => {
    const page = pages[new URL(req.url, 'http://x').pathname];
    if (page === undefined) {
      res.writeHead(404, {'Content-Type': 'text/plain'}).end('not found');
      return;
    }
    res.writeHead(200, {'Content-Type': 'text/html; charset=utf-8'}).end(page);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      // Idle keep-alive connections of the browser would hold close() up.
      const close = () =>
        new Promise((done) => {
          server.close(() => done());
          server.closeAllConnections();
        });
      cleanups.push(close);
      resolve({origin: `http://127.0.0.1:${server.address().port}`, close});
    });
  });
}

// Starts a process and resolves once `ready(stdout, stderr)` gives a value other than null or
// undefined: {value, out(), log(), stop(), process}, where out() and log() are what it has
// written to standard output and error so far. Its standard input stays open while it runs.
// Fails when the process ends first, or after `timeoutMs`.
function startProcess(command, args, {ready, env = process.env, timeoutMs = 15000} = {}) {
  const child = childProcess.spawn(command, args, {env, stdio: ['pipe', 'pipe', 'pipe']});
  let stderr = '';
  let stdout = '';
  const stop = () =>
    new Promise((done) => {
      if (child.exitCode !== null || child.signalCode !== null) return done(child.exitCode);
      child.once('exit', (code) => done(code));
      child.kill('SIGTERM');
    });
  cleanups.push(stop);
  return new Promise((resolve, reject) => {
    let settled = false;
    const timer = setTimeout(() => {
      settled = true;
      reject(new Error(`${command} did not get ready in time:\n${stderr}`));
    }, timeoutMs);
    const check = () => {
      if (settled) return;
      const value = ready(stdout, stderr);
      if (value === null || value === undefined) return;
      settled = true;
      clearTimeout(timer);
      resolve({value, out: () => stdout, log: () => stderr, stop, process: child});
    };
    child.once('exit', (code) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      reject(new Error(`${command} ended with status ${code} before it got ready:\n${stderr}`));
    });
    child.stdout.on('data', (d) => {
      stdout += d;
      check();
    });
    child.stderr.on('data', (d) => {
      stderr += d;
      check();
    });
  });
}

// Starts a gateway process that prints "listening URL" on standard output once it serves:
// {url, log(), stop(), process}. Fails after `timeoutMs` without the line.
async function startGateway(command, args, {env = process.env, timeoutMs = 15000} = {}) {
  const ready = (out) => {
    const m = /^listening (\S+)$/m.exec(out);
    return m ? m[1] : null;
  };
  const p = await startProcess(command, args, {ready, env, timeoutMs});
  return {url: p.value, log: p.log, stop: p.stop, process: p.process};
}

// A loopback port that was free a moment ago, for a server that is given its address.
function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      server.close(() => resolve(port));
    });
  });
}

function writeFile(file, text) {
  fs.mkdirSync(path.dirname(file), {recursive: true});
  fs.writeFileSync(file, text);
}

async function cleanUp() {
  while (cleanups.length > 0) await cleanups.pop()();
}

// Runs a test body: exit status 0 when it completes, 77 when it skips, 1 when it throws.
function run(body) {
  body()
    .then(async () => {
      await cleanUp();
      process.exit(0);
    })
    .catch(async (err) => {
      await cleanUp();
      if (err instanceof Skip) {
        console.log(`SKIPPED: ${err.message}`);
        process.exit(SKIP);
      }
      console.error(err && err.stack ? err.stack : err);
      process.exit(1);
    });
}

module.exports = {
  findChromium, freePort, launch, mkdtemp, parseArgs, run, servePages, skip, startGateway, startProcess, writeFile,
};
