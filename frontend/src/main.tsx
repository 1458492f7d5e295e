import { StrictMode } from 'react'
import { createRoot } from 'react-dom/client'
import { MemoryRouter } from 'react-router-dom'
import { App } from './App'
import { AlertProvider } from './components/Alert'
import { ErrorBoundary } from './components/ErrorBoundary'
import { TitleBar } from './components/TitleBar'
import { ToastProvider } from './components/Toast'
import './index.css'

// Navigation lives in memory, as in any desktop application: the address the page was loaded
// from never changes, so a reload starts the application again.
createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <ToastProvider>
      <AlertProvider>
        <MemoryRouter>
          <TitleBar />
          <ErrorBoundary>
            <App />
          </ErrorBoundary>
        </MemoryRouter>
      </AlertProvider>
    </ToastProvider>
  </StrictMode>,
)
