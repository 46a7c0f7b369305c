import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { System, card, greeted, submitPrompt, until } from './support/fixture'
import { launchBrowser } from './support/browser'

let system: System

beforeAll(async () => {
  system = await System.start({ concurrency: 2 })
})
afterAll(async () => system?.stop())

describe('connection', () => {
  it('serves one self-contained document that fetches nothing but /ws', async () => {
    const answer = await fetch(`${system.server.origin}/`)
    expect(answer.headers.get('content-type')).toBe('text/html; charset=utf-8')
    const html = await answer.text()
    expect(html).toMatch(/<link rel="icon" type="image\/x-icon" href="data:image\/x-icon;base64,AAABAAEAICA/)
    expect(html).not.toMatch(/<script[^>]+src=|<link[^>]+rel="stylesheet"/)

    const page = await system.browser.context.newPage()
    const requested: string[] = []
    page.on('request', (request) => requested.push(request.url()))
    const sockets: string[] = []
    page.on('websocket', (socket) => sockets.push(socket.url()))
    await page.goto(`${system.server.origin}/`)
    await greeted(page)
    expect(requested).toEqual([`${system.server.origin}/`])
    expect(sockets).toEqual([`ws://127.0.0.1:${system.server.port}/ws`])
    expect(await page.getByText('暂无任务').count()).toBe(1)
    expect(await page.getByText('暂无图片').count()).toBe(1)
    await page.close()
  })

  it('shows the lost connection, reconnects every 3 s and returns to page 1', async () => {
    // Every attempt to connect is noted with its time.
    const page = await system.openPage(() => {
      const Native = window.WebSocket
      const attempts: number[] = []
      ;(window as unknown as { attempts: number[] }).attempts = attempts
      window.WebSocket = class extends Native {
        constructor(url: string | URL, protocols?: string | string[]) {
          super(url, protocols)
          attempts.push(Date.now())
        }
      }
    })
    await submitPrompt(page, '重连之前的任务')
    await card(page, '重连之前的任务').waitFor()

    // Without an access password the page asks nothing of the server but /ws meanwhile.
    const pageRequests: string[] = []
    page.on('request', (request) => {
      if (new URL(request.url()).pathname === '/') pageRequests.push(`${request.method()} ${request.url()}`)
    })
    await system.server.kill()
    await page.getByText('连接中...').waitFor()
    const dot = page.getByTestId('status-bar').locator('.rounded-full').first()
    expect(await dot.getAttribute('class')).toContain('bg-red-500')
    expect(await page.getByRole('button', { name: '生成图片' }).isDisabled()).toBe(true)
    // The composer keeps what was typed while the server is away.
    await page.locator('textarea').fill('断线时写的')

    const attemptsSoFar = () => page.evaluate(() => (window as unknown as { attempts: number[] }).attempts)
    const before = (await attemptsSoFar()).length
    // Two further attempts, however late a busy machine runs the page's timer.
    await until(async () => (await attemptsSoFar()).length >= before + 2, 'two reconnection attempts', 30_000)
    const attempts = (await attemptsSoFar()).slice(before)
    // Every 3 s: never sooner, and a late timer is not taken for a longer pause.
    for (let i = 1; i < attempts.length; i++) {
      expect(attempts[i] - attempts[i - 1]).toBeGreaterThan(2700)
      expect(attempts[i] - attempts[i - 1]).toBeLessThan(4500)
    }

    system.server = await system.server.startAgain({ serviceUrl: system.fake.url })
    await greeted(page, 30_000)
    await card(page, '重连之前的任务').waitFor()
    expect(await page.locator('textarea').inputValue()).toBe('断线时写的')
    expect(pageRequests).toEqual([])
    await page.close()
  })

  it('connects with wss:// when the page itself came over HTTPS', async () => {
    const html = await (await fetch(`${system.server.origin}/`)).text()
    const page = await system.browser.context.newPage()
    await page.route('https://corvid.test/', (route) => route.fulfill({ body: html, contentType: 'text/html; charset=utf-8' }))
    const opened: string[] = []
    await page.routeWebSocket(/.*/, (socket) => {
      opened.push(socket.url())
      socket.send(JSON.stringify({ type: 'task_list', tasks: [], total: 0, page: 1 }))
    })
    await page.goto('https://corvid.test/')
    await page.getByText('已连接').waitFor()
    expect(opened).toEqual(['wss://corvid.test/ws'])
    await page.close()
  })

  it('a page shown again from the back-forward cache connects anew', async () => {
    const browser = await launchBrowser({ backForwardCache: true })
    try {
      const page = await browser.context.newPage()
      await page.goto(`${system.server.origin}/`)
      await greeted(page)
      await page.evaluate(() => ((window as unknown as { kept: boolean }).kept = true))
      await page.goto(`${system.server.origin}/api/task_image/none`)
      // A page from the cache fires no load event.
      await page.goBack({ waitUntil: 'commit' })
      await greeted(page)
      expect(await page.evaluate(() => (window as unknown as { kept?: boolean }).kept)).toBe(true)
      const other = await system.openPage()
      await submitPrompt(other, '回到缓存页面之后提交的')
      await card(page, '回到缓存页面之后提交的').waitFor({ timeout: 5000 })
      await other.close()
    } finally {
      await browser.close()
    }
  })

  it('shows a task that another page submitted', async () => {
    const first = await system.openPage()
    const second = await system.openPage()
    await second.locator('textarea').fill('另一个页面提交的')
    await second.locator('textarea').press('Enter')
    await card(first, '另一个页面提交的').waitFor()
    expect(await first.getByText('已连接').count()).toBe(1)
    await first.close()
    await second.close()
  })
})
