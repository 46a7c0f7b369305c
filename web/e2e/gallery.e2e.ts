import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { System, card, greeted, sendAsAnotherPage, toast, until } from './support/fixture'

let system: System
let page: Page

/**
 * Sends add_task messages from the page itself, without typing each, in small batches: a page
 * that falls more than 128 broadcasts behind is dropped by the server.
 */
async function addTasks(target: Page, prompts: string[]) {
  for (let start = 0; start < prompts.length; start += 10) {
    const before = await target.locator('article img').count()
    const batch = prompts.slice(start, start + 10)
    await sendTasks(target, batch)
    await until(async () => (await target.locator('article img').count()) >= Math.min(60, before + batch.length), 'a batch of results')
  }
}

async function sendTasks(target: Page, prompts: string[]) {
  await sendAsAnotherPage(
    target,
    prompts.map((prompt) => ({ type: 'add_task', mode: 'txt2img', prompt, resolution: '1k', aspect_ratio: '1:1', ref_images: null })),
  )
}

beforeAll(async () => {
  system = await System.start({ concurrency: 20 })
  page = await system.openPage()
  // Pictures of different sizes, so that no two results are the same image.
  await system.fake.next(...Array.from({ length: 65 }, (_, i) => ({ parts: [{ image: 'jpeg', width: 40 + i, height: 40 }] })))
  await addTasks(page, Array.from({ length: 65 }, (_, i) => `第 ${i + 1} 个任务`))
  await page.getByText('累计 65 张').waitFor()
  await page.close()
  page = await system.openPage()
})
afterAll(async () => system?.stop())

const pagerNumbers = (target: Page) => target.locator('nav[aria-label="分页"] button:not([aria-label])').allInnerTexts()

