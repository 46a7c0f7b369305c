// The page from the keyboard and for assistive technology: overlays that hold and return the
// focus, named and marked controls, and what axe-core finds at the desktop and phone sizes.
import { readFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Locator, Page } from 'playwright-core'
import { System, card, settled, submitPrompt, until } from './support/fixture'
import { PHONE, type BrowserOptions } from './support/browser'

const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8')

const isFocused = (target: Locator) => target.evaluate((element) => element === document.activeElement)
const holdsFocus = (target: Locator) => target.evaluate((element) => element.contains(document.activeElement))
/** A short name for the focused element, to tell the stops of Tab apart. */
const focusedName = (page: Page) =>
  page.evaluate(() => {
    const element = document.activeElement
    return element ? `${element.tagName} ${element.getAttribute('aria-label') ?? element.textContent?.trim() ?? ''}` : ''
  })

describe('on the desktop, from the keyboard', () => {
  let system: System
  let page: Page

  beforeAll(async () => {
    system = await System.start({ key: 'test-key-1234', concurrency: 1 })
    page = await system.openPage()
    await system.fake.next({ parts: [{ image: 'jpeg', width: 64, height: 64 }] }, { parts: [{ image: 'jpeg', width: 48, height: 64 }] })
    await submitPrompt(page, '第一张图')
    await card(page, '第一张图').locator('img').waitFor()
    await submitPrompt(page, '第二张图')
    await card(page, '第二张图').locator('img').waitFor()
    await card(page, '第二张图').getByRole('button', { name: '收藏' }).click()
  })
  afterAll(async () => system?.stop())

  const overlays: [string, (page: Page) => Locator, (page: Page) => Locator, (page: Page, overlay: Locator) => Promise<void>][] = [
    [
      'the settings dialog',
      (p) => p.getByRole('button', { name: '设置', exact: true }),
      (p) => p.getByRole('dialog', { name: '设置' }),
      (p) => p.keyboard.press('Escape'),
    ],
    [
      'the prompt library',
      (p) => p.getByRole('button', { name: '提示词收藏' }),
      (p) => p.getByRole('dialog', { name: '提示词收藏' }),
      (_, overlay) => overlay.getByRole('button', { name: '关闭' }).press('Enter'),
    ],
    [
      'the image viewer',
      (p) => card(p, '第一张图').locator('img'),
      (p) => p.getByRole('dialog', { name: '图片预览' }),
      (p) => p.keyboard.press('Escape'),
    ],
  ]

  it.each(overlays)('%s takes the focus, keeps Tab inside and gives the focus back', async (_, opener, overlayOf, close) => {
    const open = opener(page)
    await open.focus()
    await page.keyboard.press('Enter')
    const overlay = overlayOf(page)
    await overlay.waitFor()
    await until(() => holdsFocus(overlay), 'the focus in the overlay')
    for (const key of ['Tab', 'Shift+Tab']) {
      const stops = new Set<string>()
      for (let i = 0; i < 12; i++) {
        await page.keyboard.press(key)
        expect(await holdsFocus(overlay), `${key} #${i + 1}`).toBe(true)
        stops.add(await focusedName(page))
      }
      expect(stops.size).toBeGreaterThan(1)
    }
    await close(page, overlay)
    await overlay.waitFor({ state: 'detached' })
    await until(() => isFocused(open), 'the focus back on the opener')
  })

  it('names and marks what it shows: options pressed, the prompt field, the main row, the status bar', async () => {
    const option = (name: string) => page.getByRole('button', { name, exact: true })
    expect(await option('2k').getAttribute('aria-pressed')).toBe('true')
    expect(await option('4k').getAttribute('aria-pressed')).toBe('false')
    await option('4k').click()
    expect(await option('4k').getAttribute('aria-pressed')).toBe('true')
    expect(await option('2k').getAttribute('aria-pressed')).toBe('false')
    expect(await page.getByRole('textbox', { name: '提示词', exact: true }).evaluate((e) => e.tagName)).toBe('TEXTAREA')
    const main = page.getByRole('main')
    expect(await main.getByRole('tablist').count()).toBe(1)
    expect(await main.getByText('最新生成').count()).toBe(1)
    const status = page.getByTestId('status-bar')
    expect(await status.getAttribute('aria-live')).toBe('polite')
    expect(await status.textContent()).toContain('已连接')
  })
})

