import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { System, card, greeted, sendAsAnotherPage, settled, until } from './support/fixture'

let system: System
let page: Page

const addTask = (prompt: string) => ({ type: 'add_task', mode: 'txt2img', prompt, resolution: '1k', aspect_ratio: '1:1', ref_images: null })
const cards = (target: Page) => target.locator('article')
const field = (target: Page) => target.getByPlaceholder('搜索提示词')
const chip = (target: Page, name: string) => target.getByRole('group', { name: '按状态筛选' }).getByRole('button', { name, exact: true })

async function expectCards(target: Page, count: number, what: string) {
  await until(async () => (await cards(target).count()) === count, `${what}: ${count} cards`)
}

beforeAll(async () => {
  // One task at a time, so the stand-in service answers them in the order they were sent.
  system = await System.start({ concurrency: 1 })
  page = await system.openPage()
  await system.fake.next(
    { parts: [{ image: 'jpeg', width: 40, height: 40 }] },
    { parts: [{ image: 'jpeg', width: 41, height: 40 }] },
    { parts: [{ image: 'jpeg', width: 42, height: 40 }] },
    { status: 500 },
    { status: 500 },
  )
  await sendAsAnotherPage(page, ['Red Fox in snow', '红色狐狸 雪地', 'blue whale', 'broken fox', 'broken whale'].map(addTask))
  await until(async () => (await cards(page).getByText('失败', { exact: true }).count()) === 2, 'two failed tasks', 60_000)
  await until(async () => (await page.locator('article img').count()) === 3, 'three results', 60_000)
})
afterAll(async () => system?.stop())

describe('history search', () => {
  it('finds tasks by words, narrows them by status chips, and clears', async () => {
    const latest = await page.getByTestId('latest-image').locator('img').getAttribute('src')
    expect(await chip(page, '进行中').count()).toBe(0)

    await field(page).fill('FOX')
    await expectCards(page, 2, 'the foxes')
    expect(await card(page, 'Red Fox in snow').count()).toBe(1)
    expect(await card(page, 'broken fox').count()).toBe(1)
    // The latest image panel is the history's, not the search's.
    expect(await page.getByTestId('latest-image').locator('img').getAttribute('src')).toBe(latest)

    // The words are marked in the prompt's tooltip.
    await card(page, 'Red Fox in snow').hover()
    const tip = page.getByRole('tooltip')
    await tip.waitFor()
    expect(await tip.locator('mark').allInnerTexts()).toEqual(['Fox'])
    expect(await tip.innerText()).toBe('Red Fox in snow')
    await page.mouse.move(0, 0)

    await chip(page, '失败').click()
    await expectCards(page, 1, 'failed foxes')
    expect(await card(page, 'broken fox').count()).toBe(1)
    expect(await chip(page, '失败').getAttribute('aria-pressed')).toBe('true')

    // Escape clears the text and keeps the chip.
    await field(page).press('Escape')
    expect(await field(page).inputValue()).toBe('')
    await expectCards(page, 2, 'every failed task')
    expect(await chip(page, '失败').getAttribute('aria-pressed')).toBe('true')

    await chip(page, '已完成').click()
    await expectCards(page, 3, 'every completed task')
    await chip(page, '全部').click()
    await expectCards(page, 5, 'everything')

    await field(page).fill('狐狸')
    await expectCards(page, 1, 'Chinese')
    await field(page).fill('ｆｏｘ zebra')
    await page.getByText('没有匹配的任务').waitFor()
    expect(await page.getByText('暂无任务').count()).toBe(0)
    await page.getByRole('button', { name: '清除搜索' }).click()
    expect(await field(page).inputValue()).toBe('')
    await expectCards(page, 5, 'everything after clearing')
    await until(async () => (await page.getByText('没有匹配的任务').count()) === 0, 'the empty note gone')
  })

  it('asks once, after a pause in typing, for what was typed', async () => {
    const fresh = await system.browser.context.newPage()
    const asked: unknown[] = []
    fresh.on('websocket', (socket) =>
      socket.on('framesent', (frame) => {
        const message = JSON.parse(String(frame.payload)) as { type: string }
        if (message.type === 'get_task_list') asked.push(message)
      }),
    )
    await fresh.goto(`${system.server.origin}/`)
    await fresh.getByText('已连接').waitFor()
    await expectCards(fresh, 5, 'the greeting')
    await field(fresh).pressSequentially('whale', { delay: 60 })
    await expectCards(fresh, 2, 'the whales')
    expect(asked).toEqual([{ type: 'get_task_list', page: 1, query: 'whale' }])
    await field(fresh).fill('')
    await expectCards(fresh, 5, 'everything again')
    // The end of a search shows the history kept meanwhile: nothing is asked.
    expect(asked).toHaveLength(1)
    await fresh.close()
  })

  it('shows new tasks that match, hides those that do not, and keeps a finished one until the next list', async () => {
    await system.fake.next({ delay_ms: 2500, parts: [{ image: 'jpeg', width: 43, height: 40 }] }, { parts: [{ image: 'jpeg', width: 44, height: 40 }] })
    await field(page).fill('tiger')
    await page.getByText('没有匹配的任务').waitFor()
    await sendAsAnotherPage(page, [addTask('tiger cub'), addTask('lion cub')])
    await until(async () => (await card(page, 'tiger cub').count()) === 1, 'the tiger')
    expect(await card(page, 'lion cub').count()).toBe(0)
    await chip(page, '进行中').waitFor()
    await chip(page, '进行中').click()
    await until(async () => (await card(page, 'tiger cub').getByText(/生成中|排队中/).count()) === 1, 'the running tiger')
    // It completes: still shown until the next list.
    await until(async () => (await card(page, 'tiger cub').locator('img').count()) === 1, 'the finished tiger', 30_000)
    expect(await cards(page).count()).toBe(1)
    // The next list, of a longer query, no longer holds it.
    await field(page).fill('tiger cub')
    await page.getByText('没有匹配的任务').waitFor()
    await chip(page, '全部').click()
    await expectCards(page, 1, 'the tiger in every status')
    // Once nothing runs, "进行中" is no longer offered.
    await until(async () => (await chip(page, '进行中').count()) === 0, 'the lion done', 30_000)
    await field(page).fill('')
    await expectCards(page, 7, 'every task')
  })

  it('keeps nothing of a search over a reload', async () => {
    await field(page).fill('whale')
    await chip(page, '失败').click()
    await expectCards(page, 1, 'the failed whale')
    await page.reload()
    await greeted(page)
    expect(await field(page).inputValue()).toBe('')
    expect(await chip(page, '全部').getAttribute('aria-pressed')).toBe('true')
    await expectCards(page, 7, 'every task after the reload')
  })
})

