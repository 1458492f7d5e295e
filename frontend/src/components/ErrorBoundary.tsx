import { Component, type ErrorInfo, type ReactNode } from 'react'

// Keeps a failing screen from blanking the window: shows what happened and lets the user
// render it again.
export class ErrorBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false }

  static getDerivedStateFromError() {
    return { failed: true }
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error('Screen failed to render:', error, info.componentStack)
  }

  render() {
    if (!this.state.failed) return this.props.children
    return (
      <div role="alert" className="frame-gradient fixed inset-0 z-20 flex flex-col items-center justify-center gap-3 px-8 text-center text-white">
        <p className="text-lg font-semibold">Something went wrong</p>
        <p className="text-sm text-gray-400">This screen could not be shown.</p>
        <button
          type="button"
          onClick={() => this.setState({ failed: false })}
          className="rounded-lg bg-blue-600 px-5 py-2 text-sm font-medium hover:bg-blue-500"
        >
          Try again
        </button>
      </div>
    )
  }
}
