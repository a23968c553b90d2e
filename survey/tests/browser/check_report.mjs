// Opens the survey's report page in headless Chromium, as a reader on a laptop would, and checks
// that it renders whole: every picture drawn with a size, nothing failed, nothing requested beyond
// the page itself, nothing wider than the screen, and a print layout without dark backgrounds.
// Keeps a screenshot of the whole page.
//
//   node check_report.mjs --survey BIN --results RESULTS.json --out DIR --screenshot PNG --pictures N
//
// Exit status: 0 passed, 1 failed, 77 skipped (no Chromium, gnuplot or playwright-core here).
import { execFileSync } from 'node:child_process';
import { accessSync, constants, mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { delimiter, join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

const SKIP = 77;

function option(name) {
  const at = process.argv.indexOf(`--${name}`);
  if (at < 0 || at + 1 >= process.argv.length) {
    console.error(`check_report: --${name} is required`);
    process.exit(2);
  }
  return process.argv[at + 1];
}

function onPath(names) {
  for (const folder of (process.env.PATH ?? '').split(delimiter)) {
    for (const name of names) {
      const candidate = join(folder || '.', name);
      try {
        accessSync(candidate, constants.X_OK);
        if (statSync(candidate).isFile()) return candidate;
      } catch {
        // not here
      }
    }
  }
  return null;
}

function skip(why) {
  console.log(`SKIPPED: ${why}`);
  process.exit(SKIP);
}

const survey = option('survey');
const results = resolve(option('results'));
const out = resolve(option('out'));
const screenshot = resolve(option('screenshot'));
const pictures = Number(option('pictures'));

const browser_path = onPath(['chromium', 'chromium-browser']);
if (!browser_path) skip('no chromium on PATH (Debian package chromium)');
if (!onPath(['gnuplot'])) skip('no gnuplot on PATH, so the page would have no pictures to check');
let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  skip('playwright-core is not installed: run npm ci in survey/tests/browser');
}

rmSync(out, { recursive: true, force: true });
execFileSync(survey, ['plot', results, '--out', out], { stdio: ['ignore', 'ignore', 'inherit'] });
const page_url = pathToFileURL(join(out, 'report.html')).href;

const failures = [];
const fail = (text) => failures.push(text);

const profile = mkdtempSync(join(tmpdir(), 'survey-report-check-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: browser_path,
  headless: true,
  viewport: { width: 1366, height: 768 },
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync'],
});
try {
  const page = context.pages()[0] ?? await context.newPage();
  // Anything but the page itself (or data inside it) is a request the page must not make.
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url === page_url || url.startsWith('data:')) return route.continue();
    fail(`requested ${url}`);
    return route.abort();
  });
  page.on('requestfailed', (r) => fail(`failed to load ${r.url()}: ${r.failure()?.errorText}`));
  page.on('console', (m) => { if (m.type() === 'error') fail(`console error: ${m.text()}`); });
  page.on('pageerror', (e) => fail(`page error: ${e.message}`));

  const response = await page.goto(page_url, { waitUntil: 'load' });
  if (!response || !response.ok()) fail(`the page did not load: ${response?.status()}`);

  const seen = await page.evaluate(() => {
    const size = (e) => { const r = e.getBoundingClientRect(); return { width: r.width, height: r.height }; };
    const svgs = [...document.querySelectorAll('figure svg')].map((e) => ({ ...size(e), shapes: e.querySelectorAll('path, rect, image').length }));
    const images = [...document.querySelectorAll('img')].map((e) => ({ ...size(e), loaded: e.complete && e.naturalWidth > 0, src: e.src }));
    const findings = [...document.querySelectorAll('ul.findings li')].map((e) => e.innerText.trim());
    const main = document.querySelector('main');
    const paragraph = document.querySelector('p.summary') ?? document.querySelector('p');
    return {
      svgs, images, findings,
      overflow: document.documentElement.scrollWidth - document.documentElement.clientWidth,
      main_width: main ? main.getBoundingClientRect().width : 0,
      font_px: paragraph ? parseFloat(getComputedStyle(paragraph).fontSize) : 0,
      sections: [...document.querySelectorAll('section h2')].map((e) => e.innerText),
    };
  });

  if (seen.svgs.length + seen.images.length !== pictures)
    fail(`expected ${pictures} pictures, found ${seen.svgs.length} SVG and ${seen.images.length} images`);
  seen.svgs.forEach((s, i) => {
    if (!(s.width > 0 && s.height > 0)) fail(`picture ${i + 1} is drawn ${s.width}x${s.height}`);
    if (s.shapes === 0) fail(`picture ${i + 1} draws nothing`);
  });
  seen.images.forEach((m) => { if (!m.loaded || !(m.width > 0 && m.height > 0)) fail(`image ${m.src} is not shown`); });
  if (seen.findings.length === 0 || seen.findings.some((f) => f.length === 0)) fail('the findings are missing or empty');
  if (seen.overflow > 0) fail(`the page is ${seen.overflow} px wider than a 1366 px screen`);
  if (seen.main_width > 1100) fail(`the text column is ${seen.main_width} px wide, too wide to read`);
  if (seen.font_px < 14) fail(`the text is ${seen.font_px} px, too small to read`);

  // A smaller laptop screen must not need sideways scrolling either.
  await page.setViewportSize({ width: 1024, height: 700 });
  const narrow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  if (narrow > 0) fail(`the page is ${narrow} px wider than a 1024 px screen`);

  await page.emulateMedia({ media: 'print' });
  const print = await page.evaluate(() => {
    const luminance = (colour) => {
      const [r, g, b, a = 1] = colour.match(/[\d.]+/g).map(Number);
      return a === 0 ? 1 : (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
    };
    const dark = [...document.querySelectorAll('body, main, section, pre, table, figure, p, li, td, th')]
      .filter((e) => luminance(getComputedStyle(e).backgroundColor) < 0.85).length;
    const figures = [...document.querySelectorAll('figure')].map((e) => getComputedStyle(e).breakInside);
    return { dark, figures };
  });
  if (print.dark > 0) fail(`${print.dark} elements print on a dark background`);
  if (print.figures.some((b) => b !== 'avoid')) fail('a figure may be split across printed pages');
  await page.emulateMedia({ media: 'screen' });

  await page.setViewportSize({ width: 1366, height: 768 });
  await page.screenshot({ path: screenshot, fullPage: true });
  console.log(`sections: ${seen.sections.join(', ')}`);
  console.log(`pictures: ${seen.svgs.map((s) => `${Math.round(s.width)}x${Math.round(s.height)}`).join(', ')}`);
  console.log(`screenshot: ${screenshot}`);
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}

if (failures.length > 0) {
  for (const f of failures) console.log(`FAILED: ${f}`);
  process.exit(1);
}
console.log('report page: passed');
