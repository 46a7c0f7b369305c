import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { System, toast } from './support/fixture'

let system: System
let page: Page

const ENDPOINT = '/v1beta/models/gemini-3-pro-image-preview:generateContent'

/** Notes every message the page sends, and counts the config messages it receives. */
function recordSends() {
  const sent: string[] = []
  const seen = window as unknown as { sent: string[]; configs: number }
  seen.sent = sent
  seen.configs = 0
  const original = WebSocket.prototype.send
  WebSocket.prototype.send = function (data) {
    sent.push(String(data))
    return original.call(this, data)
  }
  const Native = window.WebSocket
  window.WebSocket = class extends Native {
    constructor(url: string | URL, protocols?: string | string[]) {
      super(url, protocols)
      this.addEventListener('message', (event) => {
        if (String(event.data).startsWith('{"type":"config"')) seen.configs++
      })
    }
  }
}

const sentMessages = async () =>
  (await page.evaluate(() => (window as unknown as { sent: string[] }).sent)).map((t) => JSON.parse(t))

beforeAll(async () => {
  system = await System.start({ concurrency: 2 })
  page = await system.openPage(recordSends)
})
afterAll(async () => system?.stop())

const dialog = () => page.getByRole('dialog').filter({ hasText: '最大并发数' })
const field = (label: string) => dialog().getByLabel(label)

async function openSettings() {
  await page.getByRole('button', { name: '设置', exact: true }).click()
  await dialog().waitFor()
}

const configsSeen = () => page.evaluate(() => (window as unknown as { configs: number }).configs)

/** Saves, and waits for the server's answer: the next config message. */
async function saveAndAwaitConfig() {
  const before = await configsSeen()
  await dialog().getByRole('button', { name: '保存' }).click()
  await dialog().waitFor({ state: 'detached' })
  await page.waitForFunction((n) => (window as unknown as { configs: number }).configs > n, before)
}

