// Browser tests of the built-in page, against the real application started with --demo.
// Run through run.sh, which puts the whole run in a private network namespace.
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const appPath = process.env.KQ_APP || path.resolve(here, "../../build/linux/apps/kqstreamer/KQStreamer");
const chromiumPath = process.env.KQ_CHROMIUM || "/usr/bin/chromium";
const HOSTILE = '<img src=x onerror="window.__pwned=1">"&<b>';

let app, browser, dataDir, base;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on("error", reject);
  });
}

async function waitForApp(url) {
  for (let i = 0; i < 100; i++) {
    try {
      const response = await fetch(url + "/api/version");
      if (response.ok) return;
    } catch (e) { /* not up yet */ }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("the application did not answer on " + url);
}

async function api(method, route, body) {
  const response = await fetch(base + route, {
    method, headers: { "Content-Type": "application/json" },
    body: method === "POST" ? JSON.stringify(body || {}) : undefined,
  });
  return response.json();
}

before(async () => {
  dataDir = fs.mkdtempSync(path.join(os.tmpdir(), "kq-browser-"));
  // A paired device and a channel with hostile names, to check that the page shows them as text.
  fs.writeFileSync(path.join(dataDir, "paired.json"), JSON.stringify({ devices: [
    { device_id: "0011223344556677", name: HOSTILE, ip: "127.0.0.9", token: "a".repeat(48), last_seen_unix: 1700000000 },
  ] }, null, 2));
  const port = await freePort();
  base = "http://127.0.0.1:" + port;
  app = spawn(appPath, ["--demo", "--no-tray", "--no-window", "--port", String(port)], {
    env: { ...process.env, KQS_DATA: dataDir }, stdio: ["ignore", "inherit", "inherit"],
  });
  await waitForApp(base);
  browser = await chromium.launch({
    executablePath: chromiumPath,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (app) app.kill("SIGKILL");
  fs.rmSync(dataDir, { recursive: true, force: true });
});

let context, page, dialogs;
beforeEach(async () => {
  if (context) await context.close();
  context = await browser.newContext();
  page = await context.newPage();
  dialogs = [];
  page.on("dialog", async (dialog) => { dialogs.push(dialog.message()); await dialog.accept(); });
  page.on("pageerror", (error) => { throw error; });
});

async function open() {
  await page.goto(base + "/");
  await page.waitForFunction(() => document.getElementById("footVersion").textContent === "v0.1.23");
}

test("the page is served with its title, images and version", async () => {
  await open();
  assert.equal(await page.title(), "KQ Streamer");
  const emblem = await page.evaluate(async () => (await fetch("/assets/emblema.png")).headers.get("content-type"));
  assert.equal(emblem, "image/png");
  assert.equal(await page.textContent("#sideVersion"), "v0.1.23");
});

test("language switch applies the English labels and persists", async () => {
  await api("POST", "/api/settings", { lang: "es" });
  await open();
  assert.equal(await page.textContent("#btnLang"), "EN");
  assert.equal(await page.textContent("#viewTitle"), "Transmisión");
  await page.click("#btnLang");
  await page.waitForFunction(() => document.getElementById("btnLang").textContent === "ES");
  assert.equal(await page.textContent("#viewTitle"), "Streaming");
  assert.equal(await page.textContent('[data-i18n="role_heading"]'), "Computer role");
  assert.equal(await page.textContent('[data-i18n="nav_pair"]'), "Network & PIN");
  assert.equal((await api("GET", "/api/state")).config.lang, "en");

  // A new page load starts in English, and the setting lives in config.json.
  await open();
  await page.waitForFunction(() => document.getElementById("btnLang").textContent === "ES");
  assert.equal(await page.textContent('[data-i18n="capture_label"]'), "Capture method");
  assert.match(fs.readFileSync(path.join(dataDir, "config.json"), "utf8"), /"lang": "en"/);
  await page.click("#btnLang");
  await page.waitForFunction(() => document.getElementById("btnLang").textContent === "EN");
  assert.equal(await page.textContent("#viewTitle"), "Transmisión");
});

test("start and stop streaming shows the demo figures", async () => {
  await open();
  assert.equal(await page.textContent("#btnStream"), "▶ Transmitir a red local");
  assert.equal(await page.textContent("#liveOut"), "Listo");
  await page.click("#btnStream");
  await page.waitForFunction(() => document.getElementById("btnStream").textContent === "⏹ Detener transmisión");
  await page.waitForFunction(() => document.getElementById("liveFps").textContent !== "0", null, { timeout: 5000 });
  assert.match(await page.textContent("#liveOut"), /^\d+×\d+ /);
  assert.match(await page.textContent("#liveRtt"), /^\d+\.\d ms$/);
  await page.click("#btnStream");
  await page.waitForFunction(() => document.getElementById("btnStream").textContent === "▶ Transmitir a red local");
  assert.equal(await page.textContent("#liveRtt"), "-- ms");
  assert.equal((await api("GET", "/api/state")).streaming, false);
});

test("privacy button toggles privacy mode", async () => {
  await open();
  const before = (await api("GET", "/api/state")).privacy;
  await page.click("#btnPrivacy");
  const expected = before ? "🛡️ Modo privacidad" : "🛡️ Privacidad ACTIVA (Ctrl+Shift+P)";
  await page.waitForFunction((text) => document.getElementById("btnPrivacy").textContent === text, expected);
  assert.equal((await api("GET", "/api/state")).privacy, !before);
  await page.click("#btnPrivacy");
  await page.waitForFunction((text) => document.getElementById("btnPrivacy").textContent !== text, expected);
  assert.equal((await api("GET", "/api/state")).privacy, before);
});

test("channel editor adds, saves and removes channels", async () => {
  await api("POST", "/api/channels", { channels: [
    { id: 1, name: "Juego", kind: "app_include", target: "cod.exe", muted: false, gain: 1 },
    { id: 2, name: "Discord", kind: "device_exclude_app", target: "discord.exe", muted: false, gain: 1 },
    { id: 5, name: HOSTILE, kind: "mic", target: "", muted: true, gain: 0.5 },
  ] });
  await open();
  await page.click('nav button[data-view="audio"]');
  await page.waitForSelector("#channelList .channel");
  assert.equal(await page.locator("#channelList .channel").count(), 3);
  // The name fields only: a target that is not a listed application gets a text field of its own.
  const names = page.locator("#channelList .channel > div:first-child > input[type=text]");
  assert.equal(await names.nth(2).inputValue(), HOSTILE);

  await page.click("#btnAddChannel");
  assert.equal(await names.nth(3).inputValue(), "Canal 6");
  await page.click("#btnSaveChannels");
  await page.waitForFunction(() => document.querySelectorAll("#channelList .channel").length === 4);
  await page.waitForTimeout(200);
  assert.deepEqual(dialogs, ["Canales guardados."]);
  const saved = (await api("GET", "/api/state")).channels;
  assert.deepEqual(saved.map((c) => [c.id, c.name, c.kind]), [
    [1, "Juego", "app_include"], [2, "Discord", "device_exclude_app"], [5, HOSTILE, "mic"], [6, "Canal 6", "app_include"]]);

  for (let i = 0; i < 4; i++) await page.locator("#channelList .channel button.danger").first().click();
  await page.click("#btnSaveChannels");
  await page.waitForFunction(() => document.querySelectorAll("#channelList .channel").length === 0);
  await page.waitForTimeout(200);
  assert.deepEqual((await api("GET", "/api/state")).channels, []);
  assert.equal(fs.readFileSync(path.join(dataDir, "channels.json"), "utf8"), "[]");
});

test("pairing form shows the pairing client's error texts", async () => {
  await open();
  await page.click('nav button[data-view="pair"]');
  await page.fill("#pairIp", "192.168.1.300");
  await page.fill("#pairPin", "1234");
  await page.click("#btnPair");
  await page.waitForFunction(() => true);
  await page.waitForTimeout(300);
  assert.deepEqual(dialogs, ["IP inválida"]);

  // This computer's own address is refused before any connection.
  const pin = (await api("GET", "/api/state")).config.pin;
  await page.fill("#pairIp", "127.0.0.1");
  await page.fill("#pairPin", pin);
  await page.click("#btnPair");
  await page.waitForFunction(() => true);
  for (let i = 0; i < 50 && dialogs.length < 2; i++) await page.waitForTimeout(100);
  assert.equal(dialogs[1], "Esa es esta misma computadora: escribe la IP y el PIN de la otra computadora");
  assert.deepEqual((await api("GET", "/api/state")).paired.map((d) => d.ip), ["127.0.0.9"]);
});

// One wrong pairing proof on the application's own control port, from `source` (a 127.x address).
function wrongProof(source, pin) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: "127.0.0.1", port: 47921, localAddress: source });
    let buffer = Buffer.alloc(0);
    const send = (message) => {
      const body = Buffer.from(JSON.stringify(message));
      const head = Buffer.alloc(4);
      head.writeUInt32BE(body.length);
      socket.write(Buffer.concat([head, body]));
    };
    const messages = [];
    socket.on("connect", () => send({ type: "hello", device_id: "intruso", name: "X", os: "windows", role: "receiver",
      version: "0.1.23" }));
    socket.on("data", (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      while (buffer.length >= 4 && buffer.length >= 4 + buffer.readUInt32BE(0)) {
        const length = buffer.readUInt32BE(0);
        const message = JSON.parse(buffer.subarray(4, 4 + length).toString("utf8"));
        buffer = buffer.subarray(4 + length);
        messages.push(message);
        if (message.type === "pair_challenge") {
          const proof = crypto.createHmac("sha256", pin).update(message.nonce + ":intruso").digest("hex");
          send({ type: "pair_request", device_id: "intruso", name: "X", pin_proof: proof });
        } else {
          socket.destroy();
          resolve(message);
        }
      }
    });
    socket.on("error", reject);
    socket.setTimeout(5000, () => { socket.destroy(); reject(new Error("no answer")); });
  });
}

