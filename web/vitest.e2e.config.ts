import { defineConfig } from 'vitest/config'

// Browser tests against the real executable: each file runs its own server, stand-in service
// and headless Chromium.
export default defineConfig({
  test: {
    include: ['e2e/**/*.e2e.ts'],
    environment: 'node',
    testTimeout: 60_000,
    hookTimeout: 60_000,
    maxWorkers: 3,
    minWorkers: 1,
  },
})
