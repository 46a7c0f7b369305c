import type { Page } from 'playwright-core'
import { launchBrowser, type BrowserOptions, type TestBrowser } from './browser'
import { CorvidServer, FakeService, type ServerOptions } from './system'

/** One running system for a test file: stand-in service, server and browser. */
export class System {
  private constructor(
    readonly fake: FakeService,
    public server: CorvidServer,
    readonly browser: TestBrowser,
  ) {}

  static async start(options: Omit<ServerOptions, 'serviceUrl'> = {}, browserOptions: BrowserOptions = {}): Promise<System> {
    const fake = await FakeService.start()
    const server = await CorvidServer.start({
      serviceUrl: `${fake.url}/v1beta/models/gemini-3-pro-image-preview:generateContent`,
      ...options,
    })
    const browser = await launchBrowser(browserOptions)
    return new System(fake, server, browser)
  }

  /** A new tab on the page, once it has been greeted (see greeted()). */
  async openPage(init?: () => void): Promise<Page> {
    const page = await this.browser.context.newPage()
    if (init) await page.addInitScript(init)
    page.on('pageerror', (error) => {
      throw error
    })
    await page.goto(`${this.server.origin}/`)
    await greeted(page)
    return page
  }

  async stop(): Promise<void> {
    await this.browser.close()
    await this.server.stop()
    await this.fake.stop()
  }
}

/** What the server greets a page with on every connection, in one batch. */
const GREETING = ['task_list', 'config', 'stats']

/**
 * Waits until the page shows its connection open and has taken in the server's greeting on it:
 * the first page of tasks, the configuration and the statistics. "已连接" alone shows as soon
 * as the WebSocket opens, before any of them has arrived. After a reconnection, wait for the
 * page to show the lost connection first, or the earlier connection's greeting counts.
 */
export async function greeted(page: Page, timeout = 15_000): Promise<void> {
  await page.getByText('已连接').waitFor({ timeout })
  await page.waitForFunction(
    (greeting) => {
      const latest = (window as unknown as { receivedTypes?: string[][] }).receivedTypes?.at(-1) ?? []
      return greeting.every((type) => latest.includes(type))
    },
    GREETING,
    { timeout, polling: 50 },
  )
}

export function card(page: Page, prompt: string) {
  return page.locator('article', { has: page.locator('p', { hasText: prompt }) })
}

/**
 * Types a prompt into the shown text area and submits it with Enter, or on a touch screen, where
 * Enter breaks the line, with a tap on the submit button.
 */
export async function submitPrompt(page: Page, prompt: string): Promise<void> {
  const field = page.locator('textarea')
  await field.fill(prompt)
  if (await page.evaluate(() => matchMedia('(hover: none), (pointer: coarse)').matches)) {
    await page.getByRole('button', { name: /^(生成图片|编辑图片)$/ }).tap()
  } else {
    await field.press('Enter')
  }
}

// A toast on screen with this text: one still fading out (an earlier, counted "×2" say) is
// not counted, so a new toast of the same text is found alone.
export function toast(page: Page, text: string) {
  return page.locator('[role=status]:not(.toast-leave-active)').filter({ hasText: text })
}

/**
 * Sends messages from a socket of the page's own origin, as another page would, and keeps that
 * socket open until the server has carried out each one: its answer, which the server
 * broadcasts to every page, has come back on the same socket. Closing sooner lets the page's
 * next request overtake the last of them. Each `add_task` is answered by the `task_added` of
 * its prompt, each `save_prompt` by the `prompt_saved` of its text.
 */
export async function sendAsAnotherPage(target: Page, messages: object[], timeout = 15_000): Promise<void> {
  if (messages.length === 0) return
  await target.evaluate(
    async ({ list, timeout }) => {
      const answerOf: Record<string, (sent: { prompt?: unknown }, answer: Record<string, unknown>) => boolean> = {
        add_task: (sent, answer) => answer.type === 'task_added' && (answer.task as { prompt?: unknown })?.prompt === sent.prompt,
        save_prompt: (sent, answer) => answer.type === 'prompt_saved' && (answer.prompt as { prompt?: unknown })?.prompt === sent.prompt,
      }
      const pending = list.map((message) => {
        const answers = answerOf[(message as { type: string }).type]
        if (!answers) throw new Error(`no answer known for ${JSON.stringify(message)}`)
        return { message, answers }
      })
      const socket = new WebSocket(`ws://${location.host}/ws`)
      try {
        await new Promise<void>((resolve, reject) => {
          const timer = setTimeout(
            () => reject(new Error(`no answer within ${timeout} ms to ${pending.map((p) => JSON.stringify(p.message)).join(', ')}`)),
            timeout,
          )
          socket.onerror = () => reject(new Error('the socket failed'))
          socket.onmessage = (event) => {
            const answer = JSON.parse(String(event.data)) as Record<string, unknown>
            const index = pending.findIndex((p) => p.answers(p.message as { prompt?: unknown }, answer))
            if (index >= 0) pending.splice(index, 1)
            if (pending.length === 0) {
              clearTimeout(timer)
              resolve()
            }
          }
          socket.onopen = () => {
            for (const message of list) socket.send(JSON.stringify(message))
          }
        })
      } finally {
        socket.close()
      }
    },
    { list: messages, timeout },
  )
}

/**
 * Waits until every transition and every animation of an end has ended: a colour, a fade or a
 * slide read before then is a value on its way. Endless ones (a spinner) are not waited for.
 * What the last input changed has its transitions already: reading the animations brings the
 * styles up to date first. An element that Vue has just shown or is hiding has no transition yet
 * in its first frame, only the classes of its entering or leaving (`dialog-enter-from`), which
 * stay until its transition ends: those are waited for too.
 */
export async function settled(page: Page, timeout = 15_000): Promise<void> {
  await page.waitForFunction(
    () =>
      document.querySelector('[class*="-enter-"], [class*="-leave-"]') === null &&
      document.getAnimations().every((animation) => animation.playState !== 'running' || animation.effect?.getComputedTiming().endTime === Infinity),
    undefined,
    { timeout, polling: 50 },
  )
}

export async function until(condition: () => Promise<boolean>, what: string, timeoutMs = 15000): Promise<void> {
  const end = Date.now() + timeoutMs
  while (!(await condition())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 50))
  }
}
