import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { System, card, greeted, submitPrompt } from './support/fixture'

const PASSWORD = '乌鸦 & key=1+ 长一点'

let system: System
let page: Page

beforeAll(async () => {
  system = await System.start({ configText: `ACCESS_PASSWORD=${PASSWORD}\n` })
  page = await system.browser.context.newPage()
  page.on('pageerror', (error) => {
    throw error
  })
})
afterAll(async () => system?.stop())

const passwordField = () => page.getByPlaceholder('访问密码')

describe('access password', () => {
  it('sends a browser without a session to the login form', async () => {
    const answer = await page.goto(`${system.server.origin}/`)
    expect(new URL(page.url()).pathname).toBe('/login')
    expect(answer?.status()).toBe(200)
    expect(await page.getByRole('heading', { name: 'Corvidpaintdesk' }).count()).toBe(1)
    expect(await passwordField().getAttribute('type')).toBe('password')
    // The form takes the colours of the page: its gray-900 ground.
    const ground = await page.evaluate(() => getComputedStyle(document.body).backgroundColor)
    expect(ground).toMatch(/^oklch\(0\.21 0\.034 264\.6\d*\)$/)
  })

  it('a wrong password stays on the form and says so', async () => {
    await passwordField().fill('乌鸦')
    await page.getByRole('button', { name: '进入' }).click()
    await page.getByText('密码错误').waitFor()
    expect(new URL(page.url()).pathname).toBe('/login')
    expect(await page.context().cookies()).toEqual([])
  })

  it('the right password opens the page with a strict, script-proof session cookie', async () => {
    await passwordField().fill(PASSWORD)
    await page.getByRole('button', { name: '进入' }).click()
    await greeted(page)
    expect(new URL(page.url()).pathname).toBe('/')
    const cookies = await page.context().cookies()
    expect(cookies.map((c) => [c.name, c.httpOnly, c.sameSite, c.path])).toEqual([['corvid_session', true, 'Strict', '/']])
    expect(await page.evaluate(() => document.cookie)).toBe('')
  })

  it('the logged-in page runs a task and loads its image back through the API', async () => {
    await system.fake.next({ parts: [{ image: 'jpeg', width: 64, height: 64 }] })
    await submitPrompt(page, '门后的乌鸦')
    await card(page, '门后的乌鸦').locator('img').waitFor({ timeout: 20000 })
    // After a reload the result comes from the API (image or thumbnail), which needs the cookie.
    const imageAnswers: number[] = []
    page.on('response', (response) => {
      if (/\/api\/task_(image|thumb)\//.test(response.url())) imageAnswers.push(response.status())
    })
    await page.reload()
    await greeted(page)
    const image = card(page, '门后的乌鸦').locator('img')
    await image.waitFor()
    await page.waitForFunction((element) => (element as HTMLImageElement).naturalWidth > 0, await image.elementHandle())
    expect(imageAnswers.length).toBeGreaterThan(0)
    expect(imageAnswers.every((status) => status === 200)).toBe(true)
  })

  it('an open page whose session ended with a restart goes to the login form, and its draft survives', async () => {
    await page.locator('textarea').fill('还没写完的提示词')
    system.server = await system.server.startAgain({
      serviceUrl: `${system.fake.url}/v1beta/models/gemini-3-pro-image-preview:generateContent`,
    })
    await page.waitForURL((url) => url.pathname === '/login', { timeout: 20000 })
    await page.getByText('服务已重启，请重新输入访问密码').waitFor()
    await passwordField().fill(PASSWORD)
    await page.getByRole('button', { name: '进入' }).click()
    await greeted(page)
    await card(page, '门后的乌鸦').waitFor()
    expect(await page.locator('textarea').inputValue()).toBe('还没写完的提示词')
    // Sent, the draft is forgotten; the composer still shows it.
    await page.locator('textarea').press('Enter')
    await card(page, '还没写完的提示词').waitFor()
    expect(await page.locator('textarea').inputValue()).toBe('还没写完的提示词')
    expect(await page.evaluate(() => Object.keys(localStorage))).toEqual([])
    await page.reload()
    await page.getByText('已连接').waitFor()
    expect(await page.locator('textarea').inputValue()).toBe('')
  })

  // Last: it leaves this address limited for the rest of the window.
  it('the limit says how long to wait', async () => {
    const form = await system.browser.context.newPage()
    await form.goto(`${system.server.origin}/login`)
    for (let i = 0; i < 5; i++) {
      await form.getByPlaceholder('访问密码').fill(`错的 ${i}`)
      await form.getByRole('button', { name: '进入' }).click()
      await form.getByText('密码错误').waitFor()
    }
    await form.getByPlaceholder('访问密码').fill('再错一次')
    await form.getByRole('button', { name: '进入' }).click()
    const notice = form.getByText(/^尝试次数过多，请 \d+ 秒后再试$/)
    await notice.waitFor()
    const seconds = Number((await notice.textContent())!.replace(/\D+/g, ''))
    expect(seconds).toBeGreaterThan(0)
    expect(seconds).toBeLessThanOrEqual(60)
    await form.close()
  })

  it('logging out from the settings dialog ends the session and closes the page', async () => {
    const session = await page.context().cookies()
    expect(session.map((c) => c.name)).toEqual(['corvid_session'])
    await page.getByRole('button', { name: '设置', exact: true }).click()
    await page.getByRole('button', { name: '退出登录' }).click()
    await page.waitForURL((url) => url.pathname === '/login')
    await passwordField().waitFor()
    expect(await page.context().cookies()).toEqual([])
    // The session is over on the server too: its cookie, put back, no longer opens the page.
    await page.context().addCookies(session)
    await page.goto(`${system.server.origin}/`)
    expect(new URL(page.url()).pathname).toBe('/login')
  })
})
