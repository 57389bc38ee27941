// SPDX-License-Identifier: MIT
// The exporter's status page in a real browser (Debian's chromium-headless-shell,
// driven by puppeteer-core): it loads the page, submits its form against a
// game server whose name is hostile to a web page, follows a probe's log link,
// and checks that the hostile name shows as text, that no script runs and no
// dialog opens. Everything runs on 127.0.0.1 (scripts/browser.sh runs it in a
// network namespace with loopback alone) and stops by itself; every wait is
// bounded.
//
// Usage: node check.mjs EXPORTER BROWSER   (run from a folder with node_modules)
import { spawn } from 'node:child_process';
import dgram from 'node:dgram';
import { createRequire } from 'node:module';

const require = createRequire(process.cwd() + '/');
const puppeteer = require('puppeteer-core');
const [exporterBinary, browserBinary] = process.argv.slice(2);
const results = { passed: 0, failed: 0 };
const kHostileName = `<script>alert(1)</script> "double" 'single' & <b>bold</b> <img src=x onerror=alert(2)>`;
const kHostileTarget = `<script>alert(3)</script>"'`;

async function check(name, body) {
  try {
    await body();
    results.passed++;
    console.log(`browser: ok ${name}`);
  } catch (error) {
    results.failed++;
    console.log(`browser: FAILED ${name}: ${error.message}`);
  }
}

function expect(condition, what) {
  if (!condition) throw new Error(what);
}

// A Minecraft query server that keeps each client's challenge token per
// client address, port and session id, as a real server does, and answers
// a full stat whose hostname is kHostileName. Other requests get nothing.
function startHostileServer() {
  return new Promise((resolve, reject) => {
    const socket = dgram.createSocket('udp4');
    const tokens = new Map();
    socket.on('message', (request, from) => {
      if (request.length < 7 || request[0] !== 0xfe || request[1] !== 0xfd) return;
      const session = request.subarray(3, 7);
      const key = `${from.address}:${from.port}:${session.toString('hex')}`;
      const text = (value) => Buffer.concat([Buffer.from(value, 'utf8'), Buffer.from([0])]);
      if (request[2] === 0x09) {
        const token = String(1 + Math.floor(Math.random() * 9999999));
        tokens.set(key, token);
        socket.send(Buffer.concat([Buffer.from([0x09]), session, text(token)]), from.port, from.address);
        return;
      }
      if (request[2] !== 0x00 || request.length < 11) return;
      const token = tokens.get(key);
      if (token === undefined || request.readInt32BE(7) !== Number(token)) return;
      const fields = [['hostname', kHostileName], ['gametype', 'SMP'], ['game_id', 'MINECRAFT'],
        ['version', '1.20.4'], ['plugins', ''], ['map', 'world'], ['numplayers', '1'], ['maxplayers', '5'],
        ['hostport', '25565'], ['hostip', '127.0.0.1']];
      const parts = [Buffer.from([0x00]), session, Buffer.from('splitnum\0\x80\0', 'latin1')];
      for (const [name, value] of fields) parts.push(text(name), text(value));
      parts.push(Buffer.from([0]), Buffer.from('\x01player_\0\0', 'latin1'), text('Alex'), Buffer.from([0]));
      socket.send(Buffer.concat(parts), from.port, from.address);
    });
    socket.once('error', reject);
    socket.bind(0, '127.0.0.1', () => resolve(socket));
  });
}

function startExporter() {
  return new Promise((resolve, reject) => {
    const exporter = spawn(exporterBinary, ['-listen', '127.0.0.1:0'], { stdio: ['ignore', 'ignore', 'pipe'] });
    const timer = setTimeout(() => {
      exporter.kill('SIGKILL');
      reject(new Error('the exporter did not start'));
    }, 10000);
    let said = '';
    exporter.stderr.on('data', (chunk) => {
      said += chunk;
      const match = /listening on 127\.0\.0\.1:(\d+)/.exec(said);
      if (match) {
        clearTimeout(timer);
        resolve({ process: exporter, port: Number(match[1]) });
      }
    });
    exporter.once('exit', () => reject(new Error(`the exporter ended: ${said}`)));
  });
}

