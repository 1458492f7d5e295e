// Debian's Chromium as every end-to-end run starts it: headless, no sandbox (the tests run as
// root), no background traffic of its own, a fresh profile in PROFILE_DIR.
import { chromium } from 'playwright-core'

export const CHROMIUM = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium'
const STEP_TIMEOUT_MS = 15_000

export async function launchChromium(profileDir, { executablePath = CHROMIUM, timeout = STEP_TIMEOUT_MS } = {}) {
  const context = await chromium.launchPersistentContext(profileDir, {
    executablePath,
    headless: true,
    viewport: { width: 390, height: 700 },
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  })
  context.setDefaultTimeout(timeout)
  const page = context.pages()[0] ?? (await context.newPage())
  return { context, page }
}
