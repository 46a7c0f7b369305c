import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { System, card, submitPrompt, toast, until } from './support/fixture'

let system: System
let page: Page

beforeAll(async () => {
  system = await System.start({ key: 'test-key-1234', concurrency: 4 })
  page = await system.openPage()
})
afterAll(async () => system?.stop())

const generationRequests = async () => (await system.fake.requests()).filter((r) => r.target.includes(':generateContent'))

describe('text tasks', () => {
  it('a submitted prompt becomes a card that shows its progress and then its image', async () => {
    await system.fake.next({ delay_ms: 4000, parts: [{ image: 'jpeg', width: 64, height: 64 }] })
    await submitPrompt(page, '月光下的乌鸦')
    const task = card(page, '月光下的乌鸦')
    await task.getByText('排队中').or(task.getByText(/生成中 \d+%/)).first().waitFor()
    await task.getByText(/生成中 \d+%/).waitFor()
    expect(await page.getByText('生成中 1', { exact: true }).count()).toBe(1)
    const bar = task.locator('[style*="width"]')
    expect(Number.parseInt((await bar.getAttribute('style'))!.replace(/\D+/g, ''), 10)).toBeGreaterThanOrEqual(5)
    await task.locator('img').waitFor({ timeout: 20000 })
    expect(await task.locator('img').getAttribute('src')).toMatch(/^data:image\/webp;base64,/)
    expect(await page.getByTestId('latest-image').locator('img').getAttribute('src')).toMatch(/^data:image\/webp;base64,/)
    // The prompt, options and images stay for the next submission.
    expect(await page.locator('textarea').inputValue()).toBe('月光下的乌鸦')
    const sent = JSON.parse((await generationRequests()).at(-1)!.body)
    expect(JSON.stringify(sent)).toContain('月光下的乌鸦')
  })

  it('Shift+Enter breaks the line and Enter twice submits two tasks', async () => {
    const field = page.locator('textarea')
    await field.fill('第一行')
    await field.press('Shift+Enter')
    await field.pressSequentially('第二行')
    expect(await field.inputValue()).toBe('第一行\n第二行')
    const before = await page.locator('article').count()
    await field.press('Enter')
    await field.press('Enter')
    await until(async () => (await page.locator('article').count()) === before + 2, 'two new cards')
    expect(await field.inputValue()).toBe('第一行\n第二行')
  })

  it('a prompt of white space keeps the button inactive', async () => {
    await page.locator('textarea').fill('  \n  ')
    expect(await page.getByRole('button', { name: '生成图片' }).isDisabled()).toBe(true)
  })

  it('after a reload, cards show thumbnails, and the full image where a result has none', async () => {
    await system.fake.next({ parts: [{ image: 'jpeg', width: 900, height: 600 }] }, { parts: [{ image: 'png' }] })
    await submitPrompt(page, '缩略图的结果')
    await card(page, '缩略图的结果').locator('img').waitFor({ timeout: 20000 })
    await submitPrompt(page, '原样保存的结果')
    await card(page, '原样保存的结果').locator('img').waitFor({ timeout: 20000 })

    const later = await system.openPage()
    const loaded = (name: string) => card(later, name).locator('img').first()
    const settled = async (name: string) => {
      const img = loaded(name)
      await until(async () => (await img.evaluate((i) => (i as HTMLImageElement).complete && (i as HTMLImageElement).naturalWidth > 0)), name)
      return img.evaluate((i) => [i.getAttribute('src'), (i as HTMLImageElement).naturalWidth])
    }
    const [thumbSrc, thumbWidth] = await settled('缩略图的结果')
    expect(thumbSrc).toMatch(/^\/api\/task_thumb\/[0-9A-Z]{26}$/)
    expect(thumbWidth).toBe(640)
    // A PNG answer is stored as it came: its thumbnail is refused, the card falls back to the image.
    const [keptSrc] = await settled('原样保存的结果')
    expect(keptSrc).toMatch(/^\/api\/task_image\/[0-9A-Z]{26}$/)
    await later.close()
  })

  it('a failure shows its error text as a toast and the card says 失败', async () => {
    await system.fake.next({ status: 500 })
    await submitPrompt(page, '注定失败的任务')
    await card(page, '注定失败的任务').getByText('失败', { exact: true }).waitFor()
    const shown = await page.getByRole('status').filter({ hasText: 'API 错误' }).first().textContent()
    expect(shown).toContain('500')
  })

  it('a text-only answer shows its text in the card', async () => {
    await system.fake.next({ parts: [{ text: '我只能用文字回答。' }] })
    await submitPrompt(page, '只要文字')
    await card(page, '只要文字').getByText('我只能用文字回答。').waitFor()
  })

  it('cancel and delete change the cards when the server says so', async () => {
    await system.fake.next({ delay_ms: 10000 })
    await submitPrompt(page, '取消我')
    const task = card(page, '取消我')
    await task.hover()
    await task.getByRole('button', { name: '取消' }).click()
    await task.getByText('已取消').waitFor()
    await task.getByRole('button', { name: '删除' }).click()
    await task.waitFor({ state: 'detached' })
    // The card left from under the pointer, and its tooltip with it.
    await page.getByRole('tooltip').filter({ hasText: '取消我' }).waitFor({ state: 'detached', timeout: 2000 })
  })

  it('reuse puts a text task back into the composer', async () => {
    await page.getByRole('button', { name: '4k' }).click()
    await page.getByRole('button', { name: '21:9' }).click()
    await submitPrompt(page, '可复用的提示词')
    await card(page, '可复用的提示词').waitFor()
    await page.getByRole('button', { name: '2k' }).click()
    await page.getByRole('button', { name: '9:16' }).click()
    await page.locator('textarea').fill('别的')
    await card(page, '可复用的提示词').getByRole('button', { name: '复用' }).click()
    await toast(page, '已复用任务参数').waitFor()
    expect(await page.locator('textarea').inputValue()).toBe('可复用的提示词')
    expect(await page.getByRole('button', { name: '4k' }).getAttribute('class')).toContain('selected')
    expect(await page.getByRole('button', { name: '21:9' }).getAttribute('class')).toContain('selected')
  })
})

