'use strict';
// Loads the built vault-probe module (VAULT_PROBE_MODULE) and a build of it with an
// observable approval agent (VAULT_PROBE_AGENT_MODULE); every keychain is a file in
// a temporary home, so no real secret store is touched.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const { spawn } = require('node:child_process');

const MODULE = process.env.VAULT_PROBE_MODULE;
const AGENT_MODULE = process.env.VAULT_PROBE_AGENT_MODULE;
assert.ok(MODULE && fs.existsSync(MODULE), `VAULT_PROBE_MODULE must name the built module (${MODULE})`);
assert.ok(AGENT_MODULE && fs.existsSync(AGENT_MODULE), `VAULT_PROBE_AGENT_MODULE must name the test build (${AGENT_MODULE})`);

const SERVICE = 'VESK Safe Storage';
const ACCOUNT = 'VESK Key';
const OTHER_APP = '/Applications/Other.app/Contents/MacOS/Other';

const homes = [];
test.after(() => {
  for (const h of homes) fs.rmSync(h, { recursive: true, force: true });
});

// A home whose login keychain holds `store` (an object or raw text); none when undefined.
function makeHome(store) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vault-probe-'));
  homes.push(home);
  if (store !== undefined) {
    const dir = path.join(home, 'Library', 'Keychains');
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, 'login-keychain.json'),
      typeof store === 'string' ? store : JSON.stringify(store), { mode: 0o600 });
  }
  return home;
}

function item(over = {}) {
  return { class: 'genp', service: SERVICE, account: ACCOUNT, data: 'c2VjcmV0', ...over };
}

const arrangements = {
  readable: { items: [item({ trustedApps: [process.execPath] })] },
  openToAnyApp: { items: [item()] },
  needsApproval: { items: [item({ trustedApps: [OTHER_APP] })] },
  locked: { locked: true, items: [item({ trustedApps: [process.execPath] })] },
};

function withHome(home, fn) {
  const saved = process.env.HOME;
  process.env.HOME = home;
  try {
    return fn();
  } finally {
    process.env.HOME = saved;
  }
}

// Runs the agent build in a child: switches prompts on, makes each call of
// setPromptAllowed in `calls`, then asks for the key state. A child whose agent
// was asked to show a dialog (and so would wait for the user) is stopped at once.
function runAgentChild(calls, { home, agent = 'hang', promptsOnFirst = true } = {}) {
  const script = `
    const m = require(process.env.VAULT_PROBE_AGENT_MODULE);
    const calls = JSON.parse(process.argv[1]);
    const results = calls.map((args) => m.setPromptAllowed(...args));
    process.stdout.write(JSON.stringify({ nonInteractive: m.nonInteractive, results, state: m.appKeyState() }) + '\\n');
  `;
  const all = promptsOnFirst ? [[true], ...calls] : calls;
  return new Promise((resolve) => {
    const child = spawn(process.execPath, ['-e', script, JSON.stringify(all)], {
      env: { ...process.env, HOME: home, VAULT_TEST_AGENT: agent },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    let prompted = false;
    const timer = setTimeout(() => child.kill('SIGKILL'), 30000);  // only a stuck child
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => {
      stderr += d;
      if (stderr.includes('keychain prompt:')) {
        prompted = true;
        if (agent === 'hang') child.kill('SIGKILL');
      }
    });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      let out = null;
      try { out = JSON.parse(stdout); } catch { /* no answer printed */ }
      resolve({ code, signal, out, stderr, prompted });
    });
  });
}

test('the module object has its three members', () => {
  const m = require(MODULE);
  assert.deepEqual(Object.keys(m), ['nonInteractive', 'setPromptAllowed', 'appKeyState']);
  assert.equal(m.nonInteractive, true);
  assert.equal(typeof m.setPromptAllowed, 'function');
  assert.equal(typeof m.appKeyState, 'function');
  assert.equal(m.setPromptAllowed.name, 'setPromptAllowed');
  assert.equal(m.appKeyState.name, 'appKeyState');
});

test('appKeyState tells each arrangement of the keychain', async (t) => {
  const m = require(MODULE);
  const cases = [
    ['no keychain file', undefined, 'missing'],
    ['empty keychain', {}, 'missing'],
    ['only another account', { items: [item({ account: 'Other Key' })] }, 'missing'],
    ['only another service', { items: [item({ service: 'Other Storage' })] }, 'missing'],
    ['an internet password, not a generic one', { items: [item({ class: 'inet' })] }, 'missing'],
    ['readable by this application', arrangements.readable, 'ready'],
    ['readable by any application', arrangements.openToAnyApp, 'ready'],
    ['present but needing approval', arrangements.needsApproval, 'blocked'],
    ['locked keychain', arrangements.locked, 'blocked'],
    ['damaged keychain file', '{"items": [', 'blocked'],
    ['stored data damaged', { items: [item({ data: '*not base64*' })] }, 'blocked'],
  ];
  for (const [name, store, want] of cases) {
    await t.test(name, () => {
      const home = makeHome(store);
      assert.equal(withHome(home, () => m.appKeyState()), want);
    });
  }
});

test('with prompts allowed but no agent on this platform, approval still reads as blocked', () => {
  const m = require(MODULE);
  const home = makeHome(arrangements.needsApproval);
  try {
    assert.equal(m.setPromptAllowed(true), true);
    assert.equal(withHome(home, () => m.appKeyState()), 'blocked');
  } finally {
    assert.equal(m.setPromptAllowed(false), true);
  }
});

