// Time until every image of the gallery's first screen shows, in Chromium over a link throttled
// to 40 Mbit/s (the DevTools protocol's Network.emulateNetworkConditions), for a store of 60
// completed 2K results made by `build/bench/bench_thumbnails --keep DIR` (corvid.db and the
// thumbnail file corvid-thumbs.db it filled). Three ways, alternating, each in a new browser
// profile against a freshly started server on a copy of the store:
//
//   - thumbnails: the page as it is (cards and the latest image panel load /api/task_thumb/{id})
//     from a server just restarted, whose thumbnails are in the thumbnail file only;
//   - thumbnails, warm server: the same, measured in a second new profile after a first one
//     loaded the page, so the server holds every thumbnail in memory;
//   - full images: the same page with every thumbnail request answered from /api/task_image/{id},
//     which is what the page loaded before it had thumbnails.
//
// Run: npm run bench:first-screen -- DIR [trials]   (needs the built executable)
import { copyFileSync, existsSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { launchBrowser } from '../e2e/support/browser'
import { CorvidServer } from '../e2e/support/system'

const LINK_BYTES_PER_SECOND = 40e6 / 8
const WIDTH = 1440
const HEIGHT = 900

type Mode = 'thumbnails' | 'thumbnails, warm server' | 'full images'
const MODES: Mode[] = ['full images', 'thumbnails', 'thumbnails, warm server']

interface Trial {
  ms: number
  images: number
  megabytes: number
}

/** Milliseconds from navigation start until the task list is in and every image in the window has loaded. */
async function firstScreen(page: Page): Promise<Trial> {
  const handle = await page.waitForFunction(
    () => {
      if (document.querySelectorAll('article').length < 60) return null
      const visible = [...document.querySelectorAll('img')].filter((img) => {
        const r = img.getBoundingClientRect()
        return img.getAttribute('src') && r.bottom > 0 && r.top < innerHeight && r.right > 0 && r.left < innerWidth
      })
      if (visible.length === 0 || !visible.every((img) => img.complete && img.naturalWidth > 0)) return null
      const bytes = performance
        .getEntriesByType('resource')
        .filter((e) => e.name.includes('/api/task_'))
        .reduce((sum, e) => sum + (e as PerformanceResourceTiming).encodedBodySize, 0)
      return { ms: performance.now(), images: visible.length, megabytes: bytes / 1e6 }
    },
    undefined,
    { polling: 10, timeout: 180_000 },
  )
  return (await handle.jsonValue()) as Trial
}

/** One load of the gallery in a new browser profile. */
async function load(origin: string, mode: Mode): Promise<Trial> {
  const browser = await launchBrowser({ width: WIDTH, height: HEIGHT })
  try {
    const page = await browser.context.newPage()
    const cdp = await browser.context.newCDPSession(page)
    await cdp.send('Network.enable')
    await cdp.send('Network.emulateNetworkConditions', {
      offline: false,
      latency: 0,
      downloadThroughput: LINK_BYTES_PER_SECOND,
      uploadThroughput: LINK_BYTES_PER_SECOND,
    })
    if (mode === 'full images') {
      await page.route('**/api/task_thumb/*', (route) =>
        route.continue({ url: route.request().url().replace('/api/task_thumb/', '/api/task_image/') }),
      )
    }
    await page.goto(origin)
    return await firstScreen(page)
  } finally {
    await browser.close()
  }
}

async function trial(store: string, mode: Mode): Promise<Trial> {
  const dir = mkdtempSync(join(tmpdir(), 'corvid-first-screen-'))
  for (const file of ['corvid.db', 'corvid-thumbs.db']) {
    if (existsSync(join(store, file))) copyFileSync(join(store, file), join(dir, file))
  }
  const server = await CorvidServer.start({ serviceUrl: 'http://127.0.0.1:9', concurrency: 0, dir })
  try {
    if (mode === 'thumbnails, warm server') await load(server.origin, mode)
    return await load(server.origin, mode)
  } finally {
    await server.stop()
    rmSync(dir, { recursive: true, force: true })
  }
}

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b)
  const middle = Math.floor(sorted.length / 2)
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2
}

async function main() {
  const [store, trialsText] = process.argv.slice(2)
  if (!store) throw new Error('usage: first_screen.ts STORE_DIR [trials]')
  const trials = Number(trialsText ?? 3)
  const results: Record<Mode, Trial[]> = { thumbnails: [], 'thumbnails, warm server': [], 'full images': [] }
  for (let i = 0; i < trials; ++i) {
    for (const mode of MODES) results[mode].push(await trial(store, mode))
  }
  console.log(`first screen (${WIDTH}x${HEIGHT}, 40 Mbit/s emulated, fresh profile and server), median of ${trials}:`)
  console.log('| page loads | time until every image of the first screen shows | images in the window | image bytes fetched by then |')
  console.log('|---|---|---|---|')
  for (const mode of MODES) {
    const r = results[mode]
    console.log(
      `| ${mode} | ${(median(r.map((t) => t.ms)) / 1000).toFixed(2)} s | ${r[0].images} | ${median(r.map((t) => t.megabytes)).toFixed(1)} MB |`,
    )
  }
  const speedup = median(results['full images'].map((t) => t.ms)) / median(results.thumbnails.map((t) => t.ms))
  console.log(`thumbnails show the first screen ${speedup.toFixed(1)}x sooner (goal: at least 10x sooner than 9.1 s, i.e. at most 0.91 s)`)
  const restart = median(results.thumbnails.map((t) => t.ms)) / median(results['thumbnails, warm server'].map((t) => t.ms))
  console.log(`after a restart / warm server = ${restart.toFixed(2)} (goal: at most 1.10)`)
}

await main()
