import { useCallback, useEffect, useRef, useState } from 'react'
import { Filter, RefreshCw, Trash2 } from 'lucide-react'
import { ScreenFrame } from '../components/ScreenFrame'
import { ScreenHeader } from '../components/ScreenHeader'
import { errorText } from '../lib/errors'
import { useVpnStore } from '../stores/vpnStore'

// The lines that contain the filter text in any letter case; the whole text without a filter.
export function filterLogs(text: string, filter: string): string {
  if (!filter) return text
  const needle = filter.toLowerCase()
  const lines = text.split('\n').filter((line) => line.toLowerCase().includes(needle))
  return lines.length > 0 ? lines.join('\n') : 'No matching logs found'
}

export function LogsScreen() {
  const [text, setText] = useState('')
  const [loading, setLoading] = useState(true)
  const [showFilter, setShowFilter] = useState(false)
  const [filter, setFilter] = useState('')
  const block = useRef<HTMLPreElement | null>(null)

  const loadLogs = useCallback(async () => {
    setLoading(true)
    try {
      await useVpnStore.getState().getLogs()
      setText(useVpnStore.getState().logs || 'No logs available')
      setTimeout(() => {
        if (block.current) block.current.scrollTop = block.current.scrollHeight
      }, 100)
    } catch (err) {
      setText(`Error loading logs: ${errorText(err)}`)
    } finally {
      setLoading(false)
    }
  }, [])

  useEffect(() => {
    void loadLogs()
  }, [loadLogs])

  const deleteLogs = async () => {
    try {
      await useVpnStore.getState().deleteLogs()
      setText('Logs cleared')
    } catch (err) {
      setText(`Error clearing logs: ${errorText(err)}`)
    }
  }

  return (
    <ScreenFrame roomForTabBar>
      <ScreenHeader
        title="Logs"
        showBack
        backPath="/home"
        right={
          <div className="flex gap-1">
            <button type="button" aria-label="Filter logs" onClick={() => setShowFilter(!showFilter)} className="rounded-full p-2 text-gray-300 hover:bg-white/10">
              <Filter size={18} />
            </button>
            <button type="button" aria-label="Delete logs" onClick={() => void deleteLogs()} className="rounded-full p-2 text-red-400 hover:bg-white/10">
              <Trash2 size={18} />
            </button>
            <button type="button" aria-label="Refresh logs" disabled={loading} onClick={() => void loadLogs()} className="rounded-full p-2 text-gray-300 hover:bg-white/10 disabled:opacity-50">
              <RefreshCw size={18} className={loading ? 'animate-spin' : ''} />
            </button>
          </div>
        }
      />
      {showFilter && (
        <div className="mb-2 flex gap-2">
          <input
            aria-label="Filter logs"
            placeholder="Filter logs..."
            value={filter}
            onChange={(event) => setFilter(event.target.value)}
            className="h-9 flex-1 rounded-lg border border-gray-600 bg-white/5 px-3 text-sm outline-none focus:border-blue-500"
          />
          {filter && (
            <button type="button" onClick={() => setFilter('')} className="rounded-lg bg-white/10 px-3 text-sm">
              Clear
            </button>
          )}
        </div>
      )}
      <pre ref={block} data-testid="log-text" className="max-h-[520px] overflow-y-auto rounded-xl bg-black/40 p-3 font-mono text-xs break-words whitespace-pre-wrap">
        {filterLogs(text, filter)}
      </pre>
    </ScreenFrame>
  )
}
