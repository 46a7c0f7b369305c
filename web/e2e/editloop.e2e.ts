// From a result back into the composer: continue editing, paste references, retry, and the
// reason a task failed.
import { rmSync } from 'node:fs'
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { System, card, greeted, submitPrompt, toast, until } from './support/fixture'
import { CorvidServer } from './support/system'

let system: System
let page: Page
/** Every add_task the page has sent, in order. */
const sentTasks: Record<string, unknown>[] = []

beforeAll(async () => {
  system = await System.start({ concurrency: 2 })
  page = await system.browser.context.newPage()
  page.on('pageerror', (error) => {
    throw error
  })
  page.on('websocket', (socket) =>
    socket.on('framesent', ({ payload }) => {
      const message = JSON.parse(String(payload)) as Record<string, unknown>
      if (message.type === 'add_task') sentTasks.push(message)
    }),
  )
  await system.browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: system.server.origin })
  await page.goto(`${system.server.origin}/`)
  await greeted(page)
})
/** A working directory that a restarted server took over and that no one else removes. */
let takenOverDir: string | null = null
afterAll(async () => {
  await system?.stop()
  if (takenOverDir) rmSync(takenOverDir, { recursive: true, force: true })
})
// Each test starts from a text composer without reference images.
beforeEach(async () => toTextMode())

const zone = () => page.getByTestId('reference-zone')
const thumbnails = () => zone().locator('img')
const png = (name: string, fill: number) => ({ name, mimeType: 'image/png', buffer: Buffer.alloc(48, fill) })

async function toTextMode() {
  await page.getByRole('tab', { name: '文生图' }).click()
  await page.mouse.move(1, 1)
}

/** The stored result of a task as the data URL the page should send for it. */
async function storedImageDataUrl(id: string): Promise<string> {
  const answer = await fetch(`${system.server.origin}/api/task_image/${id}`)
  expect(answer.status).toBe(200)
  return `data:${answer.headers.get('content-type')};base64,${Buffer.from(await answer.arrayBuffer()).toString('base64')}`
}

/** Submits the composer's task under `prompt` and gives back the add_task the page sent. */
async function submitted(prompt: string): Promise<Record<string, unknown>> {
  const before = sentTasks.length
  await submitPrompt(page, prompt)
  await until(async () => sentTasks.length > before, 'the add_task')
  return sentTasks[before]
}

async function completedTask(prompt: string): Promise<string> {
  await system.fake.next({ parts: [{ image: 'jpeg', width: 96, height: 64 }] })
  await submitPrompt(page, prompt)
  await card(page, prompt).locator('img').waitFor()
  return (await card(page, prompt).getAttribute('data-task-id'))!
}

describe('continue editing', () => {
  it('a completed card adds its result as a reference, keeping prompt and options', async () => {
    await page.getByRole('button', { name: '4k' }).click()
    await page.getByRole('button', { name: '16:9' }).click()
    const id = await completedTask('乌鸦的原图')
    const result = card(page, '乌鸦的原图')
    await result.hover()
    expect(await result.getByRole('button', { name: '取消' }).count()).toBe(0)
    await result.getByRole('button', { name: '继续编辑' }).click()
    await toast(page, '已添加为参考图').waitFor()
    await page.getByRole('button', { name: '编辑图片' }).waitFor()
    expect(await thumbnails().count()).toBe(1)
    expect(await page.locator('textarea').inputValue()).toBe('乌鸦的原图')
    // The card's inline result, which is what the server stored.
    expect(await submitted('乌鸦的变体')).toEqual({
      type: 'add_task',
      mode: 'img2img',
      prompt: '乌鸦的变体',
      resolution: '4k',
      aspect_ratio: '16:9',
      ref_images: [await storedImageDataUrl(id)],
    })
  })

  it('the viewer adds a stored result after a reload, read from the image route', async () => {
    await page.reload()
    await greeted(page)
    const result = card(page, '乌鸦的原图')
    const id = (await result.getAttribute('data-task-id'))!
    await result.locator('img').first().click()
    const viewer = page.getByRole('dialog', { name: '图片预览' })
    const download = (await viewer.getByRole('button', { name: '下载' }).boundingBox())!
    const edit = viewer.getByRole('button', { name: '继续编辑' })
    const editBox = (await edit.boundingBox())!
    // Beside 下载, on the same line.
    expect(Math.abs(editBox.y - download.y)).toBeLessThan(1)
    expect(editBox.x + editBox.width).toBeLessThanOrEqual(download.x)
    await edit.click()
    await toast(page, '已添加为参考图').waitFor()
    await page.keyboard.press('Escape')
    expect(await thumbnails().getAttribute('src')).toBe(`/api/task_image/${id}`)
    expect((await submitted('从查看器继续')).ref_images).toEqual([await storedImageDataUrl(id)])
  })

  it('adds nothing once 14 references are there', async () => {
    await page.getByRole('tab', { name: '图片编辑' }).click()
    await page.locator('input[type=file]').setInputFiles(Array.from({ length: 13 }, (_, i) => png(`r${i}.png`, i)))
    await until(async () => (await thumbnails().count()) === 13, '13 references')
    const result = card(page, '乌鸦的原图')
    await result.hover()
    await result.getByRole('button', { name: '继续编辑' }).click()
    await until(async () => (await thumbnails().count()) === 14, '14 references')
    expect(await page.getByTestId('add-reference').count()).toBe(0)
    await result.hover()
    await result.getByRole('button', { name: '继续编辑' }).click()
    await toast(page, '参考图已满 14 张').waitFor()
    const sent = (await submitted('十四张参考图')).ref_images as string[]
    expect(sent).toHaveLength(14)
    expect(sent.filter((entry) => entry.startsWith('data:image/webp;'))).toHaveLength(1)
  })
})

