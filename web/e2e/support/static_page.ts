import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import type { Page, WebSocketRoute } from 'playwright-core'

export const BUILT_PAGE = fileURLToPath(new URL('../../dist/index.html', import.meta.url))

/**
 * Serves the built page at a loopback address that nothing listens on, and hands its WebSocket
 * to `onSocket`: for measurements of the page alone, without a server's timing in them. `document`
 * is the built page to serve, by default the one the executable serves.
 */
export async function openStaticPage(
  page: Page,
  onSocket: (socket: WebSocketRoute) => void,
  images: (id: string) => Buffer | null = () => null,
  document: string = BUILT_PAGE,
): Promise<void> {
  const origin = 'http://127.0.0.1:9'
  const html = readFileSync(document, 'utf8')
  await page.route(`${origin}/`, (route) => route.fulfill({ body: html, contentType: 'text/html; charset=utf-8' }))
  await page.route(`${origin}/api/task_*/*`, (route) => {
    const body = images(decodeURIComponent(route.request().url().split('/').pop() ?? ''))
    return body
      ? route.fulfill({ body, contentType: 'image/jpeg', headers: { 'cache-control': 'public, max-age=31536000, immutable' } })
      : route.fulfill({ status: 404, body: 'not found' })
  })
  await page.routeWebSocket(`ws://127.0.0.1:9/ws`, onSocket)
  await page.goto(`${origin}/`)
}
