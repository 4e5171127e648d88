// A team onboarded from one machine in Debian's chromium, each person in
// their own context with their own CDP virtual authenticator: the owner
// bootstraps and registers a passkey and invites three people; each
// accepts, confirms the phrase and registers a passkey. Then each signs
// out (the sidebar's control, the dashboard's for one of them) and signs
// in again with the passkey. Prints one JSON object of what it saw,
// including every 429 the server answered.
//
//   node team_road.mjs http://localhost:<port> <the printed bootstrap link>
import { chromium } from "playwright-core";

const base = process.argv[2];
const link = process.argv[3];
const STEP_MS = 20000;
const out = { limited: [], people: [] };

async function person(browser, name) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  page.on("response", (r) => { if (r.status() === 429) out.limited.push(name + " " + new URL(r.url()).pathname); });
  const cdp = await context.newCDPSession(page);
  await cdp.send("WebAuthn.enable");
  await cdp.send("WebAuthn.addVirtualAuthenticator", {
    options: {
      protocol: "ctap2", transport: "internal", hasResidentKey: true, hasUserVerification: true,
      isUserVerified: true, automaticPresenceSimulation: true,
    },
  });
  return { name, context, page };
}

async function session(p) {
  const c = (await p.context.cookies()).find((k) => k.name === "skav_session");
  return c ? c.value : null;
}

async function register(page) {
  await page.waitForFunction(() => typeof window.startRegistration === "function", null, { timeout: STEP_MS });
  await page.evaluate(() => window.startRegistration());
  await page.waitForSelector("#pk-success.active, #pk-error.active", { timeout: STEP_MS });
  return (await page.$("#pk-success.active")) ? "registered" : await page.textContent("#pk-error-msg");
}

// The passkey sign-in from the sign-in page; where it landed.
async function signIn(p) {
  await p.page.goto(base + "/auth/login", { timeout: STEP_MS });
  await p.page.waitForFunction(() => typeof window.startAuth === "function", null, { timeout: STEP_MS });
  await p.page.evaluate(() => { window.startAuth(); });
  await p.page.waitForURL(base + "/", { timeout: STEP_MS }).catch(() => {});
  return new URL(p.page.url()).pathname;
}

// Signs out through a control the reader sees; what the old cookie opens
// afterwards.
async function signOut(p, where) {
  const before = await session(p);
  if (where === "dashboard") {
    await p.page.goto(base + "/_me", { timeout: STEP_MS });
    await p.page.click("main [data-skav-sign-out]");
  } else {
    await p.page.goto(base + "/", { timeout: STEP_MS });
    await p.page.waitForSelector("#skav-sign-out:not([hidden])", { timeout: STEP_MS });
    await p.page.click("#skav-sign-out");
  }
  await p.page.waitForURL(base + "/auth/login", { timeout: STEP_MS });
  const old = await fetch(base + "/api/pages", { headers: { Cookie: "skav_session=" + before, Accept: "application/json" } });
  return { landed: new URL(p.page.url()).pathname, cookie_left: (await session(p)) !== null, old_cookie: old.status };
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu"],
});
try {
  const owner = await person(browser, "owner");
  await owner.page.goto(link, { timeout: STEP_MS });
  await owner.page.click("#bootstrap-submit", { timeout: STEP_MS });
  await owner.page.waitForURL(/\/passkey\/register\?user_id=/, { timeout: STEP_MS });
  out.owner_register = await register(owner.page);
  await owner.page.goto(base + "/_admin/invite", { timeout: STEP_MS });
  const invite = () => owner.page.evaluate(async () => {
    const m = document.cookie.match(/(?:^|;\s*)skav_csrf=([^;]*)/);
    const r = await fetch("/_admin/invite", {
      method: "POST", headers: { "Content-Type": "application/json", "X-CSRF-Token": m ? m[1] : "" },
      body: JSON.stringify({ role: "editor", pages: null, expiry_hours: 72 }),
    });
    return (await r.json()).invite_url;
  });

  const team = [owner];
  for (const name of ["Ann Archer", "Ben Baker", "Cy <b>Cooper</b>"]) {
    const url = await invite();
    const p = await person(browser, name);
    await p.page.goto(url, { timeout: STEP_MS });
    await p.page.fill("#ia-name", name);
    await p.page.click("#ia-submit");
    await p.page.waitForURL(/\/recovery\/show\?user_id=/, { timeout: STEP_MS });
    await p.page.check("#rc-check");
    await p.page.click("#rc-continue-btn");
    await p.page.waitForURL(/\/passkey\/register\?user_id=/, { timeout: STEP_MS });
    out.people.push({ name, register: await register(p.page) });
    team.push(p);
  }

  out.signed_out = [];
  out.signed_in = [];
  for (const [i, p] of team.entries()) {
    out.signed_out.push(await signOut(p, i === 1 ? "dashboard" : "sidebar"));
    out.signed_in.push(await signIn(p));
  }
  // Signed in again: the dashboard opens.
  out.dashboards = [];
  for (const p of team) out.dashboards.push((await p.page.goto(base + "/_me", { timeout: STEP_MS })).status());
} catch (e) {
  out.error = String(e && e.stack || e);
} finally {
  await browser.close();
}
console.log(JSON.stringify(out));