describe('paste', () => {
  it('an image pasted into the prompt field becomes a reference, switching to editing', async () => {
    await page.locator('textarea').fill('粘贴前的提示词')
    await page.evaluate(async () => {
      const canvas = document.createElement('canvas')
      canvas.width = 24
      canvas.height = 16
      const context = canvas.getContext('2d')!
      context.fillStyle = '#3366cc'
      context.fillRect(0, 0, 24, 16)
      const blob = await new Promise<Blob>((resolve) => canvas.toBlob((b) => resolve(b!), 'image/png'))
      await navigator.clipboard.write([new ClipboardItem({ 'image/png': blob })])
    })
    await page.locator('textarea').focus()
    await page.keyboard.press('ControlOrMeta+V')
    await page.getByRole('button', { name: '编辑图片' }).waitFor()
    await thumbnails().waitFor()
    expect(await thumbnails().getAttribute('src')).toMatch(/^blob:/)
    expect(await page.locator('textarea').inputValue()).toBe('粘贴前的提示词')
    const [pasted] = (await submitted('粘贴的参考图')).ref_images as string[]
    expect(pasted).toMatch(/^data:image\/png;base64,iVBORw0KGgo/)
  })

  it('text is pasted into the field as before', async () => {
    await page.evaluate(() => navigator.clipboard.writeText('粘贴的文字'))
    const field = page.locator('textarea')
    await field.fill('前缀 ')
    await field.focus()
    await page.keyboard.press('ControlOrMeta+V')
    await until(async () => (await field.inputValue()) === '前缀 粘贴的文字', 'the pasted text')
    expect(await page.getByRole('button', { name: '生成图片' }).count()).toBe(1)
  })

  it('text with a picture of it, pasted into the prompt field, stays text', async () => {
    // As office programs copy: the text and a rendering of it.
    const prevented = await page.locator('textarea').evaluate((field) => {
      const items = new DataTransfer()
      items.setData('text/plain', '表格里的文字')
      items.items.add(new File(['p'], 'rendering.png', { type: 'image/png' }))
      const event = new ClipboardEvent('paste', { clipboardData: items, bubbles: true, cancelable: true })
      field.dispatchEvent(event)
      return event.defaultPrevented
    })
    expect(prevented).toBe(false)
    await page.waitForTimeout(200)
    expect(await page.getByRole('button', { name: '生成图片' }).count()).toBe(1)
  })

  it('an image pasted while a dialog covers the page is left to the dialog', async () => {
    const pasteImage = () =>
      page.evaluate(() => {
        const items = new DataTransfer()
        items.items.add(new File(['a'], 'a.png', { type: 'image/png' }))
        const event = new ClipboardEvent('paste', { clipboardData: items, bubbles: true, cancelable: true })
        ;(document.activeElement ?? document.body).dispatchEvent(event)
        return event.defaultPrevented
      })
    await page.getByRole('button', { name: '设置', exact: true }).click()
    const settings = page.getByRole('dialog', { name: '设置', exact: true })
    await settings.locator('input').first().focus()
    expect(await pasteImage()).toBe(false)
    await page.keyboard.press('Escape')
    await settings.waitFor({ state: 'detached' })
    await page.getByRole('button', { name: '提示词收藏' }).click()
    const library = page.getByRole('dialog', { name: '提示词收藏' })
    await library.waitFor()
    expect(await pasteImage()).toBe(false)
    await library.getByRole('button', { name: '关闭' }).click()
    await library.waitFor({ state: 'detached' })
    expect(await page.getByRole('button', { name: '生成图片' }).count()).toBe(1)
    expect(await thumbnails().count()).toBe(0)
    // With the page uncovered again, the same paste is the composer's.
    expect(await pasteImage()).toBe(true)
    await thumbnails().waitFor()
  })

  it('several pasted files fill the free slots only, and non-images are left out', async () => {
    await page.getByRole('tab', { name: '图片编辑' }).click()
    await page.locator('input[type=file]').setInputFiles(Array.from({ length: 12 }, (_, i) => png(`s${i}.png`, i)))
    await until(async () => (await thumbnails().count()) === 12, '12 references')
    await page.evaluate(() => {
      const items = new DataTransfer()
      items.items.add(new File(['a'], 'a.png', { type: 'image/png' }))
      items.items.add(new File(['note'], 'note.txt', { type: 'text/plain' }))
      items.items.add(new File(['b'], 'b.gif', { type: 'image/gif' }))
      items.items.add(new File(['c'], 'c.png', { type: 'image/png' }))
      document.body.dispatchEvent(new ClipboardEvent('paste', { clipboardData: items, bubbles: true, cancelable: true }))
    })
    await until(async () => (await thumbnails().count()) === 14, '14 references')
    await page.waitForTimeout(200)
    const added = ((await submitted('粘贴的多张图片')).ref_images as string[]).slice(12)
    // In the order their reads complete, which may differ from the clipboard's.
    expect(added.sort()).toEqual(['data:image/gif;base64,Yg==', 'data:image/png;base64,YQ=='])
  })
})

