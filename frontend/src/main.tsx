import { createRoot } from 'react-dom/client'
import { BrowserRouter } from 'react-router-dom'
import { App } from './App'
import { AlertProvider } from './components/Alert'
import { TitleBar } from './components/TitleBar'
import { ToastProvider } from './components/Toast'
import './index.css'

createRoot(document.getElementById('root')!).render(
  <ToastProvider>
    <AlertProvider>
      <BrowserRouter>
        <TitleBar />
        <App />
      </BrowserRouter>
    </AlertProvider>
  </ToastProvider>,
)
