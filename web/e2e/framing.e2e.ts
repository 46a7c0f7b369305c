import { createServer, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Frame, Page } from 'playwright-core'
import { System } from './support/fixture'

// A page of another origin (another port on loopback) that frames this server: the page must
// stay blank in it, so no click on a bait can land on one of its buttons. A route without
// framing headers loads in the same frame, so the test can tell a refused frame from one that
// failed for another reason.
let system: System
let page: Page
let framer: Server

beforeAll(async () => {
  system = await System.start()
  page = await system.browser.context.newPage()
  // Serves a page whose one frame shows the path it was asked for, on this server.
  framer = createServer((request, response) => {
    const target = `${system.server.origin}${decodeURIComponent(request.url!.slice(1))}`
    response.writeHead(200, { 'content-type': 'text/html' })
    response.end(`<!doctype html><iframe src="${target}" width="800" height="600"></iframe>`)
  })
  await new Promise<void>((resolve) => framer.listen(0, '127.0.0.1', resolve))
})
afterAll(async () => {
  framer?.close()
  await system?.stop()
})

async function framed(path: string): Promise<Frame> {
  const { port } = framer.address() as AddressInfo
  await page.goto(`http://127.0.0.1:${port}/${encodeURIComponent(path)}`, { waitUntil: 'load' })
  const frame = page.frames().find((f) => f !== page.mainFrame())
  if (!frame) throw new Error('no frame')
  return frame
}

describe('framing by another site', () => {
  it('leaves the page blank in a cross-origin frame', async () => {
    const frame = await framed('/')
    expect(frame.url()).not.toBe(`${system.server.origin}/`)
    expect(await frame.locator('textarea').count()).toBe(0)
    expect(await page.evaluate(() => document.querySelector('iframe')!.contentDocument)).toBeNull()
  })

  it('still frames an answer that does not refuse it', async () => {
    const frame = await framed('/api/task_image/none')
    expect(frame.url()).toBe(`${system.server.origin}/api/task_image/none`)
    expect(await frame.locator('body').innerText()).toBe('not found')
  })
})
