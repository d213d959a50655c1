// The reader's search page over a small book in headless Chromium: marked words, real links
// with page names, the search in the address (Back, Forward, Reload, a shared link), words
// the book cannot hold, a search of stop words, keyboard use, a phone's width and axe-core.
// Exit code: 0 passed, 1 failed, 77 skipped (no chromium, playwright-core or axe-core).
import { layPages, makeChecks, seriousAxeViolations, startGuide, watchConsoleErrors } from "./harness.mjs";

const pages = {
  "page-001": "Network basics: the network interface.\nNetworking is fun, a netmask too.\n",
  "page-002": "A lighthouse keeper.\n",
  "page-003": "",
  "Wharf O'Neil & Co": "network network network by O'Neil\n",
  "page-004": "The ferry dock\nDock hands wait.\n",
};

const { check, finish } = makeChecks();
const { url, context, page, close } = await startGuide("browser-reader-", layPages(pages));
try {
  const consoleErrors = watchConsoleErrors(page);

  const items = () => page.$$eval("#answer li a", (links) => links.map((a) => a.getAttribute("data-pdf")));
  const marks = () => page.$$eval("#answer mark", (all) => all.map((m) => m.textContent));
  const idle = () => page.waitForFunction(() => !document.getElementById("searchButton").disabled);
  async function search(words) {
    const [response] = await Promise.all([
      page.waitForResponse((r) => r.request().method() === "POST"),
      page.fill("#searchString", words).then(() => page.press("#searchString", "Enter")),
    ]);
    await idle();
    return response;
  }
  // Waits for the answer a history move or a load shows.
  async function shows(pdfs, what) {
    const ok = await page.waitForFunction((want) => {
      const got = Array.from(document.querySelectorAll("#answer li a"), (a) => a.getAttribute("data-pdf"));
      return JSON.stringify(got) === JSON.stringify(want);
    }, pdfs, { timeout: 10000 }).then(() => true, () => false);
    check(ok, `${what}: ${JSON.stringify(await items())}`);
  }

  // Without JavaScript the page says what it needs (a page of its own, so that scripts run
  // again everywhere else).
  const noScript = await context.newPage();
  const cdp = await context.newCDPSession(noScript);
  await cdp.send("Emulation.setScriptExecutionDisabled", { value: true });
  await noScript.goto(url, { waitUntil: "load" });
  check(await noScript.isVisible(".noscript") &&
    /needs JavaScript/.test(await noScript.textContent(".noscript")), "without JavaScript a note says what the page needs");
  await noScript.close();

  await page.goto(url, { waitUntil: "load" });
  check(!(await page.isVisible(".noscript")), "with JavaScript the note stays hidden");
  check((await seriousAxeViolations(page)).length === 0,
    `axe-core finds nothing serious on the empty page (${await seriousAxeViolations(page)})`);
  check(await page.isVisible("label[for=searchString]"), "the search box has a visible label");

  // Marks: whole words under the word rules, a prefix word marks every word it begins.
  const sortedMarks = async () => (await marks()).sort();
  await search("network");
  check(JSON.stringify(await items()) === JSON.stringify(["Wharf O'Neil & Co.pdf", "page-001.pdf"]),
    "the best match comes first");
  check(JSON.stringify(await sortedMarks()) === JSON.stringify(["Network", "network", "network", "network", "network"]),
    `whole words are marked, "Networking" is not (${await marks()})`);
  await search("net*");
  check(JSON.stringify(await sortedMarks()) ===
    JSON.stringify(["Network", "Networking", "netmask", "network", "network", "network", "network"]),
    `a prefix marks every word it begins (${await marks()})`);
  // The heading and the passage are two texts: a word at the end of one and one at the start
  // of the other are two words, each marked.
  await search("dock");
  check(JSON.stringify(await marks()) === JSON.stringify(["dock", "Dock"]),
    `a word ending the heading and one starting the passage are both marked (${await marks()})`);
  await search("<b>network");
  check((await page.$$("#answer b")).length === 0 && (await items()).length === 0,
    "markup in the words is never taken as markup");

  // Real links, page names, an empty page.
  await search("the");
  const links = await page.$$eval("#answer li a", (all) => all.map((a) => ({
    href: a.getAttribute("href"), target: a.target, name: a.querySelector(".pagename")?.textContent,
    empty: !!a.querySelector(".empty"),
  })));
  check(links.length === 5, "a stop word lists every page");
  check(links.every((l) => l.href === `/files/book/pdf/${encodeURIComponent(`${l.name}.pdf`)}`),
    `each link has its PDF's address (${links.map((l) => l.href)})`);
  const oneil = links.find((l) => l.name === "Wharf O'Neil & Co");
  check(oneil && oneil.href === "/files/book/pdf/Wharf%20O'Neil%20%26%20Co.pdf" && oneil.target === "_blank",
    `the link of Wharf O'Neil & Co.pdf is its URL-encoded address, in a new tab (${JSON.stringify(oneil)})`);
  const served = await page.evaluate(async (href) => {
    const whole = await fetch(href, { cache: "no-store" });
    const tag = whole.headers.get("ETag");
    const part = await fetch(href, { cache: "no-store", headers: { Range: "bytes=0-3" } });
    const same = await fetch(href, { cache: "no-store", headers: { "If-None-Match": tag } });
    return { status: whole.status, tag, cache: whole.headers.get("Cache-Control"),
      part: part.status, range: part.headers.get("Content-Range"), body: await part.text(),
      same: same.status };
  }, oneil?.href ?? "/");
  check(served.status === 200 && served.tag && served.cache, `the address serves the PDF (${JSON.stringify(served)})`);
  check(served.part === 206 && served.body === "%PDF" && /^bytes 0-3\//.test(served.range),
    "a byte range of it answers 206 through the host");
  check(served.same === 304, "its ETag answers 304 through the host");
  check(links.filter((l) => l.empty).length === 1 && links.find((l) => l.empty).name === "page-003",
    "the empty page shows as (empty page)");
  check(/\u201cthe\u201d is on every page/.test(await page.textContent("#note")) && await page.isVisible("#note"),
    "a search of only stop words says so above the list");
  check((await seriousAxeViolations(page)).length === 0,
    `axe-core finds nothing serious with results and the note (${await seriousAxeViolations(page)})`);
  const [popup] = await Promise.all([context.waitForEvent("page"), page.click(`#answer li a[data-pdf="Wharf O'Neil & Co.pdf"]`)]);
  await popup.waitForLoadState("domcontentloaded").catch(() => {});
  check(popup.url() === `${url}files/book/pdf/Wharf%20O'Neil%20%26%20Co.pdf`,
    `a plain click opens the PDF in a new tab (${popup.url()})`);
  await popup.close();
  check(page.url() === `${url}?q=the&order=best`, "the search page stays where it is");

  // Words the book cannot hold.
  const cjk = await search("日本語");
  check((await cjk.text()) === "KO", "a CJK word answers KO");
  const told = await page.textContent("#status");
  check(/can hold \u201c日本語\u201d/.test(told) && (await items()).length === 0,
    `the no-match message names the word (${told})`);
  await search("network Ω");
  check(/can hold \u201cΩ\u201d/.test(await page.textContent("#status")), "a Greek letter is named too");

  // The address: each search is an entry; Back, Forward and Reload search again.
  await search("network");
  await search("keeper");
  check(page.url() === `${url}?q=keeper&order=best`, "the search is in the address");
  const sessionId = await page.inputValue("#WEB_SessionID");
  await page.goBack();
  await shows(["Wharf O'Neil & Co.pdf", "page-001.pdf"], "Back shows the search before");
  check(await page.inputValue("#searchString") === "network", "Back puts its words in the box");
  check(await page.inputValue("#WEB_SessionID") === sessionId, "Back searches in the same session");
  await page.goForward();
  await shows(["page-002.pdf"], "Forward shows the later search");
  await page.reload({ waitUntil: "load" });
  await shows(["page-002.pdf"], "Reload runs the search again");
  check(await page.inputValue("#searchString") === "keeper", "Reload keeps the words");

  // The order control, kept in the address; a shared link opens with its search and order.
  await Promise.all([page.waitForResponse((r) => r.request().method() === "POST"),
    page.fill("#searchString", "network").then(() => page.press("#searchString", "Enter"))]);
  await idle();
  await Promise.all([page.waitForResponse((r) => r.request().method() === "POST"), page.check("#orderBook")]);
  await shows(["page-001.pdf", "Wharf O'Neil & Co.pdf"], "book order lists pages in book order");
  check(page.url() === `${url}?q=network&order=book`, "the order is in the address");
  const shared = await context.newPage();
  await shared.goto(`${url}?q=network&order=book`, { waitUntil: "load" });
  await shared.waitForFunction(() => document.querySelectorAll("#answer li").length === 2);
  check(await shared.isChecked("#orderBook"), "a shared link opens in its order");
  check(await shared.inputValue("#WEB_SessionID") !== sessionId, "a shared link starts a session of its own");
  await shared.close();

  // Keyboard alone: type, Enter, the status takes the focus, Tab reaches the first result,
  // Enter opens it; the order can be switched from the keyboard.
  await page.goto(url, { waitUntil: "load" });
  // The browser moves the focus to an autofocus field in a rendering step after the load; a
  // busy machine may not have taken it yet, and keys typed before it would reach the body.
  const focused = await page.waitForFunction(() => document.activeElement.id === "searchString", null,
    { timeout: 10000 }).then(() => true, () => false);
  check(focused, "the search box has the focus when the page opens");
  await page.keyboard.type("network");
  await Promise.all([page.waitForResponse((r) => r.request().method() === "POST"), page.keyboard.press("Enter")]);
  await idle();
  check(await page.evaluate(() => document.activeElement.id) === "status", "after a search the status has the focus");
  check(/2 pages found/.test(await page.textContent("#status")), "the status announces the count");
  await page.keyboard.press("Tab");
  check(await page.evaluate(() => document.activeElement.getAttribute("data-pdf")) === "Wharf O'Neil & Co.pdf",
    "Tab then reaches the first result");
  const [opened] = await Promise.all([context.waitForEvent("page"), page.keyboard.press("Enter")]);
  check(/Wharf%20O'Neil%20%26%20Co\.pdf$/.test(opened.url()), `Enter opens it (${opened.url()})`);
  await opened.close();
  await page.focus("#searchString");
  await page.keyboard.press("Tab");  // the button
  await page.keyboard.press("Tab");  // the checked order
  check(await page.evaluate(() => document.activeElement.id) === "orderBest", "Tab reaches the order");
  await Promise.all([page.waitForResponse((r) => r.request().method() === "POST"), page.keyboard.press("ArrowDown")]);
  await shows(["page-001.pdf", "Wharf O'Neil & Co.pdf"], "an arrow key switches to book order");

  // A phone 375 pixels wide does not scroll sideways, also with a long word in a result.
  await page.setViewportSize({ width: 375, height: 700 });
  await search("net*");
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  check(overflow <= 0, `a 375-pixel-wide page does not scroll sideways (overflow ${overflow}px)`);

  check(consoleErrors.length === 0, `no console errors (${consoleErrors.join(" | ")})`);
} finally {
  await close();
}
finish();