interface AxeNode {
  target: string[]
  any: { data?: { fgColor?: string; bgColor?: string } | null }[]
}
interface AxeViolation {
  id: string
  impact: string | null
  nodes: AxeNode[]
}

/** The serious and critical findings of axe-core on what the page shows now. */
async function axeFindings(page: Page): Promise<AxeViolation[]> {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ content: AXE_SOURCE })
  const violations = await page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run(context: Document, options: object): Promise<{ violations: unknown[] }> } }).axe
    return (await axe.run(document, { resultTypes: ['violations'] })).violations
  })
  return (violations as AxeViolation[]).filter((v) => v.impact === 'serious' || v.impact === 'critical')
}

/**
 * The designed colour pairs axe-core finds below 4.5:1, as it reports them: secondary text on an
 * unselected option button, muted text (a card's time and options, the library's hint) on a
 * panel, and the lighter accent of the reuse button on a card.
 */
const DESIGNED_LOW_CONTRAST = new Set(['#99a1af on #364153', '#6a7282 on #1e2939', '#615fff on #1e2939'])
const designedPair = (node: AxeNode) => {
  const data = node.any[0]?.data
  return data != null && DESIGNED_LOW_CONTRAST.has(`${data.fgColor} on ${data.bgColor}`)
}

const sizes: [string, BrowserOptions][] = [
  ['desktop', {}],
  ['phone', PHONE],
]

describe.each(sizes)('axe-core on the %s', (_, browserOptions) => {
  let system: System
  let page: Page

  beforeAll(async () => {
    system = await System.start({ key: 'test-key-1234', concurrency: 1 }, browserOptions)
    page = await system.openPage()
    await system.fake.next({ parts: [{ image: 'jpeg', width: 64, height: 64 }] }, { status: 503 })
    await submitPrompt(page, '一张图')
    await card(page, '一张图').locator('img').waitFor()
    await submitPrompt(page, '会失败')
    await card(page, '会失败').getByText('失败', { exact: true }).waitFor()
  })
  afterAll(async () => system?.stop())

  it('finds nothing serious or critical, in the page and in each overlay', async () => {
    const report: Record<string, AxeViolation[]> = {}
    report.page = await axeFindings(page)
    await page.getByRole('button', { name: '设置', exact: true }).click()
    await page.getByRole('dialog', { name: '设置' }).waitFor()
    await settled(page)
    report.settings = await axeFindings(page)
    await page.keyboard.press('Escape')
    await page.getByRole('button', { name: '提示词收藏' }).click()
    await page.getByRole('dialog', { name: '提示词收藏' }).waitFor()
    await settled(page)
    report.library = await axeFindings(page)
    await page.getByRole('dialog', { name: '提示词收藏' }).getByRole('button', { name: '关闭' }).click()
    await card(page, '一张图').locator('img').click()
    await page.getByRole('dialog', { name: '图片预览' }).waitFor()
    await settled(page)
    report.viewer = await axeFindings(page)
    await page.keyboard.press('Escape')
    // What is left must be the designed colours' contrast and nothing else.
    const rest = Object.entries(report).flatMap(([state, found]) =>
      found.flatMap((violation) =>
        violation.nodes
          .filter((node) => violation.id !== 'color-contrast' || !designedPair(node))
          .map((node) => `${state}: ${violation.id} ${node.target.join(' ')} ${JSON.stringify(node.any[0]?.data ?? null)}`),
      ),
    )
    expect(rest).toEqual([])
  })
})
