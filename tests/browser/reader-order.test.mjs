// Best match first over the sample book in headless Chromium: for a word of the book the
// page lists the matching pages in the order of a model of TEXTOCCURS (the count of the
// word in each page's text under the book's word rules, highest first, ties in book order),
// and book order on request; the long list fits a phone and passes axe-core.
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

// TEXTOCCURS of one whole search word in a text of bytes: its words are runs of word bytes
// (class 2) ended by a separator (class 1), bytes of class 0 dropped, compared upper-cased.
function occurrences(bytes, word, classes, upper) {
  const wanted = Buffer.from(word, "latin1").map((b) => upper[b]).toString("latin1");
  let count = 0;
  let current = "";
  let inWord = false;
  for (const byte of [...bytes, 32]) {
    const k = classes[byte];
    if (k === 2) {
      if (current.length < 61) current += String.fromCharCode(upper[byte]);
      inWord = true;
    } else if (k === 1 || byte === 32) {
      if (inWord && current === wanted) count++;
      current = "";
      inWord = false;
    }
  }
  return count;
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

  for (const word of ["network", "package"]) {
    const counts = names.map((name) => ({
      pdf: name.replace(/\.txt$/, ".pdf"),
      count: occurrences(fs.readFileSync(path.join(sampleBook, "txt", name)), word, classes, upper),
    })).filter((p) => p.count > 0);
    const bookOrder = counts.map((p) => p.pdf);
    const best = [...counts].sort((a, b) => b.count - a.count).map((p) => p.pdf);  // stable
    check(new Set(counts.map((p) => p.count)).size > 2 && best.join() !== bookOrder.join(),
      `"${word}" tells the orders apart (${counts.length} pages)`);

    await Promise.all([page.waitForResponse((r) => r.request().method() === "POST"),
      page.fill("#searchString", word).then(() => page.press("#searchString", "Enter"))]);
    await page.waitForFunction(() => !document.getElementById("searchButton").disabled);
    const shown = await page.$$eval("#answer li a", (all) => all.map((a) => a.getAttribute("data-pdf")));
    check(JSON.stringify(shown) === JSON.stringify(best),
      `"${word}": the list follows TEXTOCCURS, highest first (first shown ${shown.slice(0, 5)}, ` +
      `expected ${best.slice(0, 5)})`);

    await Promise.all([page.waitForResponse((r) => r.request().method() === "POST"), page.check("#orderBook")]);
    await page.waitForFunction(() => !document.getElementById("searchButton").disabled);
    const inBook = await page.$$eval("#answer li a", (all) => all.map((a) => a.getAttribute("data-pdf")));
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
