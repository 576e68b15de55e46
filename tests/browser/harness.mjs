// Support of the console's browser tests: starts the real binary on a free
// loopback port (in memory or over a fresh database of the test server),
// starts Debian's Chromium through playwright-core, and speaks to the
// service's API the way a channel and an agent's script would.

import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const BINARY = process.env.TOLVANE_BINARY ?? path.join(ROOT, 'build', 'tolvane');
export const OUT_DIR = process.env.TOLVANE_BROWSER_OUT ?? path.join(ROOT, 'build', 'browser');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function live(base) {
  try {
    const res = await fetch(`${base}/actuator/health/live`);
    return res.status === 200;
  } catch {
    return false;
  }
}

// Starts the binary with `env` on a port that was free a moment ago (another
// one when that turns out to be taken) and waits until it answers.
export async function startServer(env) {
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freePort();
    const base = `http://127.0.0.1:${port}`;
    const child = spawn(BINARY, [], {
      env: { PATH: process.env.PATH, TOLVANE_ADDR: `127.0.0.1:${port}`, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let output = '';
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    let exited = false;
    const exit = new Promise((r) => child.once('exit', (code, sig) => { exited = true; r(code ?? sig); }));
    const deadline = Date.now() + 20000;
    while (!exited && Date.now() < deadline && !(await live(base))) await sleep(50);
    if (!exited && (await live(base))) {
      return {
        base,
        output: () => output,
        async stop() {
          if (exited) return exit;
          child.kill('SIGTERM');
          const t = setTimeout(() => child.kill('SIGKILL'), 10000);
          const status = await exit;
          clearTimeout(t);
          return status;
        },
      };
    }
    if (!exited) child.kill('SIGKILL');
    await exit;
    if (!/address already in use/i.test(output)) {
      throw new Error(`the server did not start:\n${output}`);
    }
  }
  throw new Error('no free port found for the server');
}

// The path of the Chromium to drive: TOLVANE_CHROMIUM, else the first of the
// usual names found on PATH.
export function findChromium() {
  if (process.env.TOLVANE_CHROMIUM) return process.env.TOLVANE_CHROMIUM;
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
      const p = path.join(dir, name);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch {
        // not here
      }
    }
  }
  throw new Error('no chromium found on PATH (make test installs Debian\'s chromium; or set TOLVANE_CHROMIUM)');
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: findChromium(),
    args: [
      '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
    ],
  });
}

// A database of its own on the test server that TOLVANE_TEST_POSTGRES_DSN
// names: returns its DSN and a function that drops it.
export function createDatabase(adminDsn) {
  const name = `tolvane_browser_${process.pid}_${Date.now()}`;
  const psql = (sql) => execFileSync('psql', [adminDsn, '-v', 'ON_ERROR_STOP=1', '-qAtc', sql],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  psql(`CREATE DATABASE ${name}`);
  const dsn = /\bdbname=\S+/.test(adminDsn)
    ? adminDsn.replace(/\bdbname=\S+/, `dbname=${name}`)
    : `${adminDsn} dbname=${name}`;
  return { dsn, drop: () => psql(`DROP DATABASE IF EXISTS ${name} WITH (FORCE)`) };
}

// The environment of the mode, and what to clean up after it.
export function modeEnv(mode, adminDsn) {
  if (mode === 'memory') return { env: {}, cleanup: () => {} };
  const db = createDatabase(adminDsn);
  return {
    env: {
      TOLVANE_POSTGRES_ENABLED: 'true',
      TOLVANE_POSTGRES_DSN: db.dsn,
      TOLVANE_POSTGRES_MIGRATION_DIR: path.join(ROOT, 'db', 'migration'),
    },
    cleanup: db.drop,
  };
}

// One user message through the webhook; returns the answer's JSON.
export async function sendMessage(base, message) {
  const res = await fetch(`${base}/api/v1/customer-service/webhook`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(message),
  });
  const body = await res.json();
  if (res.status !== 200) throw new Error(`webhook answered ${res.status}: ${JSON.stringify(body)}`);
  return body;
}

// GET of an agents' route with the token; returns status and JSON.
export async function agentGet(base, token, route) {
  const res = await fetch(`${base}${route}`, { headers: { Authorization: `Bearer ${token}` } });
  return { status: res.status, body: await res.json().catch(() => null) };
}

export function outFile(name) {
  fs.mkdirSync(OUT_DIR, { recursive: true });
  return path.join(OUT_DIR, name);
}
