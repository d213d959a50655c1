// Loads the guide's main page in headless Chromium against a real web host and checks what a
// reader sees: no console errors, the session field, the search form and how each kind of
// answer is shown, the PDF link, and a layout that fits a phone.
// Exit code: 0 passed, 1 failed, 77 skipped (no chromium or playwright-core).
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const sourceDir = process.env.KELVANE_SOURCE_DIR;
const binaryDir = process.env.KELVANE_BINARY_DIR;
const nodeDir = process.env.KELVANE_NODE_DIR ?? path.join(sourceDir, "build/node");

function skip(why) {
  console.log(`SKIPPED: ${why}`);
  process.exit(77);
}

function findOnPath(name) {
  for (const folder of (process.env.PATH ?? "").split(path.delimiter)) {
    const candidate = path.join(folder, name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {}
  }
  return null;
}

const chromiumPath = process.env.CHROMIUM ?? findOnPath("chromium");
if (!chromiumPath) skip("chromium is not on PATH (scripts/deps.sh installs it)");
let playwright;
try {
  playwright = createRequire(path.join(nodeDir, "package.json"))("playwright-core");
} catch {
  skip(`playwright-core is not installed in ${nodeDir} (scripts/browser-deps.sh installs it)`);
}

// A module folder of its own: the built module, the templates and a one-page book.
const top = fs.mkdtempSync(path.join(os.tmpdir(), "browser-test-"));
const site = path.join(top, "site");
fs.mkdirSync(path.join(site, "files/book/pdf"), { recursive: true });
fs.mkdirSync(path.join(site, "files/book/txt"), { recursive: true });
fs.copyFileSync(path.join(binaryDir, "lib/KelvaneGuide.so"), path.join(site, "KelvaneGuide.so"));
fs.cpSync(path.join(sourceDir, "templates"), path.join(site, "templates"), { recursive: true });
fs.writeFileSync(path.join(site, "files/book/pdf/page-001.pdf"), "%PDF-1.4\n%%EOF\n");
fs.writeFileSync(path.join(site, "files/book/pdf/O'Neil.pdf"), "%PDF-1.4\n%%EOF\n");
fs.writeFileSync(path.join(site, "files/book/txt/page-001.txt"), "A page.\n");
fs.writeFileSync(path.join(site, "KelvaneGuide.conf"), "GuidesHomeURL=/\n");

const failures = [];
let passed = 0;
function check(condition, what) {
  if (condition) {
    passed++;
  } else {
    failures.push(what);
    console.log(`FAILED: ${what}`);
  }
}

function startHost() {
  return new Promise((resolve, reject) => {
    const host = spawn(path.join(binaryDir, "bin/webhost"),
      ["--module", path.join(site, "KelvaneGuide.so"), "--listen", "127.0.0.1:0"],
      { stdio: ["ignore", "pipe", "inherit"] });
    let out = "";
    const timer = setTimeout(() => reject(new Error("the host did not start")), 30000);
    host.stdout.on("data", (chunk) => {
      out += chunk;
      const match = /listening on (http:\/\/127\.0\.0\.1:\d+\/)/.exec(out);
      if (match) {
        clearTimeout(timer);
        resolve({ host, url: match[1] });
      }
    });
    host.on("exit", (code) => reject(new Error(`the host exited with ${code}`)));
  });
}

const win1252 = (text) => Buffer.from(text, "latin1");

const { host, url } = await startHost();
const profile = fs.mkdtempSync(path.join(os.tmpdir(), "browser-profile-"));
const context = await playwright.chromium.launchPersistentContext(profile, {
  executablePath: chromiumPath,
  headless: true,
  args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync"],
  viewport: { width: 1280, height: 800 },
});
try {
  const page = context.pages()[0] ?? (await context.newPage());
  const consoleErrors = [];
  page.on("console", (message) => {
    if (message.type() === "error" || message.type() === "warning") {
      consoleErrors.push(`${message.type()}: ${message.text()}`);
    }
  });
  page.on("pageerror", (error) => consoleErrors.push(`page error: ${error.message}`));
  const pdfResponses = [];
  context.on("response", (response) => {
    if (response.url().includes("/files/book/pdf/")) pdfResponses.push(response);
  });

  const response = await page.goto(url, { waitUntil: "load" });
  check(response.status() === 200, "the main page answers 200");
  check(/charset=windows-1252/i.test(response.headers()["content-type"] ?? ""),
    "the main page names its encoding");
  const sessionId = await page.inputValue("#WEB_SessionID");
  check(/^[A-Za-z][A-Za-z0-9]{15,}$/.test(sessionId), `the page carries a session id (${sessionId})`);
  check(await page.evaluate(() => typeof window.OpenPdfByFileName === "function"),
    "the page defines OpenPdfByFileName");

  // An empty box sends nothing and asks for a word.
  let posted = 0;
  page.on("request", (request) => { if (request.method() === "POST") posted++; });
  await page.fill("#searchString", "   ");
  await page.press("#searchString", "Enter");
  check(/type a word/i.test(await page.textContent("#status")), "an empty search asks for a word");
  check(posted === 0, "an empty search sends no request");

  // Enter sends the search as a form body with the three fields, the words as UTF-8.
  const answers = [];
  await page.route(url, async (route) => {
    if (route.request().method() !== "POST") return route.continue();
    const next = answers.shift();
    await route.fulfill({ status: 200, headers: { "Content-Type": "text/html; charset=windows-1252" },
      body: next });
  });
  async function search(words, answer) {
    answers.push(answer);
    const [request] = await Promise.all([
      page.waitForRequest((r) => r.method() === "POST"),
      page.fill("#searchString", words).then(() => page.press("#searchString", "Enter")),
    ]);
    await page.waitForFunction(() => !document.getElementById("searchButton").disabled);
    return new URLSearchParams(request.postData() ?? "");
  }

  const fields = await search("café au lait", win1252("KO"));
  check(fields.get("OPER") === "SEARCHBOOK", "the search sends OPER=SEARCHBOOK");
  check(fields.get("WEB_SessionID") === sessionId, "the search sends the session id");
  check(fields.get("SEARCHSTRING") === "café au lait", "the search sends the words as typed");
  check(/No page of the guide holds/.test(await page.textContent("#status")), "KO is told kindly");
  check((await page.$$("#answer li")).length === 0, "KO shows no list");

  const list = "<ul >\r\n" +
    "<li><A style=\"cursor:hand\" href=\"#\" onClick=\"OpenPdfByFileName('page-001.pdf');\"> Caf\xe9 first snippet</A>\r\n" +
    "<div class=\"searchtext\">second snippet</div>\r\n</li>\r\n" +
    "<li><A style=\"cursor:hand\" href=\"#\" onClick=\"OpenPdfByFileName('O\\'Neil.pdf');\"> O'Neil</A>\r\n" +
    "<div class=\"searchtext\"></div>\r\n</li>\r\n</ul>\r\n";
  await search("cafe", win1252(list));
  check((await page.$$("#answer li")).length === 2, "a result list shows one item per page");
  check((await page.textContent("#answer li a")).includes("Café first snippet"),
    "the answer is decoded from windows-1252");
  check(/2 pages found/.test(await page.textContent("#status")), "the number of pages is shown");

  const [popup] = await Promise.all([
    context.waitForEvent("page"),
    page.click("#answer li a >> nth=0"),
  ]);
  await popup.waitForLoadState().catch(() => {});
  const deadline = Date.now() + 10000;
  while (pdfResponses.length === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  const pdf = pdfResponses[0];
  check(pdf && pdf.url() === `${url}files/book/pdf/page-001.pdf`, "a result link opens its PDF");
  check(pdf && pdf.status() === 200 && pdf.headers()["content-type"] === "application/pdf",
    "the PDF is served as application/pdf");
  check(page.url() === url, "following a result keeps the page where it is");
  await popup.close();

  const message = "Vellum Engine Error # 10051 <b>Bad</b> thing";
  await search("x", win1252(message));
  check((await page.textContent("#status")).includes(message), "a message is shown as text");
  check((await page.$$("#status b, #answer b")).length === 0, "a message is never taken as markup");

  // A phone: nothing wider than the screen.
  await page.setViewportSize({ width: 360, height: 740 });
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  check(overflow <= 0, `the page fits a phone's width (overflow ${overflow}px)`);
  const box = await page.locator("#searchString").boundingBox();
  check(box && box.width >= 200, "the search box is usable on a phone");

  check(consoleErrors.length === 0, `no console errors (${consoleErrors.join(" | ")})`);
} finally {
  await context.close();
  host.kill("SIGTERM");
  await new Promise((resolve) => host.once("exit", resolve));
  fs.rmSync(top, { recursive: true, force: true });
  fs.rmSync(profile, { recursive: true, force: true });
}

console.log(`${passed} passed, ${failures.length} failed`);
process.exit(failures.length === 0 ? 0 : 1);
