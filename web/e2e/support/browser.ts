import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { execFileSync } from 'node:child_process'
import { chromium, type Browser, type BrowserContext } from 'playwright-core'

/** Debian's Chromium from PATH; the tests never download a browser. */
export function chromiumPath(): string {
  return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim()
}

const ARGS = [
  '--headless',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]

export interface BrowserOptions {
  width?: number
  height?: number
  extraArgs?: string[]
  backForwardCache?: boolean
  /** A phone: touch events, no hovering pointer, the mobile viewport. */
  touch?: boolean
}

/** The phone the page is tried on: 390 by 844 with touch. */
export const PHONE: BrowserOptions = { width: 390, height: 844, touch: true }

export interface TestBrowser {
  context: BrowserContext
  close(): Promise<void>
}

/**
 * Runs in every page before the page's own scripts: notes, for each WebSocket the page opens,
 * the types of the messages it has received (`window.receivedTypes`, one list per socket, in
 * the order they were opened). The page's own handler of a message runs in the same task as
 * this listener, so a test that reads the list has the page's state from those messages too.
 */
function noteReceivedTypes() {
  const seen = window as unknown as { receivedTypes: string[][] }
  seen.receivedTypes = []
  const Native = window.WebSocket
  window.WebSocket = class extends Native {
    constructor(url: string | URL, protocols?: string | string[]) {
      super(url, protocols)
      const types: string[] = []
      seen.receivedTypes.push(types)
      this.addEventListener('message', (event) => {
        try {
          types.push(String((JSON.parse(String(event.data)) as { type?: unknown }).type))
        } catch {
          types.push('')
        }
      })
    }
  }
}

/** A headless Chromium with a fresh profile of its own, removed again on close. */
export async function launchBrowser(
  options: BrowserOptions = {},
): Promise<TestBrowser> {
  const profile = mkdtempSync(join(tmpdir(), 'corvid-chromium-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(),
    headless: true,
    args: [...ARGS, ...(options.extraArgs ?? [])],
    viewport: { width: options.width ?? 1440, height: options.height ?? 900 },
    acceptDownloads: true,
    hasTouch: options.touch ?? false,
    isMobile: options.touch ?? false,
    // Playwright turns the back-forward cache off unless asked to leave it on.
    ignoreDefaultArgs: options.backForwardCache ? ['--disable-back-forward-cache'] : undefined,
  })
  await context.addInitScript(noteReceivedTypes)
  return {
    context,
    async close() {
      await context.close()
      rmSync(profile, { recursive: true, force: true })
    },
  }
}

export type { Browser }