describe('settings dialog', () => {
  it('shows the configuration in force, with an empty key field', async () => {
    await openSettings()
    expect(await field('API URL').inputValue()).toBe(`${system.fake.url}${ENDPOINT}`)
    expect(await field('API Key').inputValue()).toBe('')
    expect(await field('API Key').getAttribute('type')).toBe('password')
    // The built-in placeholder key counts as none set.
    expect(await field('API Key').getAttribute('placeholder')).toBe('未设置')
    expect(await field('最大并发数').inputValue()).toBe('2')
    expect(await field('API URL').getAttribute('placeholder')).toBe('Gemini API 地址')
    // Without an access password there is nothing to log out of.
    expect(await page.getByRole('button', { name: '退出登录' }).count()).toBe(0)
  })

  it('a new key is kept by the server and shown only as its mask', async () => {
    await field('API Key').fill('sk-secret-key-9876')
    await field('最大并发数').fill('5')
    await saveAndAwaitConfig()
    expect((await sentMessages()).at(-1)).toEqual({
      type: 'update_config',
      api_key: 'sk-secret-key-9876',
      api_url: `${system.fake.url}${ENDPOINT}`,
      max_concurrent: 5,
    })
    expect(system.server.configFile()).toContain('API_KEY=sk-secret-key-9876')
    await openSettings()
    expect(await field('API Key').inputValue()).toBe('')
    expect(await field('API Key').getAttribute('placeholder')).toBe('已设置 ****9876，留空保持不变')
    expect(await field('最大并发数').inputValue()).toBe('5')
    // The mask never reaches the page's fields or the server as a key.
    expect(JSON.stringify(await sentMessages())).not.toContain('****')
  })

  it('an empty key field keeps the key; 0 keeps the limit; a base address is normalised', async () => {
    await field('API URL').fill(system.fake.url)
    await field('最大并发数').fill('0')
    await saveAndAwaitConfig()
    expect((await sentMessages()).at(-1)).toEqual({
      type: 'update_config',
      api_key: null,
      api_url: system.fake.url,
      max_concurrent: null,
    })
    expect(system.server.configFile()).toContain('API_KEY=sk-secret-key-9876')
    await openSettings()
    expect(await field('API URL').inputValue()).toBe(`${system.fake.url}${ENDPOINT}`)
    expect(await field('最大并发数').inputValue()).toBe('5')
    expect(await field('API Key').getAttribute('placeholder')).toBe('已设置 ****9876，留空保持不变')
  })

  it('cancel, x, backdrop and Escape close without sending; reopening shows the server’s values', async () => {
    const before = (await sentMessages()).length
    await field('API URL').fill('http://127.0.0.1:1/edited')
    await field('API Key').fill('typed but not saved')
    await dialog().getByRole('button', { name: '取消' }).click()
    await dialog().waitFor({ state: 'detached' })
    await openSettings()
    expect(await field('API URL').inputValue()).toBe(`${system.fake.url}${ENDPOINT}`)
    expect(await field('API Key').inputValue()).toBe('')
    await page.keyboard.press('Escape')
    await dialog().waitFor({ state: 'detached' })
    await openSettings()
    await dialog().getByRole('button', { name: '关闭' }).click()
    await dialog().waitFor({ state: 'detached' })
    await openSettings()
    await page.mouse.click(5, 5)
    await dialog().waitFor({ state: 'detached' })
    expect((await sentMessages()).length).toBe(before)
  })

  it('another host or port is sent only with a key typed beside it', async () => {
    const before = (await sentMessages()).length
    await openSettings()
    for (const address of ['http://localhost:1/elsewhere', `http://127.0.0.1:${system.fake.port + 1}`]) {
      await field('API URL').fill(address)
      await dialog().getByRole('button', { name: '保存' }).click()
      await toast(page, '更换服务地址时请重新输入 API Key').first().waitFor()
      // Nothing is sent, and the dialog stays open with what was typed.
      expect((await sentMessages()).length).toBe(before)
      expect(await field('API URL').inputValue()).toBe(address)
    }
    // With the key typed again the change is sent; the way back to the service likewise.
    await field('API Key').fill('key-for-the-other-port')
    await saveAndAwaitConfig()
    expect((await sentMessages()).at(-1)).toMatchObject({ api_key: 'key-for-the-other-port', api_url: `http://127.0.0.1:${system.fake.port + 1}` })
    await openSettings()
    expect(await field('API URL').inputValue()).toBe(`http://127.0.0.1:${system.fake.port + 1}${ENDPOINT}`)
    await field('API URL').fill(system.fake.url)
    await field('API Key').fill('sk-secret-key-9876')
    await saveAndAwaitConfig()
    expect((await sentMessages()).length).toBe(before + 2)
  })

  it('a fraction or a number beyond the arrows is sent as typed', async () => {
    await openSettings()
    await field('最大并发数').fill('2.5')
    await dialog().getByRole('button', { name: '保存' }).click()
    await dialog().waitFor({ state: 'detached' })
    expect((await sentMessages()).at(-1)).toMatchObject({ max_concurrent: 2.5 })
    await openSettings()
    await field('最大并发数').fill('50')
    await saveAndAwaitConfig()
    expect((await sentMessages()).at(-1)).toMatchObject({ max_concurrent: 50 })
    await openSettings()
    expect(await field('最大并发数').inputValue()).toBe('20')
    await page.keyboard.press('Escape')
  })

  it('before any configuration arrived the form is empty, with 3 and the plain placeholder', async () => {
    const html = await (await fetch(`${system.server.origin}/`)).text()
    const lonely = await system.browser.context.newPage()
    await lonely.route('http://127.0.0.1:9/', (route) => route.fulfill({ body: html, contentType: 'text/html; charset=utf-8' }))
    await lonely.routeWebSocket('ws://127.0.0.1:9/ws', () => {})
    await lonely.goto('http://127.0.0.1:9/')
    await lonely.getByText('已连接').waitFor()
    await lonely.getByRole('button', { name: '设置', exact: true }).click()
    expect(await lonely.getByLabel('API URL').inputValue()).toBe('')
    expect(await lonely.getByLabel('API Key').inputValue()).toBe('')
    expect(await lonely.getByLabel('API Key').getAttribute('placeholder')).toBe('输入 API Key')
    expect(await lonely.getByLabel('最大并发数').inputValue()).toBe('3')
    await lonely.close()
  })

  it('while a dialog is open the keyboard cannot reach the page behind it', async () => {
    await page.getByRole('button', { name: '提示词收藏' }).click()
    const library = page.getByRole('dialog').filter({ hasText: '提示词收藏' })
    await library.waitFor()
    const focused = await page.locator('button[title="设置"]').evaluate((gear) => {
      ;(gear as HTMLElement).focus()
      return document.activeElement === gear
    })
    expect(focused).toBe(false)
    for (let i = 0; i < 6; i++) await page.keyboard.press('Tab')
    expect(await page.evaluate(() => document.activeElement?.closest('[role=dialog]') !== null || document.activeElement === document.body)).toBe(true)
    // The Tabs wrap around the one control of the empty library, its close button: Enter presses
    // that, and it closes the library (a click on it after the Enter would race its fade-out).
    expect(await library.getByRole('button', { name: '关闭' }).evaluate((close) => document.activeElement === close)).toBe(true)
    await page.keyboard.press('Enter')
    expect(await dialog().count()).toBe(0)
    await library.waitFor({ state: 'detached' })
    // Closed, the page takes focus again.
    await page.locator('textarea').focus()
    expect(await page.evaluate(() => document.activeElement?.tagName)).toBe('TEXTAREA')
  })

  it('every open page receives the new configuration', async () => {
    const other = await system.openPage()
    await openSettings()
    await field('API Key').fill('another-key-5555')
    await saveAndAwaitConfig()
    await other.getByRole('button', { name: '设置', exact: true }).click()
    expect(await other.getByLabel('API Key').getAttribute('placeholder')).toBe('已设置 ****5555，留空保持不变')
    await other.close()
  })
})
