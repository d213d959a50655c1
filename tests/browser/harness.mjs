// What every browser test starts from: Debian's chromium driven by npm's playwright-core, a
// module folder of its own served by a real web host, and the count of checks that decides
// the exit code.
// Exit code of a test that uses it: 0 passed, 1 failed, 77 skipped (no chromium or
// playwright-core).
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const sourceDir = process.env.KELVANE_SOURCE_DIR;
const binaryDir = process.env.KELVANE_BINARY_DIR;
const nodeDir = process.env.KELVANE_NODE_DIR ?? path.join(sourceDir, "build/node");

// Hosts this process started: a skip in the middle of a test stops them first, since a host
// left running keeps the test runner's output pipe open and the runner waiting for it.
const hosts = new Set();

function skip(why) {
  console.log(`SKIPPED: ${why}`);
  for (const host of hosts) host.kill("SIGTERM");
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

function startHost(site) {
  return new Promise((resolve, reject) => {
    const host = spawn(path.join(binaryDir, "bin/webhost"),
      ["--module", path.join(site, "KelvaneGuide.so"), "--listen", "127.0.0.1:0"],
      { stdio: ["ignore", "pipe", "inherit"] });
    hosts.add(host);
    host.on("exit", () => hosts.delete(host));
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

// Exits 77 when chromium or playwright-core is missing. Otherwise lays out a module folder in
// a fresh temporary folder (the built module, the templates, a configuration naming "/" as the
// guides' home and the empty folders files/book/pdf and files/book/txt), lets layBook(bookDir)
// write the book's pages into files/book, starts the web host on it and opens headless
// chromium. Returns { url, context, page, close }; close() stops the browser and the host
// and removes both temporary folders.
export async function startGuide(tempPrefix, layBook) {
  const chromiumPath = process.env.CHROMIUM ?? findOnPath("chromium");
  if (!chromiumPath) skip("chromium is not on PATH (scripts/deps.sh installs it)");
  let playwright;
  try {
    playwright = createRequire(path.join(nodeDir, "package.json"))("playwright-core");
  } catch {
    skip(`playwright-core is not installed in ${nodeDir} (scripts/browser-deps.sh installs it)`);
  }

  const top = fs.mkdtempSync(path.join(os.tmpdir(), tempPrefix));
  const site = path.join(top, "site");
  const bookDir = path.join(site, "files/book");
  fs.mkdirSync(path.join(bookDir, "pdf"), { recursive: true });
  fs.mkdirSync(path.join(bookDir, "txt"), { recursive: true });
  fs.copyFileSync(path.join(binaryDir, "lib/KelvaneGuide.so"), path.join(site, "KelvaneGuide.so"));
  fs.cpSync(path.join(sourceDir, "templates"), path.join(site, "templates"), { recursive: true });
  layBook(bookDir);
  fs.writeFileSync(path.join(site, "KelvaneGuide.conf"), "GuidesHomeURL=/\n");

  const { host, url } = await startHost(site);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "browser-profile-"));
  const context = await playwright.chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
    viewport: { width: 1280, height: 800 },
  });
  const page = context.pages()[0] ?? (await context.newPage());
  async function close() {
    await context.close();
    host.kill("SIGTERM");
    await new Promise((resolve) => host.once("exit", resolve));
    fs.rmSync(top, { recursive: true, force: true });
    fs.rmSync(profile, { recursive: true, force: true });
  }
  return { url, context, page, close };
}

// A layBook for startGuide that writes each page of { name: text } as txt/NAME.txt and a
// small PDF of its own as pdf/NAME.pdf.
export function layPages(pages) {
  return (bookDir) => {
    for (const [name, text] of Object.entries(pages)) {
      fs.writeFileSync(path.join(bookDir, `txt/${name}.txt`), text);
      fs.writeFileSync(path.join(bookDir, `pdf/${name}.pdf`), `%PDF-1.4\n% ${name}\n%%EOF\n`);
    }
  };
}

// Collects the page's console errors and uncaught errors into the returned array. The 410 of
// a session that is gone is left out: the tests end sessions on purpose, and Chromium logs
// every failed load.
export function watchConsoleErrors(page) {
  const errors = [];
  page.on("console", (message) => {
    if (message.type() === "error" && !/status of 410/.test(message.text())) {
      errors.push(message.text());
    }
  });
  page.on("pageerror", (error) => errors.push(`page error: ${error.message}`));
  return errors;
}

// check(condition, what) counts a check and prints what failed; finish() prints the
// "N passed, N failed" line and exits 0 when nothing failed, 1 otherwise.
export function makeChecks() {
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
  function finish() {
    console.log(`${passed} passed, ${failures.length} failed`);
    process.exit(failures.length === 0 ? 0 : 1);
  }
  return { check, finish };
}

// Runs npm's axe-core in the page and returns its serious and critical violations, each as
// "id: help (n elements)". Exits 77 when axe-core is not installed.
export async function seriousAxeViolations(page) {
  const file = path.join(nodeDir, "node_modules/axe-core/axe.min.js");
  if (!fs.existsSync(file)) skip(`axe-core is not installed in ${nodeDir} (scripts/browser-deps.sh installs it)`);
  if (!(await page.evaluate(() => typeof window.axe === "object"))) {
    await page.addScriptTag({ path: file });
  }
  const results = await page.evaluate(() => window.axe.run(document, {
    runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"] },
  }));
  if (results.passes.length === 0) throw new Error("axe-core checked nothing");
  return results.violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id}: ${v.help} (${v.nodes.length} elements)`);
}