test("a pairing block shows in 'Red y PIN' and a new PIN lifts it", async () => {
  await open();
  await page.click('nav button[data-view="pair"]');
  assert.equal(await page.isHidden("#pairBlock"), true);
  const pin = (await api("GET", "/api/state")).config.pin;
  const wrong = pin === "0000" ? "1111" : "0000";
  for (let i = 0; i < 20; i++) {
    const answer = await wrongProof("127.0.3." + (2 + i), wrong);
    assert.equal(answer.error, "PIN incorrecto");
  }
  await page.waitForSelector("#pairBlock:not(.hidden)");
  assert.match(await page.textContent("#pairBlock"),
    /^🔒 Emparejamiento bloqueado tras muchos intentos fallidos de PIN \(quedan (59|60) s\)\. Pulsa «Cambiar PIN» para desbloquearlo\.$/);
  await page.click("#btnPinRegen");
  await page.waitForSelector("#pairBlock.hidden", { state: "attached" });
  const pairing = (await api("GET", "/api/state")).pairing;
  assert.deepEqual(pairing, { blocked: false, blocked_s: 0, blocked_addresses: 0 });
  assert.notEqual(await page.textContent("#pinText"), "----");
});

test("each channel card shows its capture state as text", async () => {
  await api("POST", "/api/channels", { channels: [
    { id: 1, name: "Juego", kind: "app_include", target: "cod.exe", muted: false, gain: 1 },
    { id: 2, name: "Discord", kind: "app_include", target: "discord.exe", muted: false, gain: 1 },
    { id: 3, name: "Micro", kind: "mic", target: "", muted: false, gain: 1 },
    { id: 4, name: "Sala", kind: "mic", target: "", muted: false, gain: 1 },
  ] });
  let capture = {
    1: { state: "capturing", text: "" },
    2: { state: "waiting", text: "Esperando que abra discord.exe" },
    3: { state: "error", text: HOSTILE },
  };
  await page.route("**/api/state", async (route) => {
    const response = await route.fetch();
    const json = await response.json();
    json.audio_capture = capture;
    await route.fulfill({ response, json });
  });
  await open();
  await page.click('nav button[data-view="audio"]');
  await page.waitForSelector('.capstate[data-channel="3"].error');
  const line = (id) => page.textContent('.capstate[data-channel="' + id + '"]');
  assert.equal(await line(1), "● Capturando");
  assert.equal(await line(2), "⏳ Esperando que abra discord.exe");
  assert.equal(await line(3), "⚠️ " + HOSTILE);
  assert.equal(await line(4), "", "a channel that is not captured shows nothing");
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  // The states follow the polls; a stopped session leaves no state.
  capture = {};
  await page.waitForFunction(() => document.querySelector('.capstate[data-channel="1"]').textContent === "");
  await page.unroute("**/api/state");
});