/** Drops files on the reference zone the way a browser does, with a DataTransfer. */
async function dropFiles(target: Page, files: { name: string; type: string; size?: number }[]) {
  const zone = target.getByTestId('reference-zone')
  const transfer = await target.evaluateHandle((list) => {
    const dt = new DataTransfer()
    // Each file's bytes differ, as different images' do: the same image is not added twice.
    list.forEach((f, i) => dt.items.add(new File([new Uint8Array(f.size ?? 64).fill(i + 1)], f.name, { type: f.type })))
    return dt
  }, files)
  await zone.dispatchEvent('dragenter', { dataTransfer: transfer })
  await zone.dispatchEvent('dragover', { dataTransfer: transfer })
  await zone.dispatchEvent('drop', { dataTransfer: transfer })
}

/** A file whose bytes depend on its name, so that two names are two different images. */
const pngFile = (name: string, bytes = 256) => ({ name, mimeType: 'image/png', buffer: Buffer.from(name.padEnd(bytes, name)) })

describe('edit tasks', () => {
  it('collects reference images from the chooser and from drops, up to 14', async () => {
    await page.getByRole('tab', { name: '图片编辑' }).click()
    expect(await page.getByRole('button', { name: '编辑图片' }).isDisabled()).toBe(true)
    await page.locator('input[type=file]').setInputFiles([pngFile('a.png'), pngFile('b.png')])
    const thumbs = page.getByTestId('reference-zone').locator('img')
    await until(async () => (await thumbs.count()) === 2, 'two thumbnails')
    expect(await page.getByTestId('add-reference').textContent()).toContain('2/14')
    await dropFiles(page, [{ name: 'notes.txt', type: 'text/plain' }])
    await dropFiles(page, Array.from({ length: 20 }, (_, i) => ({ name: `p${i}.png`, type: 'image/png' })))
    await until(async () => (await thumbs.count()) === 14, '14 thumbnails')
    expect(await page.getByTestId('add-reference').count()).toBe(0)
    // Every shown image is a local object URL, and removing one releases it.
    const first = await thumbs.first().getAttribute('src')
    expect(first).toMatch(/^blob:/)
    await thumbs.first().hover()
    await page.getByRole('button', { name: '移除' }).first().click()
    await until(async () => (await thumbs.count()) === 13, '13 thumbnails')
    const released = await page.evaluate(
      (url) => fetch(url!).then(
        () => false,
        () => true,
      ),
      first,
    )
    expect(released).toBe(true)
  })

  it('switching to text mode and back empties the zone and keeps the prompt', async () => {
    await page.locator('textarea').fill('保留的文字')
    await page.getByRole('tab', { name: '文生图' }).click()
    await page.getByRole('tab', { name: '图片编辑' }).click()
    expect(await page.getByTestId('reference-zone').locator('img').count()).toBe(0)
    expect(await page.locator('textarea').inputValue()).toBe('保留的文字')
  })

  it('an edit task sends its images and can be reused with them', async () => {
    await system.fake.reset()
    await page.locator('input[type=file]').setInputFiles([pngFile('one.png', 300), pngFile('two.png', 400), pngFile('three.png', 500)])
    await until(async () => (await page.getByTestId('reference-zone').locator('img').count()) === 3, 'three thumbnails')
    await page.getByRole('button', { name: '3:2' }).click()
    await submitPrompt(page, '把天空改成紫色')
    const task = card(page, '把天空改成紫色')
    await task.getByText('编辑', { exact: true }).waitFor()
    await task.locator('img[src^="data:image/webp"]').waitFor({ timeout: 20000 })
    expect(await task.locator('.size-10').count()).toBe(2)
    expect(await task.getByText('+1').count()).toBe(1)
    const id = (await task.getAttribute('data-task-id'))!
    // The card's icons come from the server by path, never from the task's message.
    const icon = task.getByTestId('reference-icon').first()
    await until(async () => (await icon.getAttribute('src'))?.startsWith('/api/task_ref') === true, 'the icon path')
    const sent = (await generationRequests()).at(-1)!.body
    expect((sent.match(/"inlineData"|"inline_data"/g) ?? []).length).toBe(3)

    // A reference image opens the viewer on itself, outside the sequence of results.
    const viewer = page.getByRole('dialog', { name: '图片预览' })
    await task.locator('.size-10').first().click()
    await viewer.waitFor()
    expect(await viewer.locator('img').getAttribute('src')).toBe(`/api/task_ref/${id}/0`)
    expect(await viewer.getByRole('button', { name: '上一张' }).isDisabled()).toBe(true)
    expect(await viewer.getByRole('button', { name: '下一张' }).isDisabled()).toBe(true)
    await page.keyboard.press('Escape')
    await viewer.waitFor({ state: 'detached' })
    await page.getByTestId('reference-zone').locator('img').first().click()
    expect(await viewer.locator('img').getAttribute('src')).toMatch(/^blob:/)
    await viewer.getByRole('button', { name: '关闭' }).click()
    await viewer.waitFor({ state: 'detached' })

    // Reuse in text mode: back to editing with the task's three images, aspect ratio unchanged.
    await page.getByRole('tab', { name: '文生图' }).click()
    await page.getByRole('button', { name: '16:9' }).click()
    await task.getByRole('button', { name: '复用' }).click()
    const thumbs = page.getByTestId('reference-zone').locator('img')
    await until(async () => (await thumbs.count()) === 3, 'reused thumbnails')
    expect(await thumbs.first().getAttribute('src')).toBe(`/api/task_ref/${id}/0`)
    expect(await page.getByRole('button', { name: '16:9' }).getAttribute('class')).toContain('selected')
  })

  // Reading 50 MiB of files into the page and measuring the message takes the browser a while
  // on a busy machine: the waits below are generous, and so is the test's own limit.
  it('refuses a message above 64 MiB with a toast and sends nothing', { timeout: 300_000 }, async () => {
    await page.getByRole('tab', { name: '文生图' }).click()
    await page.getByRole('tab', { name: '图片编辑' }).click()
    // Five files of 10 MiB are 66.7 MiB as Base64 text.
    const dir = mkdtempSync(join(tmpdir(), 'corvid-big-'))
    const big = Array.from({ length: 5 }, (_, i) => {
      const path = join(dir, `big${i}.png`)
      writeFileSync(path, Buffer.alloc(10 * 1024 * 1024, i))
      return path
    })
    // The browser reads chosen files from disk when the page asks for them, which on a busy
    // machine can be well after the choice: the files stay until all five are shown.
    try {
      await page.locator('input[type=file]').setInputFiles(big)
      await until(async () => (await page.getByTestId('reference-zone').locator('img').count()) === 5, 'five large images', 120_000)
    } finally {
      rmSync(dir, { recursive: true, force: true })
    }
    const before = await page.locator('article').count()
    await submitPrompt(page, '太大了')
    await toast(page, '参考图片总大小超过 64 MB，请减少或压缩图片后重试').waitFor({ timeout: 120_000 })
    await page.waitForTimeout(500)
    expect(await page.locator('article').count()).toBe(before)
    expect(await page.getByText('已连接').count()).toBe(1)
  })
})
