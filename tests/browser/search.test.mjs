// Searches the guide in headless Chromium against a real web host over a small book: the
// list of matching pages, opening a page's PDF, the no-match text, markup in pages and in
// the words, and a session that is gone.
// Exit code: 0 passed, 1 failed, 77 skipped (no chromium or playwright-core).
import { layPages, makeChecks, startGuide, watchConsoleErrors } from "./harness.mjs";

// A four-page book.
const pages = {
  "page-001": "The lighthouse keeper climbs the stairs.\nHe lights the lamp every night.\n",
  "page-002": "A keeper of the harbour counts the boats.\n",
  "page-003": "markupword then <b>bold</b> <script>alert(2)</script> text\n",
  "O'Neil": "Pages written by neilword.\n",
};

const { check, finish } = makeChecks();
const { url, context, page, close } = await startGuide("browser-search-", layPages(pages));
try {
  const consoleErrors = watchConsoleErrors(page);
  let dialogs = 0;
  page.on("dialog", async (dialog) => {
    dialogs++;
    await dialog.dismiss();
  });
  const pdfRequests = [];
  context.on("request", (request) => {
    if (request.url().includes("/files/book/pdf/")) pdfRequests.push(request.url());
  });

  await page.goto(url, { waitUntil: "load" });

  async function search(words) {
    const [response] = await Promise.all([
      page.waitForResponse((r) => r.request().method() === "POST"),
      page.fill("#searchString", words).then(() => page.press("#searchString", "Enter")),
    ]);
    await page.waitForFunction(() => !document.getElementById("searchButton").disabled);
    return response;
  }
  async function openItem(pdf) {
    const before = pdfRequests.length;
    const [popup] = await Promise.all([
      context.waitForEvent("page"),
      page.click(`#answer li a[data-pdf="${pdf}"]`),
    ]);
    const deadline = Date.now() + 10000;
    while (pdfRequests.length === before && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 50));
    }
    await popup.close();
    return pdfRequests[before];
  }

  await search("keeper");
  check((await page.$$("#answer li")).length === 2, "a word on two pages lists two items");
  check(/2 pages found/.test(await page.textContent("#status")), "the count is shown");
  const heading = await page.evaluate(() => {
    const link = document.querySelector("#answer li a[data-pdf='page-001.pdf']").cloneNode(true);
    link.querySelector(".pagename").remove();
    return link.textContent.trim();
  });
  check(heading === "The lighthouse keeper climbs the stairs.",
    `a result's link is its page's heading (${heading})`);
  check(await openItem("page-002.pdf") === `${url}files/book/pdf/page-002.pdf`,
    "clicking an item opens its page's PDF");
  check(page.url() === `${url}?q=keeper&order=best`, "the search page stays, with the search in its address");

  await search("neilword");
  check(await openItem("O'Neil.pdf") === `${url}files/book/pdf/O'Neil.pdf`,
    "a PDF name with a single quote opens");

  await search("qqzzyxx");
  check((await page.$$("#answer li")).length === 0, "a nonsense word lists nothing");
  check(/No page of the guide holds/.test(await page.textContent("#status")),
    "a nonsense word shows the no-match text");

  await search("markupword");
  check((await page.$$("#answer li")).length === 1, "a page with markup in its text is found");
  check((await page.$$("#answer b, #answer script")).length === 0,
    "markup in a page's text is shown as text");
  const itemText = await page.textContent("#answer li");
  check(itemText.includes("<b>bold</b> <script>alert(2)</scri"),
    "the page's markup reads as it is written");

  await search("<script>qqzz(1)</script>");
  check((await page.$$("#status script, #answer script, #status b")).length === 0,
    "markup in the words is never taken as markup");
  check(/No page of the guide holds .<script>qqzz\(1\)<\/script>/.test(
    await page.textContent("#status")), "the words are shown as typed");
  check(dialogs === 0, "no search opened a dialog");

  // The page's session is gone: the page loads the search's address, which starts a new
  // session and searches there; the reader sees the answer, not an error.
  const oldId = await page.inputValue("#WEB_SessionID");
  const goneId = "Gone0000000000000000000";
  await page.evaluate((id) => { document.getElementById("WEB_SessionID").value = id; }, goneId);
  const [gone] = await Promise.all([
    page.waitForResponse((r) => r.request().method() === "POST"),
    page.waitForNavigation({ waitUntil: "load" }),
    page.fill("#searchString", "keeper").then(() => page.press("#searchString", "Enter")),
  ]);
  check(gone.status() === 410, "a search of a session that is gone answers 410");
  await page.waitForFunction(() => document.querySelectorAll("#answer li").length === 2);
  const newId = await page.inputValue("#WEB_SessionID");
  check(newId !== "" && newId !== oldId, "the page starts a new session");
  check(page.url() === `${url}?q=keeper&order=best`, "the new page holds the same search");
  check(!(await page.getAttribute("#status", "class")), "the reader sees no error");
  // Gone again a moment later: the reader is asked to reload instead of a reload loop.
  await page.evaluate((id) => { document.getElementById("WEB_SessionID").value = id; }, goneId);
  await search("keeper");
  check(/reload the page/i.test(await page.textContent("#status")), "the reader is told to reload");
  await Promise.all([page.waitForNavigation({ waitUntil: "load" }), page.click("#reloadButton")]);
  await page.waitForFunction(() => document.querySelectorAll("#answer li").length === 2);
  check(await page.inputValue("#WEB_SessionID") !== newId, "the reload starts a new session");
  await search("keeper");
  check((await page.$$("#answer li")).length === 2, "the new session searches");

  check(consoleErrors.length === 0, `no console errors (${consoleErrors.join(" | ")})`);
} finally {
  await close();
}
finish();