test('prompts are off after loading: no dialog and no wait', { concurrency: true }, async (t) => {
  await Promise.all(['needsApproval', 'locked'].map((name) =>
    t.test(name, async () => {
      const r = await runAgentChild([], { home: makeHome(arrangements[name]), promptsOnFirst: false });
      assert.equal(r.prompted, false, r.stderr);
      assert.equal(r.code, 0, r.stderr);
      assert.deepEqual(r.out, { nonInteractive: true, results: [], state: 'blocked' });
    })));
});

test('setPromptAllowed applies false unless called with exactly one boolean', { concurrency: true }, async (t) => {
  const cases = [
    ['no argument', []],
    ['two arguments', [true, true]],
    ['the text "true"', ['true']],
    ['a number', [1]],
    ['null', [null]],
    ['an object', [{}]],
    ['false', [false]],
  ];
  const runs = cases.map(([name, args]) =>
    t.test(name, async () => {
      const r = await runAgentChild([args], { home: makeHome(arrangements.needsApproval) });
      assert.equal(r.prompted, false, `a dialog was asked for: ${r.stderr}`);
      assert.equal(r.code, 0, r.stderr);
      assert.deepEqual(r.out, { nonInteractive: true, results: [true, true], state: 'blocked' });
    }));

  // The same arrangement with prompts left on does reach the agent: the cases
  // above are blocked because false was applied, not by the arrangement.
  runs.push(t.test('true (control: the dialog would wait for the user)', async () => {
    const r = await runAgentChild([], { home: makeHome(arrangements.needsApproval) });
    assert.equal(r.prompted, true);
    assert.match(r.stderr, /keychain prompt: access VESK Safe Storage\/VESK Key/);
    assert.equal(r.out, null);
  }));
  runs.push(t.test('true, and the user allows', async () => {
    const r = await runAgentChild([], { home: makeHome(arrangements.needsApproval), agent: 'allow' });
    assert.equal(r.prompted, true);
    assert.deepEqual(r.out, { nonInteractive: true, results: [true], state: 'ready' });
  }));
  runs.push(t.test('true, and the user denies', async () => {
    const r = await runAgentChild([], { home: makeHome(arrangements.locked), agent: 'deny' });
    assert.match(r.stderr, /keychain prompt: unlock /);
    assert.deepEqual(r.out, { nonInteractive: true, results: [true], state: 'blocked' });
  }));
  await Promise.all(runs);
});

// Whether the process's readable memory holds `a` immediately followed by the
// bytes of `bReversed` in reverse order.
function memoryHolds(a, bReversed) {
  const maps = fs.readFileSync('/proc/self/maps', 'utf8').split('\n');
  const fd = fs.openSync('/proc/self/mem', 'r');
  const len = a.length + bReversed.length;
  const CHUNK = 1 << 20;
  const buf = Buffer.alloc(CHUNK);
  const followsWithB = (view, at) => {
    for (let k = 0; k < bReversed.length; k++) {
      if (view[at + a.length + k] !== bReversed[bReversed.length - 1 - k]) return false;
    }
    return true;
  };
  try {
    for (const line of maps) {
      const m = /^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$/.exec(line);
      if (!m || m[3][0] !== 'r' || m[4] === '[vvar]' || m[4] === '[vsyscall]') continue;
      const start = parseInt(m[1], 16);
      const end = parseInt(m[2], 16);
      for (let pos = start; pos < end; pos += CHUNK - (len - 1)) {
        let n;
        try {
          n = fs.readSync(fd, buf, 0, Math.min(CHUNK, end - pos), pos);
        } catch {
          break;  // a region that cannot be read through /proc
        }
        const view = buf.subarray(0, n);
        for (let i = view.indexOf(a); i !== -1 && i + len <= n; i = view.indexOf(a, i + 1)) {
          if (followsWithB(view, i)) return true;
        }
        if (n < Math.min(CHUNK, end - pos)) break;
      }
    }
    return false;
  } finally {
    buf.fill(0);
    fs.closeSync(fd);
  }
}

test('a readable key is never returned or kept', () => {
  const m = require(MODULE);
  // The secret is pad + piece + rest. The test keeps only `piece` and `rest`
  // reversed, so the only place piece+rest can exist is where the add-on put it.
  // (The pad takes the bytes an allocator reuses first when memory is freed.)
  const pad = crypto.randomBytes(16);
  const piece = crypto.randomBytes(8);
  const restReversed = crypto.randomBytes(24);
  const rest = Buffer.from(restReversed).reverse();
  const secret = Buffer.concat([pad, piece, rest]);
  rest.fill(0);
  const home = makeHome({ items: [item({ data: secret.toString('base64'), trustedApps: [process.execPath] })] });
  secret.fill(0);

  const before = Object.keys(m);
  for (let i = 0; i < 3; i++) {
    const state = withHome(home, () => m.appKeyState());
    assert.equal(state, 'ready');
  }
  assert.deepEqual(Object.keys(m), before);
  assert.equal(typeof m.nonInteractive, 'boolean');
  assert.equal(memoryHolds(piece, restReversed), false, 'the secret is still in the process memory');

  // Control: the scan does find the secret when something holds it.
  const planted = Buffer.concat([pad, piece, Buffer.from(restReversed).reverse()]);
  try {
    assert.equal(memoryHolds(piece, restReversed), true);
  } finally {
    planted.fill(0);
  }
});
