// One page visit in headless Chromium over an emulated network, for bench/page_load.py.
//   node page_load.mjs CHROMIUM PROFILE_DIR URL LATENCY_MS KBIT_PER_S
// The profile directory keeps the browser's disk cache from one visit to the next. Prints one
// JSON line: time to the load event, bytes over the wire, and how each request was answered.
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const puppeteer = require(process.env.PUPPETEER_CORE || "puppeteer-core");

const [chromium, profile, url, latency, kbits] = process.argv.slice(2);
const browser = await puppeteer.launch({
  executablePath: chromium,
  userDataDir: profile,
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
         "--disable-background-networking", "--disable-component-update"],
});
try {
  const page = await browser.newPage();
  const cdp = await page.createCDPSession();
  await cdp.send("Network.enable");
  const bytesPerSecond = (Number(kbits) * 1000) / 8;
  await cdp.send("Network.emulateNetworkConditions", {
    offline: false,
    latency: Number(latency),
    downloadThroughput: bytesPerSecond,
    uploadThroughput: bytesPerSecond,
  });
  const requests = new Map();
  cdp.on("Network.responseReceived", (e) => {
    requests.set(e.requestId, {
      url: e.response.url,
      status: e.response.status,
      cached: e.response.fromDiskCache || e.response.fromMemoryCache || false,
      encoding: e.response.headers["content-encoding"] || e.response.headers["Content-Encoding"] || "",
      bytes: 0,
    });
  });
  // The status on the wire: a revalidation answered 304 reaches the page as the cached 200.
  const wireStatus = new Map();
  cdp.on("Network.responseReceivedExtraInfo", (e) => wireStatus.set(e.requestId, e.statusCode));
  cdp.on("Network.requestServedFromCache", (e) => {
    const r = requests.get(e.requestId);
    if (r) r.cached = true;
  });
  cdp.on("Network.loadingFinished", (e) => {
    const r = requests.get(e.requestId);
    if (r) r.bytes = e.encodedDataLength;
  });
  await page.goto(url, { waitUntil: "load", timeout: 120000 });
  const loadMs = await page.evaluate(() => {
    const nav = performance.getEntriesByType("navigation")[0];
    return nav.loadEventStart - nav.startTime;
  });
  const list = [...requests.entries()].map(([id, r]) => ({ ...r, status: wireStatus.get(id) ?? r.status }));
  const network = list.filter((r) => !r.cached);
  console.log(JSON.stringify({
    load_ms: Math.round(loadMs),
    requests: list.length,
    from_cache: list.length - network.length,
    revalidated: network.filter((r) => r.status === 304).length,
    downloaded: network.filter((r) => r.status === 200 || r.status === 206).length,
    bytes: network.reduce((sum, r) => sum + r.bytes, 0),
    encodings: [...new Set(network.map((r) => r.encoding).filter(Boolean))].sort(),
    ...(process.env.PAGE_LOAD_DETAIL ? { network } : {}),
  }));
  await page.close();
} finally {
  await browser.close();
}
