// The page's look as it is drawn: sizes, columns per window width, and the colour of each role.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Locator, Page, WebSocketRoute } from 'playwright-core'
import { mkdirSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { System, card, settled, submitPrompt, toast } from './support/fixture'
import { openStaticPage } from './support/static_page'
import { PHONE } from './support/browser'
import { solidPng } from './support/png'

let system: System
let page: Page

/** A colour of the palette as the browser gives it back: "21% .034 264.665" is oklch(0.21 0.034 264.665). */
function oklch(value: string): string {
  const [l, c, h] = value.split(' ')
  return `oklch(${Number((Number(l.replace('%', '')) / 100).toFixed(6))} ${Number(c)} ${Number(h)})`
}

/** Lightness, chroma, hue and alpha of an "oklab(l a b / alpha)", as a colour mixed with transparent is given back. */
function oklabAsOklch(value: string): number[] {
  const [l, a, b, alpha] = value.match(/-?[\d.]+(e-?\d+)?/g)!.map(Number)
  const hue = (Math.atan2(b, a) * 180) / Math.PI
  return [l, Math.hypot(a, b), hue < 0 ? hue + 360 : hue, alpha ?? 1]
}

// The palette's colours that the page uses.
const gray900 = oklch('21% .034 264.665')
const gray800 = oklch('27.8% .033 256.848')
const gray700 = oklch('37.3% .034 259.733')
const gray400 = oklch('70.7% .022 261.325')
const gray500 = oklch('55.1% .027 264.364')
const accent = oklch('51.1% .262 276.966')
const lighter = oklch('58.5% .233 277.117')
const lighter2 = oklch('67.3% .182 276.935')
const yellow = oklch('79.5% .184 86.047')
const red = [oklch('63.7% .237 25.331'), oklch('70.4% .191 22.216'), oklch('57.7% .245 27.325')]
const white = 'rgb(255, 255, 255)'

const style = (target: Locator, property: string) =>
  target.evaluate((element, name) => getComputedStyle(element).getPropertyValue(name), property)

const box = async (target: Locator) => (await target.boundingBox())!

/** Waits for the colour transitions (0.15 s) to end. */
const settle = () => settled(page)

beforeAll(async () => {
  system = await System.start({ concurrency: 1 })
  page = await system.openPage()
  // One card of each kind: completed, edit task with references, failed, processing, queued.
  await system.fake.next({ parts: [{ image: 'jpeg', width: 64, height: 48 }] })
  await submitPrompt(page, '完成的任务')
  await card(page, '完成的任务').locator('img').waitFor()
  await page.getByRole('tab', { name: '图片编辑' }).click()
  const png = (name: string) => ({ name, mimeType: 'image/png', buffer: Buffer.alloc(64, name.length) })
  await page.locator('input[type=file]').setInputFiles([png('a.png'), png('bb.png'), png('ccc.png')])
  await page.getByTestId('reference-zone').locator('img').nth(2).waitFor()
  await system.fake.next({ parts: [{ image: 'jpeg', width: 48, height: 64 }] })
  await submitPrompt(page, '编辑的任务')
  await card(page, '编辑的任务').locator('img[src^="data:image/webp"]').waitFor()
  await page.getByRole('tab', { name: '文生图' }).click()
  await system.fake.next({ status: 500 })
  await submitPrompt(page, '失败的任务')
  await card(page, '失败的任务').getByText('失败', { exact: true }).waitFor()
  await system.fake.next({ delay_ms: 60000 })
  await submitPrompt(page, '进行中的任务')
  await card(page, '进行中的任务').getByText(/生成中/).waitFor()
  await submitPrompt(page, '排队的任务')
  await card(page, '排队的任务').getByText('排队中').waitFor()
})
afterAll(async () => system?.stop())

describe('look', () => {
  it('sizes of the column, the composer, the latest image panel and the thumbnails', async () => {
    await page.setViewportSize({ width: 1440, height: 900 })
    const heading = page.getByRole('heading', { name: 'Corvidpaintdesk' })
    expect(await style(heading, 'font-size')).toBe('30px')
    expect(await style(heading, 'font-weight')).toBe('700')
    const headingBox = await box(heading)
    expect(Math.abs(headingBox.x + headingBox.width / 2 - 720)).toBeLessThan(1)

    // A column of 80rem, centred; the status dot 0.5rem.
    const divider = page.locator('hr')
    expect(await box(divider)).toMatchObject({ x: 80, width: 1280 })
    expect(await box(page.getByTestId('status-bar').locator('.rounded-full').first())).toMatchObject({ width: 8, height: 8 })

    // The composer takes the free width beside a 20rem column, 1.5rem apart.
    const field = page.locator('textarea')
    const fieldBox = await box(field)
    const aside = await box(page.getByRole('complementary', { name: '最新生成' }))
    expect(fieldBox.height).toBe(112)
    expect(fieldBox.x).toBe(80)
    expect(aside.width).toBe(320)
    expect(aside.x + aside.width).toBe(1360)
    expect(aside.x - (fieldBox.x + fieldBox.width)).toBe(24)
    expect(await style(field, 'resize')).toBe('none')
    const latest = await box(page.getByTestId('latest-image'))
    expect(latest.height).toBeLessThanOrEqual(320)

    await page.getByRole('tab', { name: '图片编辑' }).click()
    const zone = page.getByTestId('reference-zone')
    expect(await box(zone)).toMatchObject({ width: 240, height: 160 })
    expect(await box(page.locator('textarea'))).toMatchObject({ height: 160 })
    expect(await style(zone, 'border-style')).toBe('dashed')
    expect(await style(zone, 'border-width')).toBe('2px')
    // Empty, the add tile fills the zone with its hint; beside images it is a 64px square.
    expect(await box(page.getByTestId('add-reference'))).toMatchObject({ width: 220, height: 140 })
    await page.getByTestId('add-reference').getByText('点击、拖入或粘贴图片').waitFor()
    await page.locator('input[type=file]').setInputFiles([{ name: 'one.png', mimeType: 'image/png', buffer: Buffer.alloc(64, 1) }])
    await zone.locator('img').waitFor()
    expect(await box(page.getByTestId('add-reference'))).toMatchObject({ width: 64, height: 64 })
    await page.getByRole('tab', { name: '文生图' }).click()

    const references = card(page, '编辑的任务').locator('.size-10')
    expect(await references.count()).toBe(2)
    expect(await box(references.first())).toMatchObject({ width: 40, height: 40 })
    expect(await card(page, '编辑的任务').getByText('+1', { exact: true }).count()).toBe(1)
  })

  it('gallery columns by window width', async () => {
    const grid = page.locator('section[aria-label="任务"] > .grid')
    for (const [width, columns] of [
      [639, 2],
      [640, 3],
      [767, 3],
      [768, 4],
      [1023, 4],
      [1024, 5],
    ]) {
      await page.setViewportSize({ width, height: 900 })
      const template = await style(grid, 'grid-template-columns')
      expect(template.split(' ').length, `${width}px`).toBe(columns)
      expect(await style(grid, 'column-gap')).toBe('16px')
    }
    await page.setViewportSize({ width: 1440, height: 900 })
  })

  it('each role has its colour', async () => {
    await page.mouse.move(1, 1)
    await page.locator('textarea').fill('一段提示词')
    await page.locator('body').click({ position: { x: 1, y: 890 } })
    await settle()
    const done = card(page, '完成的任务')
    const cases: [string, Locator, string, string | string[]][] = [
      ['page background', page.locator('body'), 'background-color', gray900],
      ['card media area', done.locator('.aspect-square'), 'background-color', gray900],
      ['card', done, 'background-color', gray800],
      ['text area', page.locator('textarea'), 'background-color', gray800],
      ['latest image panel', page.getByTestId('latest-image'), 'background-color', gray800],
      ['card border', done, 'border-top-color', gray700],
      ['unselected option', page.getByRole('button', { name: '4k' }), 'background-color', gray700],
      ['main text', page.getByRole('heading', { name: 'Corvidpaintdesk' }), 'color', 'rgb(255, 255, 255)'],
      ['statistics', page.getByText(/^累计 \d+ 张$/), 'color', gray400],
      ['card details', done.getByText('2k', { exact: true }), 'color', gray500],
      ['active tab', page.getByRole('tab', { name: '文生图' }), 'background-color', accent],
      ['selected option', page.getByRole('button', { name: '2k' }), 'background-color', accent],
      ['primary button', page.getByRole('button', { name: '生成图片' }), 'background-color', accent],
      ['progress bar', card(page, '进行中的任务').locator('.bg-indigo-500'), 'background-color', lighter],
      ['processing text', card(page, '进行中的任务').getByText(/生成中 \d+%/), 'color', [lighter, lighter2]],
      ['processing count', page.getByText(/^生成中 1$/), 'color', [lighter, lighter2]],
      ['reuse button', done.getByRole('button', { name: '复用' }), 'color', [lighter, lighter2]],
      ['queued text', card(page, '排队的任务').getByText('排队中'), 'color', yellow],
      ['queued count', page.getByText(/^排队 1$/), 'color', yellow],
      ['favourite button', done.getByRole('button', { name: '收藏' }), 'color', yellow],
      ['failure text', card(page, '失败的任务').getByText('失败', { exact: true }), 'color', red],
      ['delete button', done.getByRole('button', { name: '删除' }), 'color', red],
      ['cancel button', card(page, '排队的任务').getByRole('button', { name: '取消' }), 'background-color', red],
      ['continue editing button', done.getByRole('button', { name: '继续编辑' }), 'background-color', accent],
      ['retry button', card(page, '失败的任务').getByRole('button', { name: '重试' }), 'background-color', accent],
      ['failure reason', card(page, '失败的任务').getByTestId('task-error'), 'color', gray400],
      ['connected dot', page.getByTestId('status-bar').locator('.rounded-full').first(), 'background-color', oklch('72.3% .219 149.579')],
      ['edit badge', card(page, '编辑的任务').getByText('编辑', { exact: true }), 'color', oklch('71.4% .203 305.504')],
    ]
    for (const [role, target, property, expected] of cases) {
      const value = await style(target, property)
      if (Array.isArray(expected)) expect(expected, role).toContain(value)
      else expect(value, role).toBe(expected)
    }
    const badge = oklabAsOklch(await style(card(page, '编辑的任务').getByText('编辑', { exact: true }), 'background-color'))
    for (const [i, expected] of [0.381, 0.176, 304.987, 0.5].entries()) expect(badge[i]).toBeCloseTo(expected, 2)

    // Under the pointer and in focus.
    await page.getByRole('button', { name: '生成图片' }).hover()
    await settle()
    expect(await style(page.getByRole('button', { name: '生成图片' }), 'background-color')).toBe(oklch('45.7% .24 277.023'))
    await page.locator('textarea').focus()
    await settle()
    expect(await style(page.locator('textarea'), 'border-top-color')).toBe(lighter)
    // The card's action shows only under the pointer, at the top right of the media area.
    const action = done.getByRole('button', { name: '继续编辑' })
    expect(await style(action, 'opacity')).toBe('0')
    await done.hover()
    await settle()
    expect(await style(done, 'border-top-color')).toBe(lighter)
    expect(await style(action, 'opacity')).toBe('1')
    const media = await box(done.locator('.aspect-square'))
    const actionBox = await box(action)
    expect(media.x + media.width - (actionBox.x + actionBox.width)).toBe(8)
    expect(actionBox.y - media.y).toBe(8)
    await action.hover()
    await settle()
    expect(await style(action, 'background-color')).toBe(oklch('45.7% .24 277.023'))
  })

  it('states: the current page and another, the arrows at the ends, the chosen option and another', async () => {
    // A page of its own, greeted with ten pages of tasks, so that the pager shows.
    const alone = await system.browser.context.newPage()
    try {
      let server: WebSocketRoute | undefined
      await openStaticPage(alone, (socket) => {
        server = socket
        socket.send(JSON.stringify({ type: 'task_list', tasks: [], total: 600, page: 1 }))
      })
      const pager = alone.getByRole('navigation', { name: '分页' })
      const pageButton = (n: number) => pager.getByRole('button', { name: String(n), exact: true })
      const previous = pager.getByRole('button', { name: '上一页' })
      const next = pager.getByRole('button', { name: '下一页' })
      const aloneSettled = () => settled(alone)
      const expectStyles = async (cases: [string, Locator, string, string][]) => {
        for (const [what, target, property, expected] of cases) expect(await style(target, property), `${what}: ${property}`).toBe(expected)
      }
      await pageButton(10).waitFor()
      await alone.mouse.move(1, 1)
      await aloneSettled()
      await expectStyles([
        ['current page', pageButton(1), 'background-color', accent],
        ['current page', pageButton(1), 'color', white],
        ['another page', pageButton(2), 'background-color', gray800],
        ['another page', pageButton(2), 'color', gray400],
        ['another page', pageButton(2), 'border-top-color', gray700],
        ['previous on the first page', previous, 'opacity', '0.4'],
        ['next on the first page', next, 'opacity', '1'],
        ['selected option', alone.getByRole('button', { name: '2k' }), 'background-color', accent],
        ['selected option', alone.getByRole('button', { name: '2k' }), 'color', white],
        ['another option', alone.getByRole('button', { name: '4k' }), 'background-color', gray700],
        ['another option', alone.getByRole('button', { name: '4k' }), 'color', gray400],
      ])

      // Under the pointer the current page stays filled; another one lights its border and text.
      await pageButton(1).hover()
      await aloneSettled()
      await expectStyles([['current page under the pointer', pageButton(1), 'background-color', accent]])
      await pageButton(2).hover()
      await aloneSettled()
      await expectStyles([
        ['another page under the pointer', pageButton(2), 'background-color', gray800],
        ['another page under the pointer', pageButton(2), 'color', white],
        ['another page under the pointer', pageButton(2), 'border-top-color', lighter],
      ])

      // The last page: the highlight moves with the server's answer, and the other arrow dims.
      server!.send(JSON.stringify({ type: 'task_list', tasks: [], total: 600, page: 10 }))
      await pager.locator('[aria-current=page]', { hasText: '10' }).waitFor()
      await alone.mouse.move(1, 1)
      await aloneSettled()
      await expectStyles([
        ['current page', pageButton(10), 'background-color', accent],
        ['former page', pageButton(1), 'background-color', gray800],
        ['previous on the last page', previous, 'opacity', '1'],
        ['next on the last page', next, 'opacity', '0.4'],
      ])
    } finally {
      await alone.close()
    }
  })

  it('dialogs, the viewer and toasts: backdrops, panels, widths and places', async () => {
    await page.getByRole('button', { name: '设置', exact: true }).click()
    const settings = page.getByRole('dialog').filter({ hasText: '最大并发数' })
    await settings.waitFor()
    await settle()
    expect(await style(settings, 'background-color')).toBe(oklch('27.8% .033 256.848'))
    expect((await box(settings)).width).toBe(448)
    expect(await style(settings.getByLabel('API URL'), 'background-color')).toBe(oklch('21% .034 264.665'))
    expect(await style(settings.locator('..'), 'background-color')).toBe('oklab(0 0 0 / 0.7)')
    const cancel = settings.getByRole('button', { name: '取消' })
    await cancel.hover()
    await settle()
    expect(await style(cancel, 'border-top-color')).toBe(oklch('58.5% .233 277.117'))
    await cancel.click()

    await card(page, '完成的任务').getByRole('button', { name: '收藏' }).click()
    const shown = toast(page, '已收藏')
    await shown.waitFor()
    await settle()
    expect(await style(shown, 'background-color')).toBe(oklch('27.8% .033 256.848'))
    const stack = await box(shown.locator('..'))
    expect(stack.y).toBe(16)
    expect(stack.x + stack.width).toBe(1440 - 16)
    // A new toast starts transparent, 100px to the right, and moves in over 0.3 s: its style is
    // read as it enters the stack, before the next frame starts the transition.
    await page.evaluate(() => {
      const stack = document.querySelector('[data-testid=toasts]')!
      const seen = new Promise((resolve) => {
        new MutationObserver((records, observer) => {
          const element = records.flatMap((r) => [...r.addedNodes]).find((n) => n instanceof Element && n.matches('[role=status]'))
          if (!element) return
          observer.disconnect()
          const { opacity, transform, transitionDuration } = getComputedStyle(element as Element)
          resolve({ opacity, transform, transitionDuration })
        }).observe(stack, { childList: true })
      })
      ;(window as unknown as { entering: Promise<unknown> }).entering = seen
    })
    await card(page, '完成的任务').getByRole('button', { name: '复用' }).click()
    const entering = await page.evaluate(() => (window as unknown as { entering: Promise<unknown> }).entering)
    expect(entering).toEqual({ opacity: '0', transform: 'matrix(1, 0, 0, 1, 100, 0)', transitionDuration: '0.3s, 0.3s' })

    await page.getByRole('button', { name: '提示词收藏' }).click()
    const library = page.getByRole('dialog').filter({ hasText: '提示词收藏' })
    await library.getByText('完成的任务').waitFor()
    expect((await box(library)).width).toBe(512)
    expect(await style(library.locator('ul'), 'max-height')).toBe('384px')
    await library.getByRole('button', { name: '关闭' }).click()

    await card(page, '完成的任务').locator('img').click()
    const viewer = page.getByRole('dialog', { name: '图片预览' })
    await viewer.waitFor()
    await settle()
    expect(await style(viewer, 'background-color')).toBe('oklab(0 0 0 / 0.9)')
    for (const name of ['继续编辑', '下载'])
      expect(await style(viewer.getByRole('button', { name }), 'background-color'), name).toBe(oklch('51.1% .262 276.966'))
    const previous = viewer.getByRole('button', { name: '上一张' })
    expect(Number.parseFloat(await style(previous, 'border-radius'))).toBeGreaterThanOrEqual((await box(previous)).width / 2)
    expect(await style(previous, 'opacity')).toBe(await previous.isDisabled() ? '0.3' : '1')
    await page.keyboard.press('Escape')
  })

  it('a narrow window keeps the heading clear of its buttons and the edit row usable', async () => {
    await page.setViewportSize({ width: 375, height: 800 })
    const headingEnd = await page.getByRole('heading', { name: 'Corvidpaintdesk' }).evaluate((heading) => {
      const text = document.createRange()
      text.selectNodeContents(heading)
      return text.getBoundingClientRect().right
    })
    const library = await box(page.getByRole('button', { name: '提示词收藏' }))
    expect(headingEnd).toBeLessThanOrEqual(library.x)
    await page.getByRole('tab', { name: '图片编辑' }).click()
    const field = await box(page.locator('textarea'))
    expect(field.width).toBe(375 - 48)
    expect(field.height).toBe(160)
    await page.getByRole('tab', { name: '文生图' }).click()
    await page.setViewportSize({ width: 1440, height: 900 })
  })
})

/**
 * What a finger can reach on the phone, found in the page: every shown control with its box in
 * page coordinates; only the open overlay's while one is open. The toasts are left out, as they
 * lie over everything for a moment by design. Controls drawn over a card's image or a reference
 * tile by design (its action, its references, 移除) share the `group` of that image.
 */
function shownControls(phone: Page) {
  return phone.evaluate(() => {
    const selector = 'button, input:not([type=file]), textarea, [role=tab], img[tabindex], a[href]'
    const scope = document.querySelector('[role=dialog]') ?? document
    const groups = new Map<Element, number>()
    return [...scope.querySelectorAll<HTMLElement>(selector)]
      .filter((element) => !element.closest('[data-testid=toasts]'))
      .filter((element) => element.getClientRects().length > 0 && getComputedStyle(element).visibility !== 'hidden')
      .map((element) => {
        const r = element.getBoundingClientRect()
        const name = `${element.tagName} ${element.getAttribute('aria-label') ?? element.getAttribute('alt') ?? element.textContent?.trim().slice(0, 12) ?? ''}`
        const holder = element.closest('article .aspect-square, [data-testid=reference-zone] > div')
        if (holder && !groups.has(holder)) groups.set(holder, groups.size)
        const group = holder ? groups.get(holder)! : -1
        return { name, group, left: r.left + scrollX, top: r.top + scrollY, right: r.right + scrollX, bottom: r.bottom + scrollY }
      })
  })
}

describe('look on a 390×844 touch phone', () => {
  const OUT = fileURLToPath(new URL('../test-results/screenshots/', import.meta.url))
  let phoneSystem: System
  let phone: Page

  beforeAll(async () => {
    mkdirSync(OUT, { recursive: true })
    phoneSystem = await System.start({ concurrency: 1 }, PHONE)
    phone = await phoneSystem.openPage()
    await phone.bringToFront()
    await phoneSystem.fake.next({ parts: [{ image: 'jpeg', width: 64, height: 48 }] }, { status: 500 }, { delay_ms: 60000 })
    await submitPrompt(phone, '完成的任务')
    await card(phone, '完成的任务').locator('img').waitFor()
    await submitPrompt(phone, '失败的任务')
    await card(phone, '失败的任务').getByText('失败', { exact: true }).waitFor()
    await submitPrompt(phone, '一个很长的提示词，描述一座晨雾中的古老石桥与桥下缓缓流过的河水，水彩风格')
    await submitPrompt(phone, '排队的任务')
    await card(phone, '排队的任务').getByText('排队中').waitFor()
    await phone.getByRole('tab', { name: '图片编辑' }).tap()
    const png = (name: string, shade: number) => ({ name, mimeType: 'image/png', buffer: solidPng([40 + 30 * shade, 90, 220 - 25 * shade]) })
    await phone.locator('input[type=file]').setInputFiles(['a', 'bb', 'ccc', 'dddd', 'eeeee', 'ffffff', 'ggggggg'].map((n, i) => png(`${n}.png`, i)))
    await phone.getByTestId('reference-zone').locator('img').nth(6).waitFor()
    await phone.locator('textarea').fill('把天空换成黄昏的颜色')
  })
  afterAll(async () => phoneSystem?.stop())

  const states: [string, (p: Page) => Promise<void>, (p: Page) => Promise<void>][] = [
    ['phone-page', async () => {}, async () => {}],
    [
      'phone-settings',
      (p) => p.getByRole('button', { name: '设置', exact: true }).tap(),
      (p) => p.getByRole('dialog', { name: '设置' }).getByRole('button', { name: '取消' }).tap(),
    ],
    [
      'phone-viewer',
      (p) => card(p, '完成的任务').locator('img').tap(),
      (p) => p.getByRole('dialog', { name: '图片预览' }).getByRole('button', { name: '关闭' }).tap(),
    ],
  ]

  it.each(states)('%s: nothing is cut off at the sides and no two controls overlap', async (name, open, close) => {
    await open(phone)
    await settled(phone)
    // An overlay is fixed to the window: its picture is the window's.
    await phone.screenshot({ path: `${OUT}${name}.png`, fullPage: name === 'phone-page' })
    expect(await phone.evaluate(() => document.documentElement.scrollWidth)).toBeLessThanOrEqual(390)
    const controls = await shownControls(phone)
    expect(controls.length).toBeGreaterThan(3)
    const cut = controls.filter((c) => c.left < 0 || c.right > 390).map((c) => c.name)
    expect(cut).toEqual([])
    const overlapping: string[] = []
    for (const [i, a] of controls.entries())
      for (const b of controls.slice(i + 1))
        if ((a.group < 0 || a.group !== b.group) && a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5)
          overlapping.push(`${a.name} / ${b.name}`)
    expect(overlapping).toEqual([])
    await close(phone)
    await settled(phone)
  })
})
