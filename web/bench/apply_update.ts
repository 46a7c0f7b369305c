// Measures, in Chromium on the built page, how long applying a task_updated that carries a 10 MB
// image takes (dispatch, re-render, style and layout, and whatever the browser runs before its
// next task), against JSON.parse of the same text. Run: npm run bench [-- --image PATH]
//
// The page is built here in a mode of its own ("bench"), in which it gives the measurement its
// state on `window.__corvid`; the page the executable serves has no such handle.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { build } from 'vite'
import { launchBrowser } from '../e2e/support/browser'
import { openStaticPage } from '../e2e/support/static_page'

const IMAGE_TEXT_BYTES = 10 * 1024 * 1024
const ROUNDS = 25
const WARM_UP = 5
// The shared photographs sit beside the project, as for the other benchmarks (bench/README.md);
// `npm run bench -- --image PATH` points elsewhere.
const imageArgument = process.argv.indexOf('--image')
const PHOTO =
  imageArgument >= 0 && process.argv[imageArgument + 1]
    ? process.argv[imageArgument + 1]
    : fileURLToPath(new URL('../../../shared/bench-images/sq4k.jpg', import.meta.url))

function listTask(i: number) {
  return {
    id: `01BENCH${String(i).padStart(19, '0')}`,
    mode: 'txt2img',
    prompt: `任务 ${i}`,
    resolution: '2k',
    aspect_ratio: '1:1',
    ref_images: null,
    status: i < 30 ? 'completed' : 'queued',
    progress: i < 30 ? 100 : 0,
    error: null,
    ...(i < 30 ? { has_image: true } : {}),
  }
}

/** A real JPEG padded to the wanted size (decoders stop at its end marker), as Base64. */
function bigJpegBase64(fill: number): string {
  let photo: Buffer
  try {
    photo = readFileSync(PHOTO)
  } catch {
    photo = Buffer.from([0xff, 0xd8, 0xff, 0xd9])
  }
  const bytes = Math.floor((IMAGE_TEXT_BYTES * 3) / 4)
  const out = Buffer.alloc(bytes, fill)
  photo.copy(out, 0, 0, Math.min(photo.length, bytes))
  return out.toString('base64')
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

/** Builds the page in the benchmark's mode into `outDir`; returns the document's path. */
async function buildBenchPage(outDir: string): Promise<string> {
  const root = fileURLToPath(new URL('..', import.meta.url))
  await build({ root, mode: 'bench', logLevel: 'warn', build: { outDir, emptyOutDir: true } })
  return join(outDir, 'index.html')
}

async function main() {
  const outDir = mkdtempSync(join(tmpdir(), 'corvid-bench-page-'))
  const builtPage = await buildBenchPage(outDir)
  const browser = await launchBrowser()
  try {
    const page = await browser.context.newPage()
    const thumb = readFileSync(PHOTO).subarray(0, 200_000)
    const tasks = Array.from({ length: 60 }, (_, i) => listTask(i))
    // The updated task is a queued one at the head of the list: it becomes the latest image too.
    tasks.unshift({ ...listTask(99), status: 'processing', progress: 75 })
    await openStaticPage(
      page,
      (socket) => {
        socket.send(JSON.stringify({ type: 'task_list', tasks, total: 61, page: 1 }))
        socket.send(JSON.stringify({ type: 'stats', total_completed: 30, today_completed: 1, week_completed: 2 }))
      },
      () => thumb,
      builtPage,
    )
    await page.waitForFunction(() => document.querySelectorAll('article').length === 61)
    // The message around a placeholder; every round puts a different image into it, as a real
    // completion does, so no round is answered from the browser's image cache.
    const [before, after] = JSON.stringify({
      type: 'task_updated',
      task: { ...tasks[0], status: 'completed', progress: 100, image: 'data:image/jpeg;base64,@IMAGE@' },
    }).split('@IMAGE@')
    const image = bigJpegBase64(7)
    const result = await page.evaluate(
      async ({ before, after, image, rounds }) => {
        type Corvid = {
          state: unknown
          applyServerMessage: (s: unknown, m: unknown, t: (x: string) => void) => void
          nextTick: () => Promise<void>
        }
        const corvid = (window as unknown as { __corvid: Corvid }).__corvid
        const nextTask = () =>
          new Promise<void>((resolve) => {
            const channel = new MessageChannel()
            channel.port1.onmessage = () => resolve()
            channel.port2.postMessage(0)
          })
        const parse: number[] = []
        const apply: number[] = []
        const shownAfter: number[] = []
        let width = 0
        // How long an image then takes to appear (off the page's thread, so not part of the step):
        // until the card's picture is decoded and ready to paint. Each round waits for it, so
        // that no work of one round falls into the next round's measurement.
        const awaitShown = async (start: number) => {
          while (performance.now() - start < 10000) {
            const card = document.querySelector<HTMLImageElement>('article img')
            if (card?.src.startsWith('blob:')) {
              await card.decode().catch(() => {})
              if (card.naturalWidth > 0) {
                width = card.naturalWidth
                break
              }
            }
            await new Promise((r) => setTimeout(r, 5))
          }
          shownAfter.push(performance.now() - start)
        }
        for (let round = 0; round < rounds; round++) {
          // Another image: the last 8 characters lie in the padding after the picture's end.
          const text = before + image.slice(0, -8) + String(round).padStart(8, 'A') + after
          // A received message is one flat string; joining the pieces is not part of either step.
          if (!/}}$/.test(text)) throw new Error('unexpected message text')
          await nextTask()
          let t0 = performance.now()
          const message = JSON.parse(text)
          parse.push(performance.now() - t0)
          await nextTask()
          t0 = performance.now()
          corvid.applyServerMessage(corvid.state, message, () => {})
          await corvid.nextTick()
          void document.body.offsetHeight
          await nextTask()
          apply.push(performance.now() - t0)
          await awaitShown(t0)
        }
        return { parse, apply, shownAfter, width }
      },
      { before, after, image, rounds: ROUNDS },
    )
    if (result.width === 0) throw new Error('the updated image was not shown')
    // The first rounds warm the JIT and the caches up; the medians of the rest are reported.
    const parse = median(result.parse.slice(WARM_UP))
    const apply = median(result.apply.slice(WARM_UP))
    const size = before.length + image.length + after.length
    console.log(`message: ${(size / 1048576).toFixed(1)} MiB, ${ROUNDS - WARM_UP} measured rounds`)
    console.log(`JSON.parse (reference): median ${parse.toFixed(2)} ms`)
    console.log(`apply task_updated:     median ${apply.toFixed(2)} ms`)
    console.log(`ratio apply / parse:    ${(apply / parse).toFixed(2)} (limit 2.00)`)
    console.log(`image on screen:        median ${median(result.shownAfter.slice(WARM_UP)).toFixed(0)} ms after the message (${result.width} px wide)`)
    if (apply / parse > 2) process.exitCode = 1
  } finally {
    await browser.close()
    rmSync(outDir, { recursive: true, force: true })
  }
}

await main()