describe('gallery', () => {
  it('loads a listed page with thumbnails, lazily, and without refetching', async () => {
    const fresh = await system.browser.context.newPage()
    const imageRequests: string[] = []
    fresh.on('request', (r) => {
      if (r.url().includes('/api/task_')) imageRequests.push(r.url())
    })
    await fresh.goto(`${system.server.origin}/`)
    await greeted(fresh)
    await until(async () => (await fresh.locator('article').count()) === 60, '60 cards')
    expect(await fresh.getByText('累计 65 张').count()).toBe(1)
    const sources = await fresh.locator('article img').evaluateAll((images) =>
      images.map((i) => [i.getAttribute('src'), i.getAttribute('loading')]),
    )
    for (const [src, loading] of sources) {
      expect(src).toMatch(/^\/api\/task_thumb\/[0-9A-Z]{26}$/)
      expect(loading).toBe('lazy')
    }
    // Lazy: the cards far below the window are not fetched before they come near it.
    await until(async () => imageRequests.length > 0, 'the first thumbnail requests', 30_000)
    await fresh.waitForTimeout(300)
    expect(imageRequests.length).toBeLessThan(60)
    // Cards and the latest image panel fetch thumbnails only; the full images wait for the viewer.
    for (const url of imageRequests) expect(url).toMatch(/\/api\/task_thumb\/[0-9A-Z]{26}$/)
    expect(await fresh.getByTestId('latest-image').locator('img').getAttribute('src')).toMatch(/^\/api\/task_thumb\//)

    expect(await pagerNumbers(fresh)).toEqual(['1', '2'])
    await fresh.getByRole('button', { name: '2', exact: true }).click()
    await until(async () => (await fresh.locator('article').count()) === 5, 'page 2')
    expect(await fresh.getByRole('button', { name: '2', exact: true }).getAttribute('aria-current')).toBe('page')
    expect(await fresh.getByRole('button', { name: '下一页' }).isDisabled()).toBe(true)

    // Going back shows cached images: the browser does not ask for an image twice.
    await fresh.getByRole('button', { name: '上一页' }).click()
    await until(async () => (await fresh.locator('article').count()) === 60, 'page 1 again')
    await fresh.locator('article').last().scrollIntoViewIfNeeded()
    // Every thumbnail in the window has come.
    await fresh.waitForFunction(
      () =>
        [...document.querySelectorAll<HTMLImageElement>('article img')]
          .filter((image) => {
            const box = image.getBoundingClientRect()
            return box.bottom > 0 && box.top < innerHeight
          })
          .every((image) => image.complete && image.naturalWidth > 0),
      undefined,
      { polling: 50 },
    )
    const fromNetwork = await fresh.evaluate(() =>
      performance
        .getEntriesByType('resource')
        .filter((e) => (e as PerformanceResourceTiming).transferSize > 0 && e.name.includes('/api/task_thumb/'))
        .map((e) => e.name),
    )
    expect(fromNetwork.length).toBeGreaterThan(5)
    expect(new Set(fromNetwork).size).toBe(fromNetwork.length)
    await fresh.close()
  })

  it('asks for nothing when the shown page number is clicked', async () => {
    const sent: string[] = []
    await page.evaluate(() => {
      const original = WebSocket.prototype.send
      ;(window as unknown as { sent: string[] }).sent = []
      WebSocket.prototype.send = function (data) {
        ;(window as unknown as { sent: string[] }).sent.push(String(data))
        return original.call(this, data)
      }
    })
    await page.getByRole('button', { name: '1', exact: true }).click()
    await page.waitForTimeout(200)
    sent.push(...(await page.evaluate(() => (window as unknown as { sent: string[] }).sent)))
    expect(sent).toEqual([])
  })

  it('the viewer steps through the results with buttons and keys and downloads as .png', async () => {
    const firstCard = page.locator('article').first()
    const firstId = await firstCard.getAttribute('data-task-id')
    await firstCard.locator('img').click()
    const viewer = page.getByRole('dialog', { name: '图片预览' })
    await viewer.waitFor()
    const shown = () => viewer.locator('img').getAttribute('src')
    const first = await shown()
    // The card shows the thumbnail; the viewer the full image, loaded in full size.
    expect(first).toBe(`/api/task_image/${firstId}`)
    await until(async () => (await viewer.locator('img').evaluate((i) => (i as HTMLImageElement).naturalWidth)) > 0, 'the full image')
    expect(await viewer.getByRole('button', { name: '上一张' }).isDisabled()).toBe(true)
    await page.keyboard.press('ArrowLeft')
    expect(await shown()).toBe(first)
    await page.keyboard.press('ArrowRight')
    const second = await shown()
    expect(second).not.toBe(first)
    expect(second).toMatch(/^\/api\/task_image\/[0-9A-Z]{26}$/)
    await viewer.getByRole('button', { name: '上一张' }).click()
    expect(await shown()).toBe(first)
    await viewer.getByRole('button', { name: '下一张' }).click()
    expect(await shown()).toBe(second)

    const [download] = await Promise.all([page.waitForEvent('download'), viewer.getByRole('button', { name: '下载' }).click()])
    expect(download.suggestedFilename()).toMatch(/^corvidpaint_\d{13}\.png$/)
    expect(await viewer.count()).toBe(1)

    // Clicking the image keeps the viewer; the backdrop and Escape close it.
    await viewer.locator('img').click()
    expect(await viewer.count()).toBe(1)
    await page.keyboard.press('Escape')
    await viewer.waitFor({ state: 'detached' })
    await page.getByTestId('latest-image').locator('img').click()
    await viewer.waitFor()
    expect(await shown()).toBe(`/api/task_image/${firstId}`)
    await viewer.click({ position: { x: 5, y: 5 } })
    await viewer.waitFor({ state: 'detached' })
  })

  it('shows the prompt in a tooltip under the card', async () => {
    const target = card(page, '第 65 个任务')
    await target.hover()
    const tip = page.getByRole('tooltip')
    await tip.waitFor()
    expect(await tip.textContent()).toContain('第 65 个任务')
    const cardBox = (await target.boundingBox())!
    const tipBox = (await tip.boundingBox())!
    expect(Math.abs(tipBox.x + tipBox.width / 2 - (cardBox.x + cardBox.width / 2))).toBeLessThan(2)
    expect(Math.abs(tipBox.y - (cardBox.y + cardBox.height + 8))).toBeLessThan(2)
    await page.mouse.move(2, 2)
    await tip.waitFor({ state: 'detached' })
  })

  it('a long prompt’s tooltip is 500px wide and stays in the window under every card of a row', async () => {
    const long = (n: number) => `第 ${n} 个长提示词：` + '晨雾中的古老石桥，远处的山峦与飞鸟，'.repeat(8)
    const prompts = [1, 2, 3, 4, 5].map(long)
    await system.fake.next(...prompts.map(() => ({ parts: [{ image: 'jpeg', width: 32, height: 32 }] })))
    await sendTasks(page, prompts)
    for (const prompt of prompts) await card(page, prompt).waitFor()
    const width = page.viewportSize()!.width
    const tip = page.getByRole('tooltip')
    for (const prompt of prompts) {
      const target = card(page, prompt)
      await target.hover()
      await tip.waitFor()
      const cardBox = (await target.boundingBox())!
      const tipBox = (await tip.boundingBox())!
      expect(tipBox.width).toBe(500)
      expect(tipBox.x).toBeGreaterThanOrEqual(8)
      expect(tipBox.x + tipBox.width).toBeLessThanOrEqual(width - 8)
      expect(Math.abs(tipBox.y - (cardBox.y + cardBox.height + 8))).toBeLessThan(2)
      // Centred under its card unless that would cut it off.
      const centre = cardBox.x + cardBox.width / 2
      if (centre - 250 >= 8 && centre + 250 <= width - 8) expect(Math.abs(tipBox.x + 250 - centre)).toBeLessThan(2)
    }
    await page.mouse.move(2, 2)
  })

  it('favourites land in the library, which reuses and deletes them', async () => {
    await card(page, '第 64 个任务').getByRole('button', { name: '收藏' }).click()
    await toast(page, '已收藏').waitFor()
    await page.getByRole('button', { name: '提示词收藏' }).click()
    const library = page.getByRole('dialog').filter({ hasText: '提示词收藏' })
    await library.getByText('第 64 个任务').waitFor()
    await page.keyboard.press('Escape')
    expect(await library.count()).toBe(1)
    await library.getByRole('button', { name: '复用' }).click()
    await toast(page, '已复用提示词').waitFor()
    expect(await page.locator('textarea').inputValue()).toBe('第 64 个任务')
    await page.getByRole('button', { name: '提示词收藏' }).click()
    await library.getByRole('button', { name: '删除' }).click()
    await library.getByText('还没有收藏的提示词').waitFor()
    // The delete is sent when its 5 s to undo have passed, as its toast goes.
    await toast(page, '已删除').waitFor({ state: 'detached', timeout: 8000 })
    expect(await library.getByText('在任务卡片上点击"收藏"保存好用的提示词').count()).toBe(1)
    await library.getByRole('button', { name: '关闭' }).click()
    await library.waitFor({ state: 'detached' })
  })
})

describe('saved prompts kept by the server', () => {
  it('a page opened later fetches them when its library opens, newest first, line breaks as spaces', async () => {
    await sendPrompts(page, ['先收藏的', '后收藏的\n第二行'])
    const later = await system.openPage()
    const library = later.getByRole('dialog').filter({ hasText: '提示词收藏' })
    await later.getByRole('button', { name: '提示词收藏' }).click()
    await library.getByText('后收藏的 第二行').waitFor()
    expect(await library.locator('li p').allTextContents()).toEqual(['后收藏的 第二行', '先收藏的'])
    await later.close()
  })
})

async function sendPrompts(target: Page, prompts: string[]) {
  await sendAsAnotherPage(
    target,
    prompts.map((prompt) => ({ type: 'save_prompt', prompt })),
  )
}
