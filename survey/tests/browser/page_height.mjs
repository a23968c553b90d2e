// Prints the height of report pages in headless Chromium at a laptop's 1366 px width, and of each
// section of them: what makes a page long.
//
//   node page_height.mjs REPORT.html ...   (CHROMIUM names the browser, default /usr/bin/chromium)
import { pathToFileURL } from 'node:url';
import { resolve } from 'node:path';
import { chromium } from 'playwright-core';

const browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium', headless: true,
                                        args: ['--disable-gpu'] });
try {
  const page = await browser.newPage({ viewport: { width: 1366, height: 768 } });
  for (const file of process.argv.slice(2)) {
    await page.goto(pathToFileURL(resolve(file)).href, { waitUntil: 'load' });
    const seen = await page.evaluate(() => ({
      height: document.documentElement.scrollHeight,
      sections: [...document.querySelectorAll('main > section')].map((s) => `${s.id} ${Math.round(s.getBoundingClientRect().height)}`),
      first: (() => { const f = document.querySelector('#first'); return f ? Math.round(f.getBoundingClientRect().top) : -1; })(),
    }));
    console.log(`${file}: ${seen.height} px; "Before any figure" at ${seen.first} px; sections: ${seen.sections.join(', ')}`);
  }
} finally {
  await browser.close();
}
