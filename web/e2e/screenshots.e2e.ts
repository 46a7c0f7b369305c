// Takes pictures of the page in its main states into test-results/screenshots/, for people to
// look at; the checks here are only that each state is really shown.
import { mkdirSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { System, card, settled, submitPrompt, until } from './support/fixture'

const OUT = fileURLToPath(new URL('../test-results/screenshots/', import.meta.url))

let system: System
let page: Page

beforeAll(async () => {
  mkdirSync(OUT, { recursive: true })
  system = await System.start({ concurrency: 2 })
  page = await system.openPage()
})
afterAll(async () => system?.stop())

/** Waits for the colour transitions to end, then takes the picture. */
async function shoot(name: string, fullPage = false) {
  await settled(page)
  await page.screenshot({ path: `${OUT}${name}.png`, fullPage })
}

describe('screenshots', () => {
  it('empty page', async () => {
    await page.getByText('暂无任务').waitFor()
    await shoot('empty')
  })

  it('gallery with results', async () => {
    const sizes: [number, number][] = [
      [640, 640],
      [768, 432],
      [480, 640],
      [640, 480],
      [560, 560],
      [720, 540],
    ]
    const prompts = [
      '晨雾中的古老石桥，水彩风格',
      '一只站在枯枝上的乌鸦，月光，油画质感',
      '赛博朋克城市的雨夜街道，霓虹灯倒影',
      '高山湖泊与雪峰，清晨的第一缕阳光',
      '极简主义的几何海报，暖色调',
      '森林深处的小木屋，秋天的落叶',
    ]
    for (const [i, prompt] of prompts.entries()) {
      const [width, height] = sizes[i]
      await system.fake.next({ parts: [{ image: 'jpeg', width, height }] })
      await submitPrompt(page, prompt)
      await card(page, prompt).locator('img').waitFor()
    }
    await system.fake.next({ parts: [{ text: '这张图片涉及的内容我无法生成，换一个描述试试吧。' }] })
    await submitPrompt(page, '一张无法生成的图片')
    await card(page, '一张无法生成的图片').getByText('换一个描述试试吧', { exact: false }).waitFor()
    await system.fake.next({ status: 503 })
    await submitPrompt(page, '会失败的任务')
    await card(page, '会失败的任务').getByText('失败', { exact: true }).waitFor()
    await system.fake.next({ delay_ms: 60000 })
    await submitPrompt(page, '宏大的星空与银河，长曝光摄影')
    await card(page, '宏大的星空与银河，长曝光摄影').getByText(/生成中/).waitFor()
    await system.fake.next({ delay_ms: 60000 }, { delay_ms: 60000 })
    await submitPrompt(page, '水墨山水长卷')
    await submitPrompt(page, '复古胶片色调的人像')
    await card(page, '复古胶片色调的人像').getByText('排队中').waitFor()
    await page.locator('textarea').fill('一只在月光下飞翔的乌鸦，油画风格')
    await page.getByRole('button', { name: '16:9' }).click()
    await page.mouse.move(0, 0)
    await shoot('gallery')
    await shoot('gallery-full', true)
    expect(await page.locator('article').count()).toBe(11)
  })

  it('card actions under the pointer', async () => {
    const gallery = page.locator('section[aria-label="任务"]')
    for (const [name, prompt, action] of [
      ['card-continue', '一只站在枯枝上的乌鸦，月光，油画质感', '继续编辑'],
      ['card-retry', '会失败的任务', '重试'],
    ]) {
      const target = card(page, prompt)
      await target.hover()
      await target.getByRole('button', { name: action }).waitFor()
      await settled(page)
      await gallery.screenshot({ path: `${OUT}${name}.png` })
    }
    // The README's picture: the whole page, the pointer on the newest result.
    await card(page, '森林深处的小木屋，秋天的落叶').hover()
    await shoot('readme', true)
    await page.mouse.move(0, 0)
  })

  it('edit mode with reference images', async () => {
    await page.getByRole('tab', { name: '图片编辑' }).click()
    // The results as the page shows them (large ones through object URLs).
    const results = await page.locator('article .aspect-square > img[src]').evaluateAll((images) =>
      Promise.all(
        images.slice(0, 3).map(async (image) => {
          const blob = await (await fetch((image as HTMLImageElement).src)).blob()
          let binary = ''
          for (const byte of new Uint8Array(await blob.arrayBuffer())) binary += String.fromCharCode(byte)
          return { type: blob.type, base64: btoa(binary) }
        }),
      ),
    )
    expect(results.length).toBe(3)
    const files = results.map(({ type, base64 }, i) => ({
      name: `ref${i}.${type.split('/')[1]}`,
      mimeType: type,
      buffer: Buffer.from(base64, 'base64'),
    }))
    await page.locator('input[type=file]').setInputFiles(files)
    await until(async () => (await page.getByTestId('reference-zone').locator('img').count()) === 3, 'three thumbnails')
    await page.locator('textarea').fill('把天空换成黄昏的颜色')
    await shoot('edit-mode')
  })

  it('viewer', async () => {
    await card(page, '一只站在枯枝上的乌鸦，月光，油画质感').locator('img').click()
    await page.getByRole('dialog', { name: '图片预览' }).waitFor()
    await page.mouse.move(0, 0)
    await shoot('viewer')
    await page.keyboard.press('Escape')
  })

  it('prompt library', async () => {
    for (const prompt of ['高山湖泊与雪峰，清晨的第一缕阳光', '赛博朋克城市的雨夜街道，霓虹灯倒影']) {
      await card(page, prompt).getByRole('button', { name: '收藏' }).click()
    }
    await page.getByRole('button', { name: '提示词收藏' }).click()
    await page.getByRole('dialog').getByText('赛博朋克城市的雨夜街道').waitFor()
    await page.waitForTimeout(3300)
    await shoot('library')
    await page.getByRole('dialog').getByRole('button', { name: '关闭' }).click()
  })

  it('narrow window', async () => {
    await page.setViewportSize({ width: 390, height: 844 })
    await page.mouse.move(0, 0)
    await shoot('narrow')
    await page.setViewportSize({ width: 1440, height: 900 })
  })

  it('settings', async () => {
    await page.getByRole('button', { name: '设置', exact: true }).click()
    await page.getByLabel('API URL').waitFor()
    await shoot('settings')
    await page.keyboard.press('Escape')
  })
})
