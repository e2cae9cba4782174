// Drives one page of the server in headless Debian Chromium and prints what
// it shows as JSON. Argument: a JSON plan
//   {base, page, screenshot, stubs: {path: {status, body, hold}}, ticks,
//    evaluate: "expression", wait_for: "expression"}
// `stubs` answer those paths in the browser instead of the server ("hold":
// the answer never comes, to keep a request in flight). The page's timers
// run on an installed clock: besides real time, `ticks` moves it on by that
// many seconds, one at a time, each after every request but the held ones
// has been answered.
const { chromium } = require("playwright-core");
const fs = require("fs");
const os = require("os");
const path = require("path");

async function main() {
  const plan = JSON.parse(process.argv[2]);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "vumi-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    viewport: { width: 1280, height: 1000 },
  });
  const result = { requests: {}, dialogs: [], console_errors: [], outside_requests: [] };
  let pending = 0;
  let held = 0;
  try {
    const page = await context.newPage();
    page.on("dialog", (dialog) => { result.dialogs.push(dialog.message()); dialog.dismiss(); });
    page.on("console", (msg) => { if (msg.type() === "error") result.console_errors.push(msg.text()); });
    page.on("request", (request) => {
      const url = new URL(request.url());
      if (url.origin !== new URL(plan.base).origin) result.outside_requests.push(request.url());
      result.requests[url.pathname] = (result.requests[url.pathname] || 0) + 1;
      pending += 1;
    });
    page.on("requestfinished", () => { pending -= 1; });
    page.on("requestfailed", () => { pending -= 1; });
    for (const [stubPath, stub] of Object.entries(plan.stubs || {})) {
      await page.route((url) => url.pathname === stubPath, async (route) => {
        if (stub.hold) { held += 1; return; }  // never answered
        await route.fulfill({ status: stub.status || 200, contentType: "application/json",
                              body: typeof stub.body === "string" ? stub.body : JSON.stringify(stub.body) });
      });
    }
    await page.clock.install();
    await page.goto(plan.base + plan.page);
    if (plan.wait_for) await page.waitForFunction(plan.wait_for, null, { timeout: 20000 });
    // Every request answered but the held ones, and on the debug panel every
    // refresh step ended but those waiting on them.
    const settled = async () => pending <= held &&
      held === await page.evaluate("typeof running === 'undefined' ? 0 : running.size");
    const settle = async () => {
      for (let i = 0; i < 400 && !(await settled()); i++) await new Promise((r) => setTimeout(r, 50));
    };
    for (let tick = 0; tick < (plan.ticks || 0); tick++) {
      await settle();
      await page.clock.runFor(1000);
    }
    await settle();
    if (plan.click) {
      await page.click(plan.click);
      if (plan.wait_after_click) await page.waitForFunction(plan.wait_after_click, null, { timeout: 20000 });
    }
    if (plan.evaluate) result.value = await page.evaluate(plan.evaluate);
    if (plan.screenshot) {
      fs.mkdirSync(path.dirname(plan.screenshot), { recursive: true });
      await page.screenshot({ path: plan.screenshot, fullPage: true });
    }
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  console.log(JSON.stringify(result));
}

main().catch((error) => { console.error(error); process.exit(1); });
