import { cleanup } from '@testing-library/react'
import { afterEach, vi } from 'vitest'

afterEach(() => {
  cleanup()
  delete window.veltranoShell
  vi.restoreAllMocks()
  vi.unstubAllGlobals()
  vi.useRealTimers()
})