describe('prompt library filter', () => {
  it('filters the saved prompts as one types, and holds a text once', async () => {
    await sendAsAnotherPage(page, [
      { type: 'save_prompt', prompt: 'Red Fox in snow' },
      { type: 'save_prompt', prompt: 'blue whale' },
      { type: 'save_prompt', prompt: '红色狐狸 雪地' },
      { type: 'save_prompt', prompt: 'Red Fox in snow' },
    ])
    await page.getByRole('button', { name: '提示词收藏' }).click()
    const library = page.getByRole('dialog', { name: '提示词收藏' })
    await library.waitFor()
    const entries = library.locator('li p')
    await until(async () => (await entries.count()) === 3, 'three saved prompts')
    // Saved again, the text moved to the top and is there once.
    expect(await entries.allInnerTexts()).toEqual(['Red Fox in snow', '红色狐狸 雪地', 'blue whale'])

    const filter = library.getByPlaceholder('筛选提示词')
    await filter.pressSequentially('狐')
    expect(await entries.allInnerTexts()).toEqual(['红色狐狸 雪地'])
    await filter.fill('FOX')
    expect(await entries.allInnerTexts()).toEqual(['Red Fox in snow'])
    await filter.fill('zebra')
    await library.getByText('没有匹配的提示词').waitFor()
    expect(await entries.count()).toBe(0)
    await filter.fill('')
    expect(await entries.count()).toBe(3)

    await filter.fill('whale')
    await library.getByRole('button', { name: '关闭' }).click()
    await library.waitFor({ state: 'detached' })
    await page.getByRole('button', { name: '提示词收藏' }).click()
    await library.waitFor()
    expect(await library.getByPlaceholder('筛选提示词').inputValue()).toBe('')
    await until(async () => (await entries.count()) === 3, 'every prompt again')
    await library.getByRole('button', { name: '关闭' }).click()
    await library.waitFor({ state: 'detached' })
  })
})

describe('look of the search', () => {
  const style = (target: ReturnType<Page['locator']>, property: string) =>
    target.evaluate((element, name) => getComputedStyle(element).getPropertyValue(name), property)
  const accent = 'oklch(0.511 0.262 276.966)'
  const gray800 = 'oklch(0.278 0.033 256.848)'

  it.each([
    ['desktop', 1280, 800],
    ['phone', 390, 844],
  ])('draws the field, the chosen chip and the marked words (%s)', async (name, width, height) => {
    await page.setViewportSize({ width, height })
    await field(page).fill('fox')
    await chip(page, '已完成').click()
    await expectCards(page, 1, 'the completed fox')
    const search = page.getByRole('search')
    // The field and the chips fit the window, and above the gallery.
    const bar = (await search.boundingBox())!
    expect(bar.x + bar.width).toBeLessThanOrEqual(width)
    expect(bar.y + bar.height).toBeLessThanOrEqual((await cards(page).first().boundingBox())!.y)
    await settled(page)
    expect(await style(chip(page, '已完成'), 'background-color')).toBe(accent)
    expect(await style(chip(page, '全部'), 'background-color')).toBe(gray800)
    await card(page, 'Red Fox in snow').hover()
    const mark = page.getByRole('tooltip').locator('mark')
    await mark.waitFor()
    expect(await style(mark, 'color')).not.toBe(await style(page.getByRole('tooltip'), 'color'))
    await page.screenshot({ path: `/tmp/corvid-search-${name}.png` })
    await page.mouse.move(0, 0)
    await chip(page, '全部').click()
    await field(page).fill('')
    await expectCards(page, 7, 'every task')
  })
})