test("update bar comes from the update status and 'Más tarde' dismisses that version", async () => {
  const dismissed = [];
  await page.route("**/api/update", (route) => route.fulfill({
    status: 200, contentType: "application/json",
    body: JSON.stringify({ msg: "", current: "0.1.23", available: true, latest: { version: "0.2.0" } }),
  }));
  await page.route("**/api/update/dismiss", async (route) => {
    dismissed.push(route.request().postDataJSON());
    await route.fulfill({ status: 200, contentType: "application/json", body: '{"ok":true}' });
  });
  await open();
  await page.waitForSelector("#updateBar:not(.hidden)");
  assert.equal(await page.textContent("#updateBarText"), "✨ Nueva versión v0.2.0 de KQ Streamer disponible.");
  assert.equal(await page.textContent("#sideUpdateText"), "Nueva v0.2.0 disponible");
  await page.click("#updateBarLater");
  assert.equal(await page.isHidden("#updateBar"), true);
  for (let i = 0; i < 50 && dismissed.length === 0; i++) await page.waitForTimeout(50);
  assert.deepEqual(dismissed, [{ version: "0.2.0" }]);
});

test("'Más tarde' without a latest version sends no dismiss", async () => {
  let dismissCalls = 0;
  let available = true;
  await page.route("**/api/update", (route) => {
    const body = available ? { msg: "", current: "0.1.23", available: true, latest: { version: "0.2.0" } }
                           : { msg: "", current: "0.1.23", available: false, latest: null };
    available = false;
    return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(body) });
  });
  await page.route("**/api/update/dismiss", (route) => { dismissCalls++; return route.fulfill({ status: 200, body: "{}" }); });
  await open();
  await page.waitForSelector("#updateBar:not(.hidden)");
  await page.click("#updateBarLater");
  await page.waitForTimeout(400);
  assert.equal(dismissCalls, 0);
});

