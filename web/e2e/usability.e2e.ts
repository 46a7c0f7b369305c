// The page tried as a person would, at the desktop size and on a 390×844 touch phone: the first
// run without a key, undoing a delete, toasts, the lost connection, card times.
import { readFileSync } from 'node:fs'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Locator, Page } from 'playwright-core'
import { System, card, settled, submitPrompt, toast, until } from './support/fixture'
import { PHONE, type BrowserOptions } from './support/browser'

const sizes: [string, BrowserOptions][] = [
  ['desktop', {}],
  ['phone', PHONE],
]

/** A tap on the phone, a click on the desktop. */
const press = (target: Locator, phone: boolean) => (phone ? target.tap() : target.click())

describe.each(sizes)('on the %s', (name, browserOptions) => {
  const phone = name === 'phone'
  let system: System
  let page: Page

  beforeAll(async () => {
    // No key: the server keeps its built-in placeholder. Tasks stay queued unless a run is allowed.
    system = await System.start({ concurrency: 0 }, browserOptions)
    page = await system.openPage()
  })
  afterAll(async () => system?.stop())

  it('without a key the page says so and leads to the settings, where the key reads 未设置', async () => {
    const banner = page.getByTestId('key-missing')
    await banner.getByText('尚未设置 API Key：请先在设置中填写服务地址和 API Key').waitFor()
    // Above the composer, inside the window.
    const bannerBox = (await banner.boundingBox())!
    const composerBox = (await page.getByRole('tablist').boundingBox())!
    expect(bannerBox.y + bannerBox.height).toBeLessThanOrEqual(composerBox.y)
    expect(bannerBox.x + bannerBox.width).toBeLessThanOrEqual(page.viewportSize()!.width)
    await press(banner.getByRole('button', { name: '打开设置' }), phone)
    const dialog = page.getByRole('dialog').filter({ hasText: '设置' })
    expect(await dialog.getByLabel('API Key').getAttribute('placeholder')).toBe('未设置')
    await dialog.getByLabel('API Key').fill('a-real-key-1234')
    await press(dialog.getByRole('button', { name: '保存' }), phone)
    await banner.waitFor({ state: 'detached' })
    await page.getByRole('button', { name: '设置', exact: true }).click()
    expect(await dialog.getByLabel('API Key').getAttribute('placeholder')).toBe('已设置 ****1234，留空保持不变')
    await page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'detached' })
  })

  it('a deleted card can be taken back within 5 s; only then is the delete sent', async () => {
    await submitPrompt(page, '撤销我')
    const task = card(page, '撤销我')
    await task.waitFor()
    const other = await system.openPage()
    await card(other, '撤销我').waitFor()
    await page.bringToFront() // a tab in the background runs no transitions

    await press(task.getByRole('button', { name: '删除' }), phone)
    await task.waitFor({ state: 'detached' })
    const deleted = toast(page, '已删除')
    await press(deleted.getByRole('button', { name: '撤销' }), phone)
    await task.waitFor()
    await deleted.waitFor({ state: 'detached' })
    // Nothing was sent: the other page still shows the card well after the 5 s.
    await page.waitForTimeout(5500)
    expect(await card(other, '撤销我').count()).toBe(1)

    await press(task.getByRole('button', { name: '删除' }), phone)
    await task.waitFor({ state: 'detached' })
    await page.waitForTimeout(3000)
    expect(await card(other, '撤销我').count()).toBe(1)
    await card(other, '撤销我').waitFor({ state: 'detached', timeout: 4000 })
    await other.close()
  })

  it('a page closed within the 5 s sends nothing', async () => {
    const closing = await system.openPage()
    await submitPrompt(closing, '关掉页面')
    await card(closing, '关掉页面').waitFor()
    await press(card(closing, '关掉页面').getByRole('button', { name: '删除' }), phone)
    await card(closing, '关掉页面').waitFor({ state: 'detached' })
    await closing.close({ runBeforeUnload: true })
    await page.bringToFront()
    await page.waitForTimeout(5500)
    expect(await card(page, '关掉页面').count()).toBe(1)
  })

  it('a deleted saved prompt comes back with 撤销 and is deleted 5 s after otherwise', async () => {
    await press(card(page, '关掉页面').getByRole('button', { name: '收藏' }), phone)
    await toast(page, '已收藏').waitFor()
    await page.getByRole('button', { name: '提示词收藏' }).click()
    const library = page.getByRole('dialog').filter({ hasText: '提示词收藏' })
    const entry = library.locator('li', { hasText: '关掉页面' })
    await press(entry.getByRole('button', { name: '删除' }), phone)
    await entry.waitFor({ state: 'detached' })
    await press(toast(page, '已删除').getByRole('button', { name: '撤销' }), phone)
    await entry.waitFor()
    await press(entry.getByRole('button', { name: '删除' }), phone)
    await library.getByText('还没有收藏的提示词').waitFor()
    // After the 5 s the server's answer keeps it gone in every page's library.
    await page.waitForTimeout(5500)
    const later = await system.openPage()
    await later.getByRole('button', { name: '提示词收藏' }).click()
    await later.getByText('还没有收藏的提示词').waitFor()
    await later.close()
    await page.bringToFront()
    await press(library.getByRole('button', { name: '关闭' }), phone)
  })

  it('each delete keeps a toast and an undo of its own; a repeated message is counted on one toast', async () => {
    await submitPrompt(page, '第一张')
    await submitPrompt(page, '第二张')
    await card(page, '第二张').waitFor()
    await press(card(page, '第一张').getByRole('button', { name: '删除' }), phone)
    await press(card(page, '第二张').getByRole('button', { name: '删除' }), phone)
    expect(await toast(page, '已删除').count()).toBe(2)
    await press(toast(page, '已删除').first().getByRole('button', { name: '撤销' }), phone)
    await card(page, '第一张').waitFor()
    expect(await card(page, '第二张').count()).toBe(0)

    for (let i = 0; i < 3; i++) await press(card(page, '第一张').getByRole('button', { name: '收藏' }), phone)
    const saved = toast(page, '已收藏')
    await saved.getByText('×3').waitFor()
    expect(await saved.count()).toBe(1)
  })

  it('touch targets of card and library buttons are a finger wide on the phone', async () => {
    const buttons = card(page, '第一张').getByRole('button')
    for (const label of ['收藏', '复用', '删除']) {
      const b = (await buttons.filter({ hasText: label }).boundingBox())!
      if (phone) {
        expect(b.width).toBeGreaterThanOrEqual(32)
        expect(b.height).toBeGreaterThanOrEqual(32)
      } else {
        expect(b.height).toBeLessThan(32)
      }
    }
  })

  it('each card shows its creation time, and a running card how long it has run', async () => {
    const time = card(page, '第一张').getByTestId('task-time')
    const shown = await time.locator('time').textContent()
    const now = new Date()
    expect(shown).toMatch(/^\d\d:\d\d$/)
    const minutes = Number(shown!.slice(0, 2)) * 60 + Number(shown!.slice(3))
    expect(Math.abs(minutes - (now.getHours() * 60 + now.getMinutes()))).toBeLessThanOrEqual(2)
  })

  it('references: what is turned away is said, tiles wrap inside the zone, a drop in 文生图 switches mode', async () => {
    const png = (i: number) => ({ name: `r${i}.png`, mimeType: 'image/png', buffer: Buffer.alloc(64 + i, i) })
    const chooser = page.locator('input[type=file]')
    const zone = page.getByTestId('reference-zone')
    const thumbs = zone.locator('img')

    // A drop of an image while in 文生图 switches to 图片编辑 and adds it.
    const transfer = await page.evaluateHandle(() => {
      const dt = new DataTransfer()
      dt.items.add(new File([new Uint8Array(80).fill(200)], 'dropped.png', { type: 'image/png' }))
      return dt
    })
    await page.locator('textarea').dispatchEvent('drop', { dataTransfer: transfer })
    await thumbs.first().waitFor()
    expect(await page.getByRole('tab', { name: '图片编辑' }).getAttribute('aria-selected')).toBe('true')
    await press(zone.getByRole('button', { name: '移除' }), phone)
    await page.getByTestId('add-reference').getByText('点击、拖入或粘贴图片').waitFor()

    await chooser.setInputFiles([{ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('text') }])
    await toast(page, '不是图片文件: notes.txt').waitFor()
    expect(await thumbs.count()).toBe(0)

    await chooser.setInputFiles(Array.from({ length: 6 }, (_, i) => png(i)))
    await until(async () => (await thumbs.count()) === 6, 'six references')
    // The tiles, the add tile included, wrap inside the zone.
    const zoneBox = (await zone.boundingBox())!
    for (const tile of [...(await thumbs.all()), page.getByTestId('add-reference')]) {
      const b = (await tile.boundingBox())!
      expect(b.x).toBeGreaterThanOrEqual(zoneBox.x)
      expect(b.x + b.width).toBeLessThanOrEqual(zoneBox.x + zoneBox.width)
    }
    await chooser.setInputFiles([png(3)])
    await toast(page, '这张图片已在参考图中').waitFor()
    await chooser.setInputFiles(Array.from({ length: 16 }, (_, i) => png(10 + i)))
    await toast(page, '参考图已满 14 张，8 张未添加').waitFor()
    await until(async () => (await thumbs.count()) === 14, '14 references')
    await page.getByRole('tab', { name: '文生图' }).click()
  })

  it('a lost connection shows a bar fixed at the top and makes the server buttons inactive', async () => {
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight))
    const port = system.server.port
    await system.server.kill()
    const bar = page.getByTestId('disconnected')
    await bar.getByText('连接已断开，正在重连…').waitFor()
    expect((await bar.boundingBox())!.y).toBe(0)
    const save = card(page, '第一张').getByRole('button', { name: '收藏' })
    expect(await save.isDisabled()).toBe(true)
    expect(await save.getAttribute('title')).toBe('未连接')
    expect(await card(page, '第一张').getByRole('button', { name: '删除' }).getAttribute('title')).toBe('未连接')
    expect(await page.getByRole('button', { name: '生成图片' }).getAttribute('title')).toBe('未连接')
    expect(await card(page, '第一张').getByRole('button', { name: '复用' }).isDisabled()).toBe(false)
    system.server = await system.server.startAgain({ serviceUrl: `${system.fake.url}/x`, concurrency: 0 })
    expect(system.server.port).toBe(port)
    await bar.waitFor({ state: 'detached', timeout: 10000 })
    expect(await save.isDisabled()).toBe(false)
    expect(await save.getAttribute('title')).toBe('收藏')
  })
})

