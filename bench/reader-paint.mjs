// How soon a reader sees results in a real browser: headless Chromium on the guide's main page
// over a scaled book (bench/make-book.py), a common word typed and Enter pressed, the time until
// the first results are painted (the list and the total shown, measured in the page after the
// next animation frame), the answer's size and its number of results. Five searches of each
// word, the median reported; printed as a Markdown table row per word. Not a test.
// Usage: node bench/reader-paint.mjs BOOK_DIR [WORD ...]   (run by bench/reader-paint.sh)
import fs from "node:fs";
import path from "node:path";
import { startGuide } from "../tests/browser/harness.mjs";

const [bookDir, ...given] = process.argv.slice(2);
const words = given.length > 0 ? given : ["package", "system", "kernel"];
const pages = fs.readdirSync(path.join(bookDir, "txt"), { recursive: true })
  .filter((name) => name.endsWith(".txt")).length;
const { url, page, close } = await startGuide("bench-paint-", (dir) => {
  fs.rmSync(path.join(dir, "txt"), { recursive: true, force: true });
  fs.symlinkSync(path.resolve(bookDir, "txt"), path.join(dir, "txt"));
});
try {
  await page.goto(url, { waitUntil: "load", timeout: 600000 });
  for (const word of words) {
    const times = [];
    let bytes = 0;
    let results = 0;
    let status = "";
    for (let i = 0; i < 5; i++) {
      await page.fill("#searchString", "");
      await page.evaluate(() => { document.getElementById("answer").textContent = ""; });
      await page.fill("#searchString", word);
      const [response] = await Promise.all([
        page.waitForResponse((r) => r.request().method() === "POST"),
        page.evaluate(() => {
          window.__enter = performance.now();
          window.__painted = new Promise((resolve) => {
            const seen = new MutationObserver(() => {
              if (document.querySelector("#answer li") && /pages? found/.test(
                document.getElementById("status").textContent)) {
                seen.disconnect();
                requestAnimationFrame(() => resolve(performance.now() - window.__enter));
              }
            });
            seen.observe(document.body, { subtree: true, childList: true, characterData: true });
          });
        }).then(() => page.press("#searchString", "Enter")),
      ]);
      times.push(await page.evaluate(() => window.__painted));
      bytes = (await response.body()).length;
      results = await page.$$eval("#answer li", (all) => all.length);
      status = await page.textContent("#status");
    }
    times.sort((a, b) => a - b);
    console.log(`| ${pages.toLocaleString("en-US")} pages | ${word} | ${status.trim()} | ` +
      `${results} | ${(bytes / 1024).toFixed(1)} KB | ${Math.round(times[2])} ms |`);
  }
} finally {
  await close();
}