test("the update line stays empty until an answer and follows a check to its outcome", async () => {
  await page.route("**/api/update", (route) => route.abort());
  await open();
  await page.click('nav button[data-view="updates"]');
  await page.waitForTimeout(300);
  assert.equal(await page.textContent("#updateStatus"), "");

  // The check route answers "checking" at once; the outcome arrives through the status.
  await page.unroute("**/api/update");
  const checking = { phase: "checking", msg: "Buscando actualizaciones en updates.example.com…", current: "0.1.23",
                     available: false, latest: null };
  const failed = { ...checking, phase: "error", msg: "No se pudo buscar actualizaciones: HTTP Error 503" };
  let polls = 0;
  await page.route("**/api/update", (route) => route.fulfill({
    status: 200, contentType: "application/json", body: JSON.stringify(++polls < 2 ? checking : failed) }));
  await page.route("**/api/update/check", (route) => route.fulfill({
    status: 200, contentType: "application/json", body: JSON.stringify(checking) }));
  await page.click("#btnCheckUpdate");
  await page.waitForFunction(() => document.getElementById("updateStatus").textContent.startsWith("Buscando"));
  await page.waitForFunction((text) => document.getElementById("updateStatus").textContent === text,
                             failed.msg, { timeout: 5000 });
});

test("manual view shows the built-in manual in the chosen language", async () => {
  await api("POST", "/api/settings", { lang: "es" });
  await open();
  await page.click('nav button[data-view="manual"]');
  await page.waitForSelector("#manualBox h2");
  assert.equal(await page.textContent("#viewTitle"), "Ayuda y manual");
  assert.match(await page.textContent("#manualBox h2"), /KQ Streamer/);
  assert.ok(await page.locator("#manualToc a").count() >= 8);
  await page.click("#btnLang");
  await page.waitForFunction(() => document.querySelector("#manualBox h2") &&
    document.querySelector("#manualBox h2").textContent === "What it does");
  assert.equal(await page.textContent("#viewTitle"), "Help & manual");
  await page.click("#btnBack");
  assert.equal(await page.textContent("#viewTitle"), "Streaming");
  await api("POST", "/api/settings", { lang: "es" });
});

test("a hostile device name is shown as text", async () => {
  await open();
  await page.click('nav button[data-view="pair"]');
  await page.waitForFunction(() => document.getElementById("pairedList").textContent.includes("127.0.0.9"));
  assert.equal(await page.textContent("#pairedList"), "✅ " + HOSTILE + " (127.0.0.9)");
  assert.equal(await page.locator("#pairedList img").count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});
