// The collaborator's road in Debian's chromium with CDP virtual
// authenticators: the owner bootstraps and registers a passkey and invites
// an editor (the bootstrap's session ending with the owner's
// registration); the editor accepts, sees the phrase once, confirms it and
// registers a passkey; both sign in at once; a fresh context holding the
// editor's credential signs in and lands on "/"; with user verification
// off the sign-in is refused. The owner's link is fetched first by a link
// previewer, which gets the page and no session, and shows the way to
// recovery once used. Prints one JSON object of what it saw.
//
//   node passkey_road.mjs http://localhost:<port> <the printed bootstrap link>
import { chromium } from "playwright-core";

const base = process.argv[2];
const link = process.argv[3];
const STEP_MS = 20000;

async function authenticator(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("WebAuthn.enable");
  const { authenticatorId } = await cdp.send("WebAuthn.addVirtualAuthenticator", {
    options: {
      protocol: "ctap2", transport: "internal", hasResidentKey: true, hasUserVerification: true,
      isUserVerified: true, automaticPresenceSimulation: true,
    },
  });
  return { cdp, authenticatorId };
}

async function sessionCookie(context) {
  const c = (await context.cookies()).find((k) => k.name === "skav_session");
  return c ? { persistent: c.expires > 0 } : null;
}

// Runs the page's own button script and waits for its outcome.
async function register(page) {
  await page.waitForFunction(() => typeof window.startRegistration === "function", null, { timeout: STEP_MS });
  await page.evaluate(() => window.startRegistration());
  await page.waitForSelector("#pk-success.active, #pk-error.active", { timeout: STEP_MS });
  return (await page.$("#pk-success.active")) ? "registered" : await page.textContent("#pk-error-msg");
}

// The finish route's status, or "refused in the browser" when the
// authenticator declined before anything reached the server.
async function signIn(page) {
  await page.context().clearCookies();
  await page.goto(base + "/auth/login", { timeout: STEP_MS });
  let status = null;
  page.on("response", (r) => { if (r.url().endsWith("/api/passkey/auth/finish")) status = r.status(); });
  await page.evaluate(() => { window.startAuth(); });
  const landed = page.waitForURL(base + "/", { timeout: STEP_MS });
  const failed = page.waitForSelector("#pk-error.active", { timeout: STEP_MS });
  landed.catch(() => {});
  failed.catch(() => {});
  await Promise.race([landed, failed]);
  if (status === null) await page.waitForTimeout(200);
  return status ?? "refused in the browser";
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu"],
});
const out = {};
try {
  // The owner.
  const ownerCtx = await browser.newContext();
  const owner = await ownerCtx.newPage();
  await authenticator(owner);
  // A chat's link previewer fetches the address before the owner opens it.
  const preview = await fetch(link, { redirect: "manual" });
  out.previewer = { status: preview.status, cookie: preview.headers.has("set-cookie") };
  await owner.goto(link, { timeout: STEP_MS });
  await owner.click("#bootstrap-submit", { timeout: STEP_MS });
  await owner.waitForURL(/\/passkey\/register\?user_id=/, { timeout: STEP_MS });
  out.owner_landed = new URL(owner.url()).pathname;
  out.owner_cookie = await sessionCookie(ownerCtx);
  // Used, the link shows another browser the way in.
  const spentCtx = await browser.newContext();
  const spent = await spentCtx.newPage();
  const spentAnswer = await spent.goto(link, { timeout: STEP_MS });
  out.spent = { status: spentAnswer.status(), heading: (await spent.textContent("h1")).trim(),
                recovery: await spent.getAttribute("#bootstrap-recovery", "href") };
  await spentCtx.close();
  const bootstrapped = (await ownerCtx.cookies()).find((k) => k.name === "skav_session");
  out.owner_register = await register(owner);
  // The session the bootstrap handed out ends with the registration.
  out.owner_old_session = (await fetch(base + "/_admin/permissions", {
    headers: { Cookie: "skav_session=" + (bootstrapped ? bootstrapped.value : "") }, redirect: "manual",
  })).status;
  // The administration page hands out the anti-forgery cookie.
  await owner.goto(base + "/_admin/invite", { timeout: STEP_MS });
  out.invite = await owner.evaluate(async () => {
    const m = document.cookie.match(/(?:^|;\s*)skav_csrf=([^;]*)/);
    const r = await fetch("/_admin/invite", {
      method: "POST", headers: { "Content-Type": "application/json", "X-CSRF-Token": m ? m[1] : "" },
      body: JSON.stringify({ role: "editor", pages: null, expiry_hours: 72 }),
    });
    return { status: r.status, body: await r.json() };
  });

  // The invitee.
  const editorCtx = await browser.newContext();
  const editor = await editorCtx.newPage();
  const editorKey = await authenticator(editor);
  // The link is the whole address the invitee opens.
  await editor.goto(out.invite.body.invite_url, { timeout: STEP_MS });
  await editor.fill("#ia-name", "Eve Editor");
  await editor.click("#ia-submit");
  await editor.waitForURL(/\/recovery\/show\?user_id=/, { timeout: STEP_MS });
  out.editor_cookie = await sessionCookie(editorCtx);
  out.words = await editor.$$eval("#rc-words li", (items) => items.length);
  await editor.check("#rc-check");
  await editor.click("#rc-continue-btn");
  await editor.waitForURL(/\/passkey\/register\?user_id=/, { timeout: STEP_MS });
  const editorId = new URL(editor.url()).searchParams.get("user_id");
  out.editor_register = await register(editor);
  out.phrase_again = (await editor.goto(base + "/recovery/show?user_id=" + editorId)).status();

  // Both sign in at once, in their own contexts.
  out.together = await Promise.all([signIn(owner), signIn(editor)]);

  // A fresh context that holds only the editor's credential.
  const { credentials } = await editorKey.cdp.send("WebAuthn.getCredentials",
                                                    { authenticatorId: editorKey.authenticatorId });
  const freshCtx = await browser.newContext();
  const fresh = await freshCtx.newPage();
  const freshKey = await authenticator(fresh);
  for (const credential of credentials)
    await freshKey.cdp.send("WebAuthn.addCredential", { authenticatorId: freshKey.authenticatorId, credential });
  out.fresh = await signIn(fresh);
  out.fresh_at = new URL(fresh.url()).pathname;
  out.fresh_cookie = await sessionCookie(freshCtx);

  // User verification off: refused.
  const otherCtx = await browser.newContext();
  const other = await otherCtx.newPage();
  const otherKey = await authenticator(other);
  for (const credential of credentials)
    await otherKey.cdp.send("WebAuthn.addCredential", { authenticatorId: otherKey.authenticatorId, credential });
  await otherKey.cdp.send("WebAuthn.setUserVerified", { authenticatorId: otherKey.authenticatorId, isUserVerified: false });
  out.unverified = await signIn(other);
} catch (e) {
  out.error = String(e && e.stack || e);
} finally {
  await browser.close();
}
console.log(JSON.stringify(out));
