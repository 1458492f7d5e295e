import { render } from '@testing-library/react'
import type { ReactNode } from 'react'
import { MemoryRouter } from 'react-router-dom'
import { AlertProvider } from '../components/Alert'
import { ToastProvider } from '../components/Toast'

// Renders inside the providers the page gives every screen, at the given path.
export function renderPage(ui: ReactNode, path = '/') {
  return render(
    <ToastProvider>
      <AlertProvider>
        <MemoryRouter initialEntries={[path]}>{ui}</MemoryRouter>
      </AlertProvider>
    </ToastProvider>,
  )
}
