// The page under a finger, on a 390×844 touch phone: the long-press tooltip goes away again,
// Enter in the prompt breaks the line, and a swipe moves through the viewer's images.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { CDPSession, Locator, Page } from 'playwright-core'
import { System, card, submitPrompt, until } from './support/fixture'
import { PHONE } from './support/browser'

/** Real touch input through the browser's own protocol: Playwright itself only taps. */
class Finger {
  constructor(private readonly cdp: CDPSession) {}

  private send(type: 'touchStart' | 'touchMove' | 'touchEnd', points: { x: number; y: number }[]) {
    return this.cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points })
  }

  async longPress(target: Locator) {
    await target.scrollIntoViewIfNeeded()
    const box = (await target.boundingBox())!
    await this.send('touchStart', [{ x: box.x + box.width / 2, y: box.y + box.height / 2 }])
    await new Promise((r) => setTimeout(r, 700))
    await this.send('touchEnd', [])
  }

  async swipe(from: { x: number; y: number }, dx: number) {
    await this.send('touchStart', [from])
    for (let step = 1; step <= 6; step++) await this.send('touchMove', [{ x: from.x + (dx * step) / 6, y: from.y }])
    await this.send('touchEnd', [])
  }
}

describe('on a touch phone', () => {
  let system: System
  let page: Page
  let finger: Finger

  beforeAll(async () => {
    system = await System.start({ key: 'test-key-1234', concurrency: 1 }, PHONE)
    page = await system.openPage()
    finger = new Finger(await page.context().newCDPSession(page))
    await page.bringToFront() // a tab in the background runs its timers late
    for (const [i, prompt] of ['第一张', '第二张', '第三张'].entries()) {
      await system.fake.next({ parts: [{ image: 'jpeg', width: 40 + 8 * i, height: 40 }] })
      await submitPrompt(page, prompt)
      await card(page, prompt).locator('img').waitFor()
    }
  })
  afterAll(async () => system?.stop())

  it('Enter in the prompt breaks the line; the button submits', async () => {
    const field = page.locator('textarea')
    await field.fill('')
    await field.tap()
    await page.keyboard.type('上一行')
    await page.keyboard.press('Enter')
    await page.keyboard.type('下一行')
    expect(await field.inputValue()).toBe('上一行\n下一行')
    await page.waitForTimeout(300)
    expect(await page.locator('article').count()).toBe(3)
    await page.getByRole('button', { name: '生成图片' }).tap()
    await until(async () => (await page.locator('article').count()) === 4, 'the submitted task')
  })

  it('the long-press tooltip closes on the next tap and on a scroll', async () => {
    const tooltip = page.getByRole('tooltip')
    const prompt = card(page, '第二张').locator('p', { hasText: '第二张' })
    await finger.longPress(prompt)
    await tooltip.getByText('第二张').waitFor()
    // A tap on another card's prompt, where nothing opens.
    await card(page, '第一张').locator('p', { hasText: '第一张' }).tap()
    await tooltip.waitFor({ state: 'detached' })

    await finger.longPress(prompt)
    await tooltip.waitFor()
    const before = await page.evaluate(() => window.scrollY)
    await page.evaluate(() => window.scrollBy(0, -40))
    expect(await page.evaluate(() => window.scrollY)).not.toBe(before)
    await tooltip.waitFor({ state: 'detached' })
  })

  it('a swipe to the left shows the next image, to the right the previous one', async () => {
    await card(page, '第二张').locator('img').tap()
    const viewer = page.getByRole('dialog', { name: '图片预览' })
    const image = viewer.locator('img')
    const shown = async () => (await image.getAttribute('src')) ?? ''
    const second = await shown()
    const middle = { x: 300, y: 700 }
    await finger.swipe(middle, -200)
    await until(async () => (await shown()) !== second, 'the next image')
    const third = await shown()
    // The gallery runs newest first: after the second card comes the first one.
    expect(await viewer.getByRole('button', { name: '下一张' }).isDisabled()).toBe(true)
    await finger.swipe({ x: 90, y: 700 }, 200)
    await until(async () => (await shown()) === second, 'the previous image')
    // A short move is no swipe, and no swipe closes the viewer.
    await finger.swipe(middle, -20)
    await page.waitForTimeout(200)
    expect(await shown()).toBe(second)
    expect(third).not.toBe(second)
    await viewer.getByRole('button', { name: '关闭' }).tap()
    await viewer.waitFor({ state: 'detached' })
  })
})
