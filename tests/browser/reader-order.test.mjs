// The two orders over the sample book in headless Chromium, a slice at a time: for a word of
// the book the page shows the total of a model of the word rules (the pages holding the word),
// the first 20, and "More results" until every page is listed, each once; book order is the
// model's order, best match first the same pages in another order. The long list fits a
// phone and passes axe-core.
// Exit code: 0 passed, 1 failed, 77 skipped (no chromium, playwright-core, axe-core or
// sample book tools).
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { makeChecks, seriousAxeViolations, startGuide } from "./harness.mjs";

const sourceDir = process.env.KELVANE_SOURCE_DIR;
const sampleBook = path.join(sourceDir, "build/sample-book");
try {
  execFileSync(path.join(sourceDir, "scripts/sample-book.sh"), [sampleBook], { stdio: "inherit" });
} catch {
  console.log("SKIPPED: the sample book cannot be made here (scripts/deps.sh installs its tools)");
  process.exit(77);
}
const names = fs.readdirSync(path.join(sampleBook, "txt")).filter((n) => n.endsWith(".txt")).sort();
function layBook(bookDir) {
  fs.cpSync(path.join(sampleBook, "txt"), path.join(bookDir, "txt"), { recursive: true });
  fs.cpSync(path.join(sampleBook, "pdf"), path.join(bookDir, "pdf"), { recursive: true });
}

// Whether a text of bytes holds one whole search word: its words are runs of word bytes
// (class 2) ended by a separator (class 1), bytes of class 0 dropped, compared upper-cased.
function holds(bytes, word, classes, upper) {
  const wanted = Buffer.from(word, "latin1").map((b) => upper[b]).toString("latin1");
  let current = "";
  let inWord = false;
  for (const byte of [...bytes, 32]) {
    const k = classes[byte];
    if (k === 2) {
      if (current.length < 61) current += String.fromCharCode(upper[byte]);
      inWord = true;
    } else if (k === 1 || byte === 32) {
      if (inWord && current === wanted) return true;
      current = "";
      inWord = false;
    }
  }
  return false;
}

const { check, finish } = makeChecks();
const { url, page, close } = await startGuide("browser-order-", layBook);
try {
  await page.goto(url, { waitUntil: "load" });
  const rules = await page.evaluate(() => {
    const main = document.getElementById("main");
    return { chars: main.dataset.wordChars, upper: main.dataset.upperCase };
  });
  const classes = Array.from(rules.chars, (c) => Number(c));
  const upper = Array.from({ length: 256 }, (_, i) => parseInt(rules.upper.substr(i * 2, 2), 16));
  const shown = () => page.$$eval("#answer li a", (all) => all.map((a) => a.getAttribute("data-pdf")));
  // Every slice, by "More results" (or the list's end scrolled into view, which loads the next
  // one too), until the button goes.
  async function allPages() {
    for (let i = 0; i < 100 && await page.isVisible("#more"); i++) {
      const before = (await shown()).length;
      if (await page.isEnabled("#more")) await page.click("#more");
      await page.waitForFunction((n) => document.querySelectorAll("#answer li").length > n ||
        document.getElementById("more").hidden, before);
    }
    return shown();
  }

  for (const word of ["network", "package"]) {
    const bookOrder = names.filter((name) =>
      holds(fs.readFileSync(path.join(sampleBook, "txt", name)), word, classes, upper))
      .map((name) => name.replace(/\.txt$/, ".pdf"));
    check(bookOrder.length > 40, `"${word}" is on more pages than one slice shows (${bookOrder.length})`);

    await Promise.all([page.waitForResponse((r) => r.request().method() === "POST"),
      page.fill("#searchString", word).then(() => page.press("#searchString", "Enter"))]);
    await page.waitForFunction(() => !document.getElementById("searchButton").disabled);
    const status = await page.textContent("#status");
    check(status.includes(`${bookOrder.length} pages found, best match first`),
      `"${word}": the status gives the total (${status})`);
    check((await shown()).length === 20, `"${word}": the first slice shows 20 pages`);
    const best = await allPages();
    check(!(await page.isVisible("#more")), `"${word}": "More results" goes once every page is shown`);
    check(best.length === bookOrder.length && new Set(best).size === best.length &&
      [...best].sort().join() === [...bookOrder].sort().join(),
      `"${word}": best match first lists every page once (${best.length} of ${bookOrder.length})`);
    check(best.join() !== bookOrder.join(), `"${word}": best match first is another order`);

    await Promise.all([page.waitForResponse((r) => r.request().method() === "POST"), page.check("#orderBook")]);
    await page.waitForFunction(() => !document.getElementById("searchButton").disabled);
    const inBook = await allPages();
    check(JSON.stringify(inBook) === JSON.stringify(bookOrder), `"${word}": book order on request`);
    await page.check("#orderBest");
    await page.waitForFunction(() => !document.getElementById("searchButton").disabled);
  }

  await page.setViewportSize({ width: 375, height: 700 });
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  check(overflow <= 0, `the long list does not scroll sideways at 375 pixels (overflow ${overflow}px)`);
  const violations = await seriousAxeViolations(page);
  check(violations.length === 0, `axe-core finds nothing serious (${violations.join(" | ")})`);
} finally {
  await close();
}
finish();
