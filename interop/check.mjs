// SPDX-License-Identifier: MIT
// Interoperability with code this project did not write:
// - statprobe against a real Minecraft status responder (minecraft-protocol);
// - real clients (qstat, gamedig) against the project's demo server, which
//   proves the demo server, and so every end-to-end test, speaks the real
//   protocols.
// Everything runs on 127.0.0.1 and stops by itself.
//
// Usage: node check.mjs STATPROBE DEMO   (run from a folder with node_modules)
import { execFile, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { createRequire } from 'node:module';

const require = createRequire(process.cwd() + '/');
const [statprobe, demoBinary] = process.argv.slice(2);
const results = { passed: 0, failed: 0 };

function run(command, args, timeout = 15000) {
  return new Promise((resolve) => {
    execFile(command, args, { timeout, maxBuffer: 1 << 24 }, (error, stdout, stderr) =>
      resolve({ status: error ? (error.code ?? -1) : 0, stdout, stderr }));
  });
}

async function check(name, body) {
  try {
    await body();
    results.passed++;
    console.log(`interop: ok ${name}`);
  } catch (error) {
    results.failed++;
    console.log(`interop: FAILED ${name}: ${error.message}`);
  }
}

function expectEqual(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`);
}

function startDemo() {
  return new Promise((resolve, reject) => {
    const demo = spawn(demoBinary, ['-port', '0', '-seconds', '60'], { stdio: ['ignore', 'pipe', 'inherit'] });
    demo.stdout.once('data', (line) => {
      const match = /listening on 127\.0\.0\.1:(\d+)/.exec(String(line));
      match ? resolve({ demo, port: Number(match[1]) }) : reject(new Error(`demo server said ${line}`));
    });
    demo.once('error', reject);
  });
}

const kPlayers = ['Alice', 'Bob', 'Carol'];
const sortedNames = (list) => list.map((p) => p.name).sort();

async function minecraftResponder() {
  const mc = require('minecraft-protocol');
  const favicon = 'data:image/png;base64,' + randomBytes(15000).toString('base64');
  const description = 'A real Minecraft status responder <&> é';
  const sample = kPlayers.map((name, i) => ({ name, id: `00000000-0000-4000-8000-00000000000${i + 1}` }));
  const server = mc.createServer({
    host: '127.0.0.1', port: 0, 'online-mode': false, version: '1.20.4', motd: description, maxPlayers: 42, favicon,
    beforePing: (response) => ({ ...response, players: { max: 42, online: 3, sample } }),
  });
  await new Promise((resolve) => server.on('listening', resolve));
  const port = server.socketServer.address().port;
  try {
    const probe = await run(statprobe, ['-ip', '127.0.0.1', '-port', String(port), '-timeout', '2000']);
    if (probe.status !== 0) throw new Error(`status ${probe.status}: ${probe.stderr}`);
    if (!probe.stdout.endsWith('}\n\n')) throw new Error('report does not end with two line feeds');
    const report = JSON.parse(probe.stdout);
    expectEqual(report.Protocol, 'minecraft_tcp', 'Protocol');
    expectEqual(report.Players, { Current: 3, Max: 42, Names: kPlayers }, 'Players');
    expectEqual(report.Raw.Players, { Max: 42, Online: 3, Sample: sample.map(({ name, id }) => ({ Name: name, ID: id })) },
      'Raw.Players');
    expectEqual(report.Raw.Description, { Text: description }, 'Raw.Description');
    expectEqual(report.Name, report.Raw.Version.Name, 'Name');
    if (report.Raw.Favicon !== favicon) throw new Error(`favicon of ${report.Raw.Favicon.length} bytes, not ${favicon.length}`);
    if (!probe.stdout.includes('\\u003c\\u0026\\u003e')) throw new Error('HTML characters not escaped');
  } finally {
    server.close();
  }
}

async function quakestat(type, demoPort, expectedName) {
  const out = await run('quakestat', [`-${type}`, `127.0.0.1:${demoPort}`, '-json', '-P', '-R']);
  const [server] = JSON.parse(out.stdout);
  expectEqual(server.status, 'online', 'status');
  expectEqual(server.name, expectedName, 'name');
  expectEqual([server.numplayers, server.maxplayers], [3, 20], 'counts');
  expectEqual(sortedNames(server.players), kPlayers, 'players');
}

async function gamedig(type, demoPort) {
  const out = await run('node_modules/.bin/gamedig', ['--type', type, '--host', '127.0.0.1', '--port', String(demoPort),
    '--givenPortOnly']);
  const state = JSON.parse(out.stdout);
  if (state.error) throw new Error(state.error);
  return state;
}

const { demo, port } = await startDemo();
try {
  await check('statprobe reads a real Minecraft status responder', minecraftResponder);
  if ((await run('sh', ['-c', 'command -v quakestat'])).status !== 0) {
    console.log('interop: skipped qstat: quakestat is not installed');
  } else {
    await check('qstat -a2s reads the demo server', () => quakestat('a2s', port, 'statprobe demo'));
    await check('qstat -gs4 reads the demo server', () => quakestat('gs4', port, 'A statprobe demo server'));
  }
  await check('gamedig protocol-valve reads the demo server', async () => {
    const state = await gamedig('protocol-valve', port);
    expectEqual([state.name, state.map, state.numplayers, state.maxplayers], ['statprobe demo', 'de_dust2', 3, 20], 'server');
    expectEqual(sortedNames(state.players), kPlayers, 'players');
    expectEqual(state.raw.steamid, '18446744073709551615', 'steamid');
  });
  await check('gamedig protocol-gamespy3 reads the demo server', async () => {
    const state = await gamedig('protocol-gamespy3', port);
    expectEqual([state.name, state.numplayers, state.maxplayers], ['A statprobe demo server', 3, 20], 'server');
    expectEqual(sortedNames(state.players), kPlayers, 'players');
  });
  await check('gamedig protocol-minecraftvanilla reads the demo server', async () => {
    const state = await gamedig('protocol-minecraftvanilla', port);
    expectEqual(state.raw.description, { text: 'A statprobe demo server' }, 'description');
    expectEqual(state.raw.players.sample.map((p) => p.name), kPlayers, 'sample');
    expectEqual([state.numplayers, state.maxplayers], [3, 20], 'counts');
  });
} finally {
  demo.kill();
}
console.log(`interop: ${results.passed} passed, ${results.failed} failed`);
process.exit(results.failed === 0 ? 0 : 1);
