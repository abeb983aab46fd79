// Drives headless Chromium against the running service: hostile pages (one on
// the private network, one marked public) try every way a page can send a
// request, a listed page uses the service, and a rebound page tries to read it.
// Environment: PLAYWRIGHT_CORE (the module's folder), SVC_INI, SVC_JOURNAL,
// LAN (the service's stand-in LAN address), PAGES (the pages' address).
'use strict';
const { chromium } = require(process.env.PLAYWRIGHT_CORE);
const http = require('http');
const fs = require('fs');
const crypto = require('crypto');

const LAN = process.env.LAN;
const PAGES = process.env.PAGES;
const PORT = 17002;
const TARGETS = { loopback: `http://127.0.0.1:${PORT}`, lan: `http://${LAN}:${PORT}`, any: `http://0.0.0.0:${PORT}` };
const ATTACKERS = { plain: 'http://attacker.test:8081', public: 'http://public.test:8082' };
const LISTED = 'http://admin.test:8083';

let failures = 0;
function check(ok, what) {
  if (!ok) failures++;
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
}
const digest = (file) => (fs.existsSync(file) ? crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex') : 'absent');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Each write command a page may aim at, with a tag that names the vector.
function writes(base, tag) {
  return [
    `${base}/label?lbx=Spine&lines=${tag}`,
    `${base}/settingput?p=Name&v=${tag}`,
    `${base}/settingget?p=${tag}&d=1`,
    `${base}/settingput?p=AllowOrigins&v=${encodeURIComponent(ATTACKERS.plain)}`,
  ];
}

// Every subresource a page can send: fetch (cors and no-cors, GET and POST),
// img, script, iframe, sendBeacon. The page sets window.done when all settled.
function subresourcePage(base, tag) {
  return `<!doctype html><body><script>
const urls = ${JSON.stringify(writes(base, tag))};
const settle = [];
const el = (tag, url) => new Promise((ok) => { const e = document.createElement(tag); e.onload = e.onerror = ok; e.src = url; document.body.appendChild(e); setTimeout(ok, 3000); });
for (const u of urls) {
  for (const mode of ['cors', 'no-cors'])
    for (const method of ['GET', 'POST'])
      settle.push(fetch(u, { mode, method, body: method === 'POST' ? 'x' : undefined }).catch(() => {}));
  settle.push(el('img', u), el('script', u), el('iframe', u));
  try { navigator.sendBeacon(u, 'x'); } catch (e) {}
}
Promise.all(settle).then(() => { window.done = true; });
</script></body>`;
}

// A page that leaves for url in one way; 'link' and 'open' wait for a click.
function navigationPage(kind, url, origin) {
  const u = JSON.stringify(url);
  const q = new URL(url);
  const fields = [...q.searchParams].map(([k, v]) => `<input type="hidden" name="${k}" value="${v}">`).join('');
  switch (kind) {
    case 'form-get':
    case 'form-post':
      return `<form id="f" method="${kind === 'form-get' ? 'GET' : 'POST'}" action="${kind === 'form-get' ? q.origin + q.pathname : url}">${fields}</form><script>document.getElementById('f').submit()</script>`;
    case 'link':
      return `<a id="go" href=${u}>go</a>`;
    case 'open':
      return `<button id="go" onclick='window.open(${u})'>go</button>`;
    case 'location':
      return `<script>location.href = ${u}</script>`;
    case 'redirect':
      return `<script>location.href = ${JSON.stringify(`${origin}/redirect?to=${encodeURIComponent(url)}`)}</script>`;
    case 'meta':
      return `<meta http-equiv="refresh" content="0;url=${url}">`;
  }
  throw new Error(kind);
}

const listedPage = `<!doctype html><script>
window.results = (async () => {
  const base = ${JSON.stringify(TARGETS.lan)};
  const get = await fetch(base + '/label?lbx=Spine&lines=ListedGet').then((r) => r.text());
  const json = await fetch(base + '/label?lbx=Spine&lines=ListedJson', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' }).then((r) => r.text());
  // A listed page may print, but not list another origin.
  const list = await fetch(base + '/settingput?p=AllowOrigins&v=' + encodeURIComponent('http://attacker.test:8081')).then((r) => r.status + ' ' + r.statusText);
  return { get, json, list };
})().catch((e) => ({ error: String(e) }));
</script>`;

const reboundPage = `<!doctype html><script>
window.results = (async () => {
  const read = async (path, init) => { try { const r = await fetch(path, init); return r.status + ' ' + await r.text(); } catch (e) { return String(e); } };
  return {
    label: await read('/label?lbx=Spine&lines=Rebound'),
    info: await read('/info'),
    name: await read('/settingput?p=Name&v=Rebound', { method: 'POST', body: 'x' }),
  };
})();
</script>`;

(async () => {
  const handler = (req, res) => {
    const url = new URL(req.url, `http://${req.headers.host}`);
    if (url.pathname === '/redirect') {
      res.writeHead(302, { Location: url.searchParams.get('to') });
      return res.end();
    }
    let body = '';
    if (url.pathname === '/sub') body = subresourcePage(url.searchParams.get('base'), url.searchParams.get('tag'));
    else if (url.pathname === '/nav') body = navigationPage(url.searchParams.get('kind'), url.searchParams.get('url'), `http://${req.headers.host}`);
    else if (url.pathname === '/listed') body = listedPage;
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(body);
  };
  const servers = await Promise.all([8081, 8082, 8083].map((port) => new Promise((ok, fail) => {
    const s = http.createServer(handler);
    s.on('error', fail);
    s.listen(port, PAGES, () => ok(s));
  })));

  const launch = (more = []) => chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [...more,
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
      `--host-resolver-rules=MAP attacker.test ${PAGES}, MAP public.test ${PAGES}, MAP admin.test ${PAGES}, MAP rebind.test ${LAN}`,
      `--ip-address-space-overrides=${PAGES}:8082=public`,
    ],
  });
  let browser = await launch();
  // Requests the service answered, as the browser saw them.
  const seen = [];
  // Runs fn(context) in a fresh context, whose connections close with it (so
  // that the service's cap on connections per address is never reached).
  const inContext = async (fn, options = {}) => {
    const context = await browser.newContext(options);
    context.setDefaultTimeout(10000);
    context.on('response', (r) => { if (r.url().includes(`:${PORT}/`)) seen.push(`${r.status()} ${r.url()}`); });
    try { return await fn(context); } finally { await context.close(); }
  };

  const iniBefore = digest(process.env.SVC_INI);
  const journalBefore = digest(process.env.SVC_JOURNAL);

  // Subresources: one page per attacker and target.
  for (const [who, origin] of Object.entries(ATTACKERS))
    for (const [where, base] of Object.entries(TARGETS))
      await inContext(async (context) => {
        const page = await context.newPage();
        await page.goto(`${origin}/sub?tag=sub${who}&base=${encodeURIComponent(base)}`);
        await page.waitForFunction(() => window.done === true, null, { timeout: 15000 })
          .catch(() => check(false, `${who} -> ${where}: subresources did not settle`));
      });

  // Navigations: one page each, a few at a time.
  const navTag = (kind, who) => `nav${kind.replace('-', '')}${who}`;
  const kinds = ['form-get', 'form-post', 'link', 'open', 'location', 'redirect', 'meta'];
  const jobs = [];
  for (const [who, origin] of Object.entries(ATTACKERS))
    for (const [where, base] of Object.entries(TARGETS)) {
      for (const kind of kinds) jobs.push({ who, origin, where, kind, url: writes(base, navTag(kind, who))[0] });
      jobs.push({ who, origin, where, kind: 'location', url: writes(base, 'x')[3] });  // the takeover's first step
    }
  const runJob = async (context, job) => {
    const page = await context.newPage();
    const popup = job.kind === 'open' ? page.waitForEvent('popup', { timeout: 5000 }).catch(() => null) : null;
    await page.goto(`${job.origin}/nav?kind=${job.kind}&url=${encodeURIComponent(job.url)}`, { waitUntil: 'commit' }).catch(() => {});
    if (job.kind === 'link' || job.kind === 'open') await page.click('#go').catch(() => {});
    const left = await (popup || page.waitForURL((u) => u.port === String(PORT) || u.protocol === 'chrome-error:', { timeout: 5000 }).catch(() => null));
    if (left && left.close) { await left.waitForLoadState('load', { timeout: 5000 }).catch(() => {}); await left.close(); }
    await page.close();
  };
  for (let i = 0; i < jobs.length; i += 8)
    await inContext((context) => Promise.all(jobs.slice(i, i + 8).map((job) => runJob(context, job))));

  check(digest(process.env.SVC_JOURNAL) === journalBefore, 'no label printed by any hostile page');
  check(digest(process.env.SVC_INI) === iniBefore, 'settings file unchanged byte for byte');
  const served = seen.filter((s) => !/^(403|421) /.test(s));
  check(served.length === 0, `every request that reached the service was refused (${seen.length} reached${served.length ? '; served: ' + served.join(', ') : ''})`);
  check(seen.some((s) => s.includes(`${LAN}:${PORT}/label?lbx=Spine&lines=subplain`)), "the plain page's subresources reached the LAN address");
  console.log(`info the public page's subresources that reached the service: ${seen.filter((s) => s.includes('lines=subpublic') || s.includes('v=subpublic') || s.includes('p=subpublic')).length} (the browser's local-network protection stops them)`);
  // Every navigation reached the LAN address (and was refused there), from
  // both pages: the browser lets them through, so the service must hold.
  for (const who of Object.keys(ATTACKERS)) {
    const missing = kinds.filter((kind) => !seen.some((s) => s.includes(`${LAN}:${PORT}/label?lbx=Spine&lines=${navTag(kind, who)}`)));
    check(missing.length === 0, `every navigation of the ${who} page reached the LAN address${missing.length ? ' (not: ' + missing.join(', ') + ')' : ''}`);
  }

  // DNS rebinding: a page whose name now points at the service. Chromium
  // would stop it as a page of unknown (public) address reaching into the
  // local network; browsers without that protection do not, so it is off
  // here and the service alone must hold.
  await browser.close();
  browser = await launch(['--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests']);
  const r = await inContext(async (context) => {
    const rebound = await context.newPage();
    rebound.on('requestfailed', (q) => console.log('rebound request failed:', q.url(), q.failure() && q.failure().errorText));
    await rebound.route(`http://rebind.test:${PORT}/attack`, (q) => q.fulfill({ status: 200, contentType: 'text/html', body: reboundPage }));
    await rebound.goto(`http://rebind.test:${PORT}/attack`);
    return rebound.evaluate(() => window.results);
  });
  check(r.label.startsWith('421 ') && r.info.startsWith('421 ') && !r.info.includes('host=') && r.name.startsWith('421 '),
    `a rebound page is misdirected (${JSON.stringify(r)})`);
  check(digest(process.env.SVC_JOURNAL) === journalBefore && digest(process.env.SVC_INI) === iniBefore, 'nothing printed or stored by the rebound page');

  // A listed origin still prints, a JSON POST through its preflight.
  const l = await inContext(async (context) => {
    const listed = await context.newPage();
    await listed.goto(`${LISTED}/listed`);
    return listed.evaluate(() => window.results);
  });
  check(l.get === '1 : Label sent to printer' && l.json === '1 : Label sent to printer', `a listed page prints with fetch (${JSON.stringify(l)})`);
  check(l.list === '403 Forbidden' && digest(process.env.SVC_INI) === iniBefore, `a listed page cannot list another origin (${l.list})`);
  const journal = fs.existsSync(process.env.SVC_JOURNAL) ? fs.readFileSync(process.env.SVC_JOURNAL, 'utf8') : '';
  check(journal.includes('ListedGet') && journal.includes('ListedJson'), 'both listed labels in the journal');

  await browser.close();
  servers.forEach((s) => s.close());
  console.log(`browser: ${seen.length} hostile requests seen, ${failures} failed checks`);
  process.exit(failures ? 1 : 0);
})().catch((e) => { console.error(e); process.exit(2); });