describe.each(sizes)('with a key and a running service, on the %s', (name, browserOptions) => {
  const phone = name === 'phone'
  let system: System
  let page: Page
  beforeAll(async () => {
    system = await System.start({ key: 'test-key-1234', concurrency: 1 }, browserOptions)
    page = await system.openPage()
  })
  afterAll(async () => system?.stop())

  it('a toast over the viewer takes no click but on its own buttons', async () => {
    await system.fake.next({ parts: [{ image: 'jpeg', width: 64, height: 64 }] })
    await submitPrompt(page, '看图')
    const image = card(page, '看图').locator('img')
    await image.waitFor()
    await press(image, phone)
    const close = page.getByRole('dialog', { name: '图片预览' }).getByRole('button', { name: '关闭' })
    await close.waitFor()
    // Favoured on another page: the toast shows here too, at the top right, over the viewer's ×.
    const other = await system.openPage()
    await card(other, '看图').getByRole('button', { name: '收藏' }).click()
    await page.bringToFront() // a tab in the background runs no transitions
    const saved = toast(page, '已收藏')
    await saved.waitFor()
    await settled(page) // the toast's slide in
    const closeBox = (await close.boundingBox())!
    const toastBox = (await saved.boundingBox())!
    // Left of the toast's own "x", which lies over the viewer's × too and does take clicks.
    const x = closeBox.x + 6
    const y = closeBox.y + closeBox.height / 2
    const inside = x >= toastBox.x && x <= toastBox.x + toastBox.width && y >= toastBox.y && y <= toastBox.y + toastBox.height
    expect(inside, JSON.stringify([closeBox, toastBox])).toBe(true)
    if (phone) await page.touchscreen.tap(x, y)
    else await page.mouse.click(x, y)
    await close.waitFor({ state: 'detached' })
    await press(saved.getByRole('button', { name: '关闭' }), phone)
    await saved.waitFor({ state: 'detached' })
    await other.close()
    await page.bringToFront()
  })

  it('下载 saves a PNG with every pixel of the result', async () => {
    await system.fake.next({ parts: [{ image: 'jpeg', width: 48, height: 32 }] })
    await submitPrompt(page, '下载我')
    const image = card(page, '下载我').locator('img')
    await image.waitFor()
    await press(image, phone)
    const viewer = page.getByRole('dialog', { name: '图片预览' })
    const source = (await viewer.locator('img').getAttribute('src'))!
    expect(source).toMatch(/^data:image\/webp;base64,/)
    const [download] = await Promise.all([page.waitForEvent('download'), press(viewer.getByRole('button', { name: '下载' }), phone)])
    expect(download.suggestedFilename()).toMatch(/^corvidpaint_\d+\.png$/)
    const saved = readFileSync((await download.path())!)
    expect([...saved.subarray(0, 8)]).toEqual([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])
    const samePixels = await page.evaluate(
      async ([original, png]) => {
        const pixels = async (url: string) => {
          const bitmap = await createImageBitmap(await (await fetch(url)).blob(), { colorSpaceConversion: 'none' })
          const canvas = new OffscreenCanvas(bitmap.width, bitmap.height)
          const context = canvas.getContext('2d')!
          context.drawImage(bitmap, 0, 0)
          return [bitmap.width, bitmap.height, ...context.getImageData(0, 0, bitmap.width, bitmap.height).data]
        }
        const [a, b] = await Promise.all([pixels(original), pixels(png)])
        return a.length === b.length && a.every((v, i) => v === b[i])
      },
      [source, `data:image/png;base64,${saved.toString('base64')}`],
    )
    expect(samePixels).toBe(true)
    await page.keyboard.press('Escape')
    await viewer.waitFor({ state: 'detached' })
  })

  it('count their running seconds', async () => {
    expect(await page.getByTestId('key-missing').count()).toBe(0)
    await system.fake.next({ delay_ms: 4000 })
    await submitPrompt(page, '慢慢来')
    const running = card(page, '慢慢来').getByText(/^已运行 \d+ 秒$/)
    await running.waitFor()
    await until(async () => /已运行 [2-9] 秒/.test((await running.textContent()) ?? ''), 'two seconds of running')
  })
})