describe('retry and the reason of a failure', () => {
  it('retries a failed edit task with its references, leaving the composer alone', async () => {
    await page.getByRole('tab', { name: '图片编辑' }).click()
    await page.locator('input[type=file]').setInputFiles([png('x.png', 7), png('y.png', 9)])
    await until(async () => (await thumbnails().count()) === 2, 'two references')
    await page.getByRole('button', { name: '1k' }).click()
    await page.getByRole('button', { name: '3:4' }).click()
    await system.fake.next({ status: 500 })
    const original = await submitted('要重试的编辑')
    const failed = card(page, '要重试的编辑')
    await failed.getByText('失败', { exact: true }).waitFor()
    expect(original).toMatchObject({ mode: 'img2img', resolution: '1k', aspect_ratio: '3:4' })
    expect(original.ref_images).toHaveLength(2)

    await toTextMode()
    await page.getByRole('button', { name: '2k' }).click()
    await page.locator('textarea').fill('别动我')
    await system.fake.reset()
    await failed.hover()
    await failed.getByRole('button', { name: '重试' }).click()
    await toast(page, '已重新提交').waitFor()
    await until(async () => (await card(page, '要重试的编辑').count()) === 2, 'the retried card')
    expect(sentTasks.at(-1)).toEqual(original)
    await until(async () => (await system.fake.requests()).length === 1, 'the retried request')
    const body = (await system.fake.requests())[0].body
    for (const entry of original.ref_images as string[]) expect(body).toContain(entry.split(',')[1])
    // The composer still holds what was typed after the failure.
    expect(await page.locator('textarea').inputValue()).toBe('别动我')
    expect(await page.getByRole('button', { name: '生成图片' }).count()).toBe(1)
    expect(await page.getByRole('button', { name: '2k' }).getAttribute('class')).toContain('selected')
  })

  it('reuses and retries an edit task through its references on the server', async () => {
    // A real JPEG as the reference, so that its thumbnail can be made.
    const source = await completedTask('参考图的来源')
    await card(page, '参考图的来源').hover()
    await card(page, '参考图的来源').getByRole('button', { name: '继续编辑' }).click()
    await toast(page, '已添加为参考图').waitFor()
    await system.fake.next({ status: 500 })
    const original = await submitted('经由服务器的参考图')
    expect(original.ref_images).toEqual([await storedImageDataUrl(source)])
    const failed = card(page, '经由服务器的参考图')
    await failed.getByText('失败', { exact: true }).waitFor()
    const id = (await failed.getAttribute('data-task-id'))!

    // After a reload the card knows its reference only by path, and shows its thumbnail.
    await page.reload()
    await page.getByText('已连接').waitFor()
    const icon = card(page, '经由服务器的参考图').getByTestId('reference-icon')
    await until(async () => (await icon.evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth > 0)), 'the icon')
    expect(await icon.getAttribute('src')).toBe(`/api/task_ref_thumb/${id}/0`)

    // 复用 shows the reference from the server; submitting sends its bytes as they were sent.
    await system.fake.reset()
    await card(page, '经由服务器的参考图').getByRole('button', { name: '复用' }).click()
    await until(async () => (await thumbnails().count()) === 1, 'the reused reference')
    expect(await thumbnails().getAttribute('src')).toBe(`/api/task_ref/${id}/0`)
    const reused = await submitted('经由服务器的参考图')
    expect(reused).toMatchObject({ mode: 'img2img', prompt: original.prompt, resolution: original.resolution })
    expect(reused.ref_images).toEqual(original.ref_images)

    // A reference that cannot be read stops 重试 with a toast; nothing is sent.
    await page.route('**/api/task_ref/**', (route) => route.fulfill({ status: 404, body: 'not found' }))
    try {
      const before = sentTasks.length
      const first = card(page, '经由服务器的参考图').last()
      await first.hover()
      await first.getByRole('button', { name: '重试' }).click()
      await toast(page, '参考图读取失败').waitFor()
      await new Promise((r) => setTimeout(r, 300))
      expect(sentTasks.length).toBe(before)
    } finally {
      await page.unroute('**/api/task_ref/**')
    }
  })

  it('refuses a prompt beyond 65536 bytes with a toast and sends it at the bound', async () => {
    const before = sentTasks.length
    await page.locator('textarea').fill('乌'.repeat(21845) + 'ab')  // 65537 bytes
    await page.getByRole('button', { name: '生成图片' }).click()
    await toast(page, '提示词过长（最多 65536 字节）').waitFor()
    await new Promise((r) => setTimeout(r, 300))
    expect(sentTasks.length).toBe(before)

    const atBound = 'a'.repeat(65536)
    await system.fake.next({ status: 500 })
    await page.locator('textarea').fill(atBound)
    await page.getByRole('button', { name: '生成图片' }).click()
    await until(async () => sentTasks.length === before + 1, 'the add_task at the bound')
    // The server took it: its card appears.
    await card(page, 'a'.repeat(1000)).first().waitFor()
    await system.fake.reset()
  })

  it('retries a cancelled text task', async () => {
    await system.fake.next({ delay_ms: 10000 })
    const original = await submitted('取消后重试')
    const cancelled = card(page, '取消后重试')
    await cancelled.hover()
    await cancelled.getByRole('button', { name: '取消' }).click()
    await cancelled.getByText('已取消').waitFor()
    await cancelled.hover()
    await cancelled.getByRole('button', { name: '重试' }).click()
    await until(async () => (await card(page, '取消后重试').count()) === 2, 'the retried card')
    expect(sentTasks.at(-1)).toEqual(original)
  })

  it('a failed card keeps its reason after a reload, cut at four lines with the whole text as title', async () => {
    await system.fake.next({ status: 503 })
    await submitPrompt(page, '失败的原因')
    await card(page, '失败的原因').getByText('失败', { exact: true }).waitFor()
    await page.reload()
    await greeted(page)
    const error = card(page, '失败的原因').getByTestId('task-error')
    expect(await error.innerText()).toBe('API 错误: 503 Service Unavailable')
    expect(await error.getAttribute('title')).toBe('API 错误: 503 Service Unavailable')
    expect(await error.evaluate((element) => getComputedStyle(element).fontSize)).toBe('12px')

    // The service's reasons are short: a long one is put into the server's task list on its way
    // to a second page.
    const reason = '请求失败: ' + '服务暂时不可用，请稍后再试。'.repeat(30)
    const other = await system.browser.context.newPage()
    await other.routeWebSocket(/\/ws$/, (socket) => {
      const server = socket.connectToServer()
      server.onMessage((text) => socket.send(String(text).replaceAll('API 错误: 503 Service Unavailable', reason)))
    })
    await other.goto(`${system.server.origin}/`)
    const long = card(other, '失败的原因').getByTestId('task-error')
    expect(await long.getAttribute('title')).toBe(reason)
    const lines = await long.evaluate((element) => ({
      shown: element.clientHeight / Number.parseFloat(getComputedStyle(element).lineHeight),
      cut: element.scrollHeight > element.clientHeight,
    }))
    expect(lines).toEqual({ shown: 4, cut: true })
    await other.close()
  })

  it('retry waits for the connection, like the submit button', async () => {
    const failed = card(page, '失败的原因')
    const { port, dir } = system.server
    await system.server.kill()
    takenOverDir = dir
    await page.getByText('连接中...').waitFor()
    await failed.hover()
    expect(await failed.getByRole('button', { name: '重试' }).isDisabled()).toBe(true)
    system.server = await CorvidServer.start({
      serviceUrl: `${system.fake.url}/v1beta/models/gemini-3-pro-image-preview:generateContent`,
      port,
      dir,
    })
    await greeted(page, 10000)
    await card(page, '失败的原因').hover()
    expect(await card(page, '失败的原因').getByRole('button', { name: '重试' }).isDisabled()).toBe(false)
  })
})
