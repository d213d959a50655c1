// The reader's results page in headless Chromium: one slice at a time with the total, "More
// results" and the list's end scrolled into view, results as the reader types (an older answer
// that comes late is dropped, the address replaced), "/" and Escape, the arrow keys, answers
// that are not the guide's (a proxy's 503, a dropped connection) shown as one line with the
// earlier results gone, and "Did you mean" for a misspelt word.
// Exit code: 0 passed, 1 failed, 77 skipped (no chromium, playwright-core or axe-core).
import { layPages, makeChecks, seriousAxeViolations, startGuide, watchConsoleErrors } from "./harness.mjs";

const pages = {};
for (let i = 1; i <= 45; i++) {
  const n = String(i).padStart(3, "0");
  pages[`page-${n}`] = `Harbour notes ${n}\n\nThe harbour wall at dusk.${" The harbour.".repeat(i % 5)}\n`;
}
pages["keeper-1"] = "Lighthouse keeper\n\nThe keeper climbs the stairs to the lamp.\n";
pages["keeper-2"] = "Keepers\n\nA keeper of boats.\n";
pages["keeper-3"] = "Keeping\n\nThe keeper sleeps.\n";

const { check, finish } = makeChecks();
const { url, page, close } = await startGuide("browser-results-", layPages(pages));
try {
  const consoleErrors = watchConsoleErrors(page);
  const count = () => page.$$eval("#answer li", (all) => all.length);
  const idle = () => page.waitForFunction(() => !document.getElementById("searchButton").disabled);
  async function search(words) {
    await Promise.all([page.waitForResponse((r) => r.request().method() === "POST"),
      page.fill("#searchString", words).then(() => page.press("#searchString", "Enter"))]);
    await idle();
  }

  await page.goto(url, { waitUntil: "load" });
  await page.waitForFunction(() => document.activeElement.id === "searchString");

  // One slice, the total, more on demand.
  const [first] = await Promise.all([page.waitForResponse((r) => r.request().method() === "POST"),
    page.fill("#searchString", "harbour").then(() => page.press("#searchString", "Enter"))]);
  await idle();
  const sent = new URLSearchParams(first.request().postData());
  check(sent.get("START") === "0" && sent.get("COUNT") === "20", "the first request asks for 20 pages");
  check(await count() === 20, `20 pages are shown first (${await count()})`);
  check((await page.textContent("#status")).includes("45 pages found, best match first"),
    `the status gives the total (${await page.textContent("#status")})`);
  check(await page.isVisible("#more") && (await page.textContent("#more")) === "More results",
    "a \"More results\" button follows the list");
  // From the keyboard, without scrolling the button into view (which would load the next slice
  // by itself).
  await page.evaluate(() => document.getElementById("more").focus({ preventScroll: true }));
  const [second] = await Promise.all([page.waitForResponse((r) => r.request().method() === "POST"),
    page.keyboard.press("Enter")]);
  await page.waitForFunction(() => document.querySelectorAll("#answer li").length === 40);
  check(new URLSearchParams(second.request().postData()).get("START") === "20",
    "More results asks for the next slice");
  check(await page.evaluate(() => document.activeElement.closest("li") ===
    document.querySelectorAll("#answer li")[20]), "the first new result takes the focus");
  // The end of the list scrolled into view loads the rest.
  await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
  const loaded = await page.waitForFunction(() => document.querySelectorAll("#answer li").length === 45,
    null, { timeout: 10000 }).then(() => true, () => false);
  check(loaded, "scrolling to the end shows the rest");
  check(!(await page.isVisible("#more")), "the button goes once every page is shown");
  const names = await page.$$eval("#answer li a", (all) => all.map((a) => a.getAttribute("data-pdf")));
  check(new Set(names).size === 45, "every page is listed once");
  check(page.url() === `${url}?q=harbour&order=best`, "the address keeps the search, not the position");

  // Results as the reader types: the last word as a prefix, the address replaced. The answer to
  // "keeper" is held back until after the answer to "keeper lamp": it must not replace it.
  let held = 0;
  let released;
  const heldDone = new Promise((resolve) => { released = resolve; });
  await page.route(url, async (route) => {
    const request = route.request();
    if (request.method() === "POST" &&
        new URLSearchParams(request.postData()).get("SEARCHSTRING") === "keeper*") {
      held++;
      await new Promise((r) => setTimeout(r, 1500));
      await route.continue().catch(() => {});
      released();
      return;
    }
    await route.continue().catch(() => {});
  });
  const historyLength = await page.evaluate(() => history.length);
  await page.fill("#searchString", "");
  await page.focus("#searchString");
  // The pause after "keeper" sends "keeper*", whose answer is held back.
  await Promise.all([
    page.waitForRequest((r) => r.method() === "POST" &&
      new URLSearchParams(r.postData()).get("SEARCHSTRING") === "keeper*"),
    page.keyboard.type("keeper", { delay: 20 }),
  ]);
  await page.keyboard.type(" lamp", { delay: 20 });
  const typed = await page.waitForFunction(() =>
    /1 page found/.test(document.getElementById("status").textContent), null, { timeout: 20000 })
    .then(() => true, () => false);
  check(typed && held === 1, `typing searches after a pause (${await page.textContent("#status")})`);
  await heldDone;  // the held answer has come now
  await page.waitForTimeout(200);
  check(await count() === 1 && /1 page found/.test(await page.textContent("#status")),
    "the older answer that came late is dropped");
  check(await page.evaluate(() => history.length) === historyLength, "typing does not push history");
  check(page.url() === `${url}?q=keeper+lamp&order=best`, `the address is replaced (${page.url()})`);
  check(await page.inputValue("#searchString") === "keeper lamp", "the box keeps what was typed");
  await page.unroute(url);
  const prefix = await Promise.all([page.waitForResponse((r) => r.request().method() === "POST"),
    page.fill("#searchString", "keep")]).then(([r]) => new URLSearchParams(r.request().postData()));
  check(prefix.get("SEARCHSTRING") === "keep*", `the last word is searched as a prefix (${prefix.get("SEARCHSTRING")})`);
  await idle();
  check(await count() === 3, "a prefix finds every word it begins");

  // The arrow keys move from the box through the results and back; "/" comes back to the box
  // from anywhere; Escape clears it.
  await page.focus("#searchString");
  await page.keyboard.press("ArrowDown");
  const focusedPdf = () => page.evaluate(() => document.activeElement.getAttribute("data-pdf"));
  const links = await page.$$eval("#answer li a", (all) => all.map((a) => a.getAttribute("data-pdf")));
  check(await focusedPdf() === links[0], "ArrowDown in the box reaches the first result");
  await page.keyboard.press("ArrowDown");
  check(await focusedPdf() === links[1], "ArrowDown moves to the next result");
  await page.keyboard.press("ArrowUp");
  await page.keyboard.press("ArrowUp");
  check(await page.evaluate(() => document.activeElement.id) === "searchString", "ArrowUp goes back to the box");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("/");
  check(await page.evaluate(() => document.activeElement.id) === "searchString" &&
    await page.inputValue("#searchString") === "keep", "\"/\" focuses the box and types nothing");
  await page.keyboard.press("Escape");
  check(await page.inputValue("#searchString") === "" && await count() === 0,
    "Escape clears the box and the results");
  check(page.url() === url, `Escape leaves the page's own address (${page.url()})`);

  // Answers that are not the guide's: a proxy's 503 page, then a dropped connection.
  await search("harbour");
  check(await count() === 20, "a search shows results");
  await page.route(url, (route) => route.request().method() === "POST"
    ? route.fulfill({ status: 503, headers: { "Content-Type": "text/html" },
      body: "<html><body><h1>503 Service Unavailable</h1>No server is available.</body></html>" })
    : route.continue());
  await search("keeper");
  const failed = await page.textContent("#status");
  check(/did not answer the search \(HTTP 503/.test(failed) && !/<|Service Unavailable<|No server/.test(failed),
    `a proxy's 503 is one plain line (${failed})`);
  check(await count() === 0, "the results of the earlier search are cleared");
  check(await page.isVisible("#retryButton"), "a button offers to try again");
  const failureViolations = await seriousAxeViolations(page);
  check(failureViolations.length === 0, `axe-core finds nothing serious on the failure line (${failureViolations})`);
  await page.unroute(url);
  await Promise.all([page.waitForResponse((r) => r.request().method() === "POST"), page.click("#retryButton")]);
  await idle();
  check(await count() === 3 && /3 pages found/.test(await page.textContent("#status")),
    "trying again searches once more");
  await page.route(url, (route) => route.request().method() === "POST" ? route.abort("connectionreset") : route.continue());
  await page.fill("#searchString", "harbour");
  await page.press("#searchString", "Enter");
  await idle();
  check(/could not be reached/.test(await page.textContent("#status")) && await count() === 0,
    `a dropped connection is one plain line (${await page.textContent("#status")})`);
  await page.unroute(url);

  // A misspelt word: the book's own words are offered, and one click searches them.
  await search("harbuor");
  check(/No page of the guide holds/.test(await page.textContent("#status")), "nothing is found for a typo");
  check(await page.isVisible("#suggest") && /Did you mean harbour\?/.test(await page.textContent("#suggest")),
    `"Did you mean" offers the book's word (${await page.textContent("#suggest")})`);
  const suggestViolations = await seriousAxeViolations(page);
  check(suggestViolations.length === 0, `axe-core finds nothing serious with the suggestions (${suggestViolations})`);
  await Promise.all([page.waitForResponse((r) => r.request().method() === "POST"), page.click("#suggest a")]);
  await idle();
  check(await count() === 20 && page.url() === `${url}?q=harbour&order=best`,
    "the offered word runs its search");

  check(consoleErrors.filter((e) => !/503|ERR_CONNECTION_RESET|Failed to load/.test(e)).length === 0,
    `no console errors (${consoleErrors.join(" | ")})`);
} finally {
  await close();
}
finish();
