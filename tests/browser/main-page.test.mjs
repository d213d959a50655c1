// Loads the guide's main page in headless Chromium against a real web host and checks what a
// reader sees: no console errors, the session field, the search form and how each kind of
// answer is shown, the PDF link, and a layout that fits a phone.
// Exit code: 0 passed, 1 failed, 77 skipped (no chromium or playwright-core).
import fs from "node:fs";
import path from "node:path";
import { makeChecks, startGuide } from "./harness.mjs";

// A one-page book, and a second PDF whose name holds a single quote.
function layBook(bookDir) {
  fs.writeFileSync(path.join(bookDir, "pdf/page-001.pdf"), "%PDF-1.4\n%%EOF\n");
  fs.writeFileSync(path.join(bookDir, "pdf/O'Neil.pdf"), "%PDF-1.4\n%%EOF\n");
  fs.writeFileSync(path.join(bookDir, "txt/page-001.txt"), "A page.\n");
}

const win1252 = (text) => Buffer.from(text, "latin1");

const { check, finish } = makeChecks();
const { url, context, page, close } = await startGuide("browser-test-", layBook);
try {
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

  // Enter sends the search as a form body with the fields, the words as UTF-8. The guide's
  // answers say what kind they are (X-Guide-Answer); anything else is not the guide's.
  const answers = [];
  await page.route(url, async (route) => {
    if (route.request().method() !== "POST") return route.continue();
    const next = answers.shift();
    await route.fulfill({ status: next.status ?? 200,
      headers: { "Content-Type": "text/html; charset=windows-1252",
        ...(next.kind ? { "X-Guide-Answer": next.kind } : {}) },
      body: next.body });
  });
  async function search(words, body, kind = "list", status = 200) {
    answers.push({ body, kind, status });
    const [request] = await Promise.all([
      page.waitForRequest((r) => r.method() === "POST"),
      page.fill("#searchString", words).then(() => page.press("#searchString", "Enter")),
    ]);
    await page.waitForFunction(() => !document.getElementById("searchButton").disabled);
    return new URLSearchParams(request.postData() ?? "");
  }

  const fields = await search("café au lait", win1252("KO"), "none");
  check(fields.get("OPER") === "SEARCHBOOK", "the search sends OPER=SEARCHBOOK");
  check(fields.get("WEB_SessionID") === sessionId, "the search sends the session id");
  check(fields.get("SEARCHSTRING") === "café au lait", "the search sends the words as typed");
  check(fields.get("ORDER") === "best", "the search asks for the best match first");
  check(fields.get("START") === "0" && fields.get("COUNT") === "20", "the search asks for the first 20");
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
  check(page.url() === `${url}?q=cafe&order=best`, "following a result keeps the page where it is");
  await popup.close();

  const message = "Vellum Engine Error # 10051 <b>Bad</b> thing";
  await search("x", win1252(message), "message");
  check((await page.textContent("#status")).includes(message), "a message is shown as text");
  check((await page.$$("#status b, #answer b")).length === 0, "a message is never taken as markup");

  // An answer that is not the guide's, even with status 200, is one plain line.
  await search("cafe", win1252(list));
  await search("y", win1252("<html><body><h1>Portal</h1>Log in first</body></html>"), null, 200);
  const foreign = await page.textContent("#status");
  check(/did not answer the search \(HTTP 200/.test(foreign) && !/Portal/.test(foreign),
    `an answer that is not the guide's is told in one line (${foreign})`);
  check((await page.$$("#answer li")).length === 0, "and the earlier results are gone");

  // A phone: nothing wider than the screen.
  await page.setViewportSize({ width: 360, height: 740 });
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  check(overflow <= 0, `the page fits a phone's width (overflow ${overflow}px)`);
  const box = await page.locator("#searchString").boundingBox();
  check(box && box.width >= 200, "the search box is usable on a phone");

  check(consoleErrors.length === 0, `no console errors (${consoleErrors.join(" | ")})`);
} finally {
  await close();
}
finish();