async function main() {
  const hostile = await startHostileServer();
  const exporter = await startExporter();
  const browser = await puppeteer.launch({
    executablePath: browserBinary,
    headless: 'shell',
    args: ['--no-sandbox', '--no-first-run', '--disable-background-networking'],
    timeout: 30000,
  });
  const base = `http://127.0.0.1:${exporter.port}/`;
  const target = `127.0.0.1:${hostile.address().port}`;
  let dialogs = 0;
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(15000);
    page.on('dialog', async (dialog) => {
      dialogs++;
      await dialog.dismiss();
    });

    await check('the page loads with its form and no probe yet', async () => {
      const answer = await page.goto(base, { waitUntil: 'load' });
      expect(answer.status() === 200, `status ${answer.status()}`);
      expect(answer.headers()['content-security-policy']?.includes("default-src 'none'"), 'no strict CSP');
      expect(answer.headers()['x-content-type-options'] === 'nosniff', 'no nosniff');
      expect((await page.title()) === 'statprobe exporter', `title ${await page.title()}`);
      expect((await page.$('form[action="probe"] input[name="target"]')) !== null, 'no form');
      expect((await page.$('#probes')) === null, 'a probe table before any probe');
    });

    await check('the form probes the hostile server and answers its log and metrics as text', async () => {
      await page.type('input[name="target"]', target);
      const [answer] = await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('button[type="submit"]')]);
      expect(answer.url() === `${base}probe?target=${encodeURIComponent(target)}&debug=true`, `went to ${answer.url()}`);
      expect(answer.status() === 200, `status ${answer.status()}`);
      const type = await page.evaluate(() => document.contentType);
      expect(type === 'text/plain', `shown as ${type}`);
      const text = await page.evaluate(() => document.body.innerText);
      expect(text.startsWith('Logs for the probe:\n'), text.slice(0, 80));
      expect(text.includes('minecraft_udp: answered'), 'no answer in the log');
      expect(text.includes('\nprobe_success 1\n'), 'no probe_success 1');
      // The name as the metrics label holds it: quotes escaped, the markup as it is.
      expect(text.includes(kHostileName.replaceAll('"', '\\"')), 'the hostile name is not shown as text');
      expect((await page.$$('script, img, b')).length === 0, 'the answer became markup');
    });

    await check('the form takes a hostile invalid target too', async () => {
      await page.goto(base, { waitUntil: 'load' });
      await page.type('input[name="target"]', kHostileTarget);
      const [answer] = await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('button[type="submit"]')]);
      expect(answer.status() === 200, `status ${answer.status()}`);
      const text = await page.evaluate(() => document.body.innerText);
      expect(text.includes('statprobe_failure{reason="invalid"} 1'), text);
    });

    await check('the page lists both probes, newest first, their texts as text', async () => {
      await page.goto(base, { waitUntil: 'load' });
      const rows = await page.$$eval('#probes tr', (all) => all.slice(1).map((row) =>
        Array.from(row.querySelectorAll('td')).map((cell) => cell.textContent)));
      expect(rows.length === 2, `${rows.length} rows`);
      expect(rows[0][1] === kHostileTarget, `newest target ${JSON.stringify(rows[0][1])}`);
      expect(rows[0][2] === 'failed' && rows[0][3] === 'invalid', `newest ${JSON.stringify(rows[0])}`);
      expect(rows[1][1] === target, `older target ${JSON.stringify(rows[1][1])}`);
      expect(rows[1][2] === `answered (minecraft_udp): ${kHostileName}`, `older result ${JSON.stringify(rows[1][2])}`);
      const name = await page.$eval('#probes .name', (span) => span.textContent);
      expect(name === kHostileName, `name shown as ${JSON.stringify(name)}`);
      expect((await page.$$('script, img, b')).length === 0, 'a server text became markup');
    });

    await check("a probe's log link shows its log", async () => {
      const link = await page.$$('#probes a[href^="log?id="]');
      expect(link.length === 2, `${link.length} log links`);
      const [answer] = await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), link[1].click()]);
      expect(answer.url() === `${base}log?id=1`, `went to ${answer.url()}`);
      expect(answer.status() === 200, `status ${answer.status()}`);
      const text = await page.evaluate(() => document.body.innerText);
      expect(text.startsWith(`Logs for the probe of "${target}" (probe 1):\n`), text.slice(0, 80));
      expect(text.includes(`minecraft_udp: dial udp ${target}`), 'no dial in the log');
      expect(text.includes('detection: chose minecraft_udp'), 'no choice in the log');
    });

    await check('no dialog opened and no script ran', async () => {
      await page.goto(base, { waitUntil: 'load' });
      expect(dialogs === 0, `${dialogs} dialogs`);
      const ran = await page.evaluate(() => typeof window.alert === 'function' && document.scripts.length);
      expect(ran === 0, `${ran} scripts on the page`);
    });
  } finally {
    await browser.close();
    exporter.process.kill('SIGTERM');
    hostile.close();
  }
  console.log(`browser: ${results.passed} passed, ${results.failed} failed`);
  process.exitCode = results.failed === 0 ? 0 : 1;
}

const guard = setTimeout(() => {
  console.log('browser: FAILED: the check did not end within 100 s');
  process.exit(1);
}, 100000);
guard.unref();
main().catch((error) => {
  console.log(`browser: FAILED: ${error.message}`);
  process.exitCode = 1;
});
