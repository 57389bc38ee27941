// SPDX-License-Identifier: MIT
// Interoperability with code this project did not write:
// - statprobe against a real Minecraft status responder (minecraft-protocol)
//   and a real Bedrock server (bedrock-protocol);
// - real clients (qstat, gamedig, minecraft-server-util) against the
//   project's demo server, which proves the demo server, and so every
//   end-to-end test, speaks the real protocols.
// Everything runs on 127.0.0.1 and stops by itself.
//
// Usage: node check.mjs STATPROBE DEMO DETECT_NAMED   (run from a folder with node_modules)
// DETECT_NAMED runs DetectMany with the protocols named (tests/support/detect_named.cpp).
import { execFile, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import dgram from 'node:dgram';
import { createRequire } from 'node:module';

const require = createRequire(process.cwd() + '/');
const [statprobe, demoBinary, detectNamed] = process.argv.slice(2);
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

function startDemo(protocols = 'source,minecraft_udp,minecraft_tcp') {
  return new Promise((resolve, reject) => {
    const demo = spawn(demoBinary, ['-port', '0', '-seconds', '60', '-protocols', protocols],
      { stdio: ['ignore', 'pipe', 'inherit'] });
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

async function gamedig(type, demoPort, extra = []) {
  const out = await run('node_modules/.bin/gamedig', ['--type', type, '--host', '127.0.0.1', '--port', String(demoPort),
    '--givenPortOnly', ...extra]);
  const state = JSON.parse(out.stdout);
  if (state.error) throw new Error(state.error);
  return state;
}

// A free UDP port of 127.0.0.1, for a peer that wants one named.
function freeUdpPort() {
  return new Promise((resolve) => {
    const socket = dgram.createSocket('udp4');
    socket.bind(0, '127.0.0.1', () => {
      const { port } = socket.address();
      socket.close(() => resolve(port));
    });
  });
}

// The advertisement text and GUID of a Bedrock server's pong, asked here
// with an unconnected ping of our own.
function bedrockAdvertisement(port) {
  return new Promise((resolve, reject) => {
    const socket = dgram.createSocket('udp4');
    const magic = Buffer.from('00ffff00fefefefefdfdfdfd12345678', 'hex');
    const ping = Buffer.concat([Buffer.from([0x01]), Buffer.alloc(8, 7), magic, Buffer.alloc(8, 9)]);
    const timer = setTimeout(() => { socket.close(); reject(new Error('no pong')); }, 3000);
    socket.on('message', (pong) => {
      clearTimeout(timer);
      socket.close();
      const length = pong.readUInt16BE(33);
      resolve({ guid: pong.readBigUInt64BE(9).toString(), text: pong.subarray(35, 35 + length).toString('utf8') });
    });
    socket.send(ping, port, '127.0.0.1');
  });
}

async function detect(protocols, port, extra = []) {
  const probe = await run(detectNamed, [protocols, '127.0.0.1', String(port), '2000', ...extra]);
  if (probe.status !== 0) throw new Error(`status ${probe.status}: ${probe.stderr}`);
  return { report: JSON.parse(probe.stdout), text: probe.stdout };
}

async function bedrockServer() {
  const bedrock = require('bedrock-protocol');
  const port = await freeUdpPort();
  const server = bedrock.createServer({ host: '127.0.0.1', port, raknetBackend: 'jsp-raknet', offline: true,
    motd: { motd: 'A Bedrock peer', levelName: 'peer level' }, maxPlayers: 12 });
  try {
    let advertised;
    for (let tries = 0; !advertised && tries < 20; tries++) {
      advertised = await bedrockAdvertisement(port).catch(() => undefined);
    }
    if (!advertised) throw new Error('the Bedrock peer did not answer our own ping');
    const fields = advertised.text.replace(/;$/, '').split(';');
    if (fields.length !== 13) throw new Error(`the peer sent ${fields.length} fields, not 13: ${advertised.text}`);
    const { report, text } = await detect('minecraft_bedrock', port);
    expectEqual(report.Protocol, 'minecraft_bedrock', 'Protocol');
    const raw = report.Raw;
    expectEqual([raw.Edition, raw.MOTD, String(raw.Protocol), raw.Version, String(raw.NumPlayers), String(raw.MaxPlayers),
      raw.ServerID, raw.LevelName, raw.GameMode, String(raw.GameModeID), String(raw.PortV4), String(raw.PortV6),
      ...raw.Extra], fields, 'every field of the advertisement');
    expectEqual(/"GUID":(\d+)/.exec(text)[1], advertised.guid, 'GUID');
    expectEqual([report.Name, report.MOTD, report.Players], ['A Bedrock peer', 'A Bedrock peer',
      { Current: 0, Max: 12, Names: null }], 'answer');
  } finally {
    server.close();
  }
}

const { demo, port } = await startDemo();
const editions = await startDemo('minecraft_bedrock,minecraft_legacy,minecraft_tcp');
const goldsrc = await startDemo('goldsrc');
const quake = await startDemo('quake3');
const mumble = await startDemo('mumble');
const fivem = await startDemo('fivem');
try {
  await check('statprobe reads a real Minecraft status responder', minecraftResponder);
  if ((await run('sh', ['-c', 'command -v quakestat'])).status !== 0) {
    console.log('interop: skipped qstat: quakestat is not installed');
  } else {
    await check('qstat -a2s reads the demo server', () => quakestat('a2s', port, 'statprobe demo'));
    await check('qstat -gs4 reads the demo server', () => quakestat('gs4', port, 'A statprobe demo server'));
    await check('qstat -q3s reads the demo server\'s quake3', () => quakestat('q3s', quake.port, 'A statprobe demo server'));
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
  await check('gamedig protocol-valve reads the demo server\'s rules', async () => {
    const state = await gamedig('protocol-valve', port, ['--requestRules']);
    expectEqual(state.raw.rules, { mp_friendlyfire: '0', sv_gravity: '800' }, 'rules');
  });
  await check('statprobe reads a real Bedrock server (bedrock-protocol)', bedrockServer);
  await check('minecraft-server-util statusBedrock reads the demo server', async () => {
    const util = require('minecraft-server-util');
    const status = await util.statusBedrock('127.0.0.1', editions.port, { timeout: 3000 });
    expectEqual([status.edition, status.motd.clean.split('\n')[0], status.version, status.players, status.gameMode,
      status.portIPv4], ['MCPE', 'A statprobe demo server', { name: '1.21.50', protocol: 766 }, { online: 3, max: 20 },
      'Survival', editions.port], 'pong');
    expectEqual(status.serverGUID.toString(), '6840335470353563870', 'GUID');
  });
  await check('minecraft-server-util statusLegacy reads the demo server beside its status exchange', async () => {
    const util = require('minecraft-server-util');
    const status = await util.statusLegacy('127.0.0.1', editions.port, { timeout: 3000 });
    expectEqual([status.version, status.players, status.motd.clean], [{ name: '1.20.4', protocol: 127 },
      { online: 3, max: 20 }, 'A statprobe demo server'], 'kick');
  });
  await check('gamedig mbe reads the demo server', async () => {
    const state = await gamedig('mbe', editions.port);
    expectEqual([state.name, state.map, state.version, state.numplayers, state.maxplayers],
      ['A statprobe demo server', 'Demo level', '1.21.50', 3, 20], 'server');
  });
  await check('gamedig counterstrike16 reads the demo server as GoldSrc, split players and rules', async () => {
    const state = await gamedig('counterstrike16', goldsrc.port, ['--requestRules']);
    expectEqual([state.name, state.map, state.raw.protocol, state.numplayers, state.maxplayers],
      ['statprobe GoldSrc demo', 'de_dust2', 48, 3, 20], 'server');
    expectEqual(sortedNames(state.players), kPlayers, 'players');
    expectEqual(state.raw.rules, { mp_friendlyfire: '0', sv_gravity: '800' }, 'rules');
  });
  await check('gamedig q3a reads the demo server\'s quake3 and agrees with statprobe', async () => {
    const state = await gamedig('q3a', quake.port);
    const { report } = await detect('quake3', quake.port);
    expectEqual(report.Protocol, 'quake3', 'Protocol');
    const info = Object.fromEntries(report.Raw.Info.map(({ Key, Value }) => [Key, Value]));
    // gamedig hands the room on as the info string's text.
    const counts = [state.numplayers, Number(state.maxplayers)];
    expectEqual([state.name, state.map, ...counts], ['A statprobe demo server', 'q3dm17', 3, 20], 'gamedig');
    expectEqual([report.Name, info.mapname, report.Players.Current, report.Players.Max],
      [state.name, state.map, ...counts], 'statprobe beside gamedig');
  // gamedig's mumble type is Mumble's UDP ping, as statprobe's is.
  await check('gamedig mumble reads the demo server\'s mumble and agrees with statprobe', async () => {
    const state = await gamedig('mumble', mumble.port);
    const { report } = await detect('mumble', mumble.port);
    expectEqual(report.Protocol, 'mumble', 'Protocol');
    const raw = report.Raw;
    expectEqual([state.version, state.numplayers, state.maxplayers, state.raw.allowedbandwidth],
      ['1.3.4', 3, 20, 72000], 'gamedig');
    expectEqual([raw.Version, report.Players.Current, report.Players.Max, raw.Bandwidth],
      [state.version, state.numplayers, state.maxplayers, state.raw.allowedbandwidth], 'statprobe beside gamedig');
    expectEqual([raw.Major, raw.Minor, raw.Patch],
      [state.raw.versionMajor, state.raw.versionMinor, state.raw.versionPatch], 'version parts');
    expectEqual([report.Name, state.name], ['', ''], 'no name in the ping');
  });
  // gamedig's gta5f asks getinfo over UDP, then /info.json and
  // /players.json over HTTP on the same port, as statprobe does.
  await check('gamedig gta5f reads the demo server\'s fivem over UDP and HTTP and agrees with statprobe', async () => {
    const state = await gamedig('gta5f', fivem.port);
    const { report } = await detect('fivem', fivem.port);
    expectEqual(report.Protocol, 'fivem', 'Protocol');
    const info = Object.fromEntries(report.Raw.Info.map(({ Key, Value }) => [Key, Value]));
    const vars = Object.fromEntries(report.Raw.Vars.map(({ Key, Value }) => [Key, Value]));
    // gamedig keeps the colour codes and hands the counts on as the info string's texts.
    const counts = [Number(state.numplayers), Number(state.maxplayers)];
    expectEqual([state.name, state.map, ...counts, state.version],
      ['^1A ^7statprobe demo server', 'fivem-map-skater', 3, 20, '2145764221'], 'gamedig');
    expectEqual([info.hostname, report.Name, info.mapname, report.Players.Current, report.Players.Max,
      String(report.Raw.Version)], [state.name, state.name.replace(/\^[0-9]/g, ''), state.map, ...counts, state.version],
    'statprobe beside gamedig');
    expectEqual([report.Raw.Server, report.Raw.Resources, vars], [state.raw.info.server, state.raw.info.resources,
      state.raw.info.vars], 'the info document');
    expectEqual(report.Raw.Players.map(({ ID, Name, Ping, Identifiers }) => ({ ID, Name, Ping, Identifiers })),
      state.raw.players.map(({ id, name, ping, identifiers }) => ({ ID: id, Name: name, Ping: ping,
        Identifiers: identifiers })), 'the players document');
    expectEqual(sortedNames(state.players), kPlayers, 'gamedig players');
    expectEqual([...report.Players.Names].sort(), sortedNames(state.players), 'statprobe players beside gamedig');
  });
  await check('gamedig protocol-minecraftvanilla reads the demo server', async () => {
    const state = await gamedig('protocol-minecraftvanilla', port);
    expectEqual(state.raw.description, { text: 'A statprobe demo server' }, 'description');
    expectEqual(state.raw.players.sample.map((p) => p.name), kPlayers, 'sample');
    expectEqual([state.numplayers, state.maxplayers], [3, 20], 'counts');
  });
} finally {
  demo.kill();
  editions.demo.kill();
  goldsrc.demo.kill();
  quake.demo.kill();
  mumble.demo.kill();
  fivem.demo.kill();
}
console.log(`interop: ${results.passed} passed, ${results.failed} failed`);
process.exit(results.failed === 0 ? 0 : 1);
