import { useEffect, useRef, useState } from 'react'
import { ChevronRight, Loader2, Plus, RefreshCw, Send } from 'lucide-react'
import { Navigate, useLocation, useNavigate } from 'react-router-dom'
import type { SupportTicket } from '../api/types'
import { useAlert } from '../components/Alert'
import { EmptyState, FailedState } from '../components/ListStates'
import { ScreenFrame } from '../components/ScreenFrame'
import { ScreenHeader } from '../components/ScreenHeader'
import { formatDate, formatDateTime } from '../lib/dates'
import { errorText } from '../lib/errors'
import { ATTACHED_LOG_LINES, withLogs } from '../lib/ticketLogs'
import { useSupportStore } from '../stores/supportStore'
import { useVpnStore } from '../stores/vpnStore'

export const STATUS_FILTERS = ['All', 'New', 'Cancelled', 'Closed'] as const
type StatusFilter = (typeof STATUS_FILTERS)[number]

const STATUS_COLOURS: Record<string, string> = { New: 'text-green-400', Cancelled: 'text-red-400', Closed: 'text-gray-400' }
const statusColour = (code: string | undefined) => STATUS_COLOURS[code ?? ''] ?? 'text-gray-400'

export function filterTickets(tickets: SupportTicket[], filter: StatusFilter): SupportTicket[] {
  return filter === 'All' ? tickets : tickets.filter((ticket) => ticket.Status?.Code === filter)
}

// The message the new-ticket form shows for its fields, or null when they may be sent.
export function ticketProblem(subject: string, description: string): string | null {
  if (!subject.trim()) return 'Subject is required'
  if (!description.trim()) return 'Description is required'
  return null
}

export function SupportScreen() {
  const navigate = useNavigate()
  const { tickets, isLoading, error } = useSupportStore()
  const [filter, setFilter] = useState<StatusFilter>('All')
  const [refreshing, setRefreshing] = useState(false)

  useEffect(() => {
    useSupportStore.getState().getTickets().catch(() => undefined)
  }, [])

  const refresh = async () => {
    setRefreshing(true)
    await useSupportStore.getState().getTickets().catch(() => undefined)
    setRefreshing(false)
  }

  const visible = filterTickets(tickets, filter)
  return (
    <ScreenFrame roomForTabBar>
      <ScreenHeader
        title="Support"
        showBack
        right={
          <div className="flex items-center gap-1">
            <button type="button" onClick={() => navigate('/support/add')} className="flex items-center gap-1 rounded-lg bg-red-600 px-2.5 py-1.5 text-sm font-medium hover:bg-red-500">
              <Plus size={16} aria-hidden="true" /> New Ticket
            </button>
            <button type="button" aria-label="Refresh tickets" title="Refresh tickets" disabled={refreshing} onClick={() => void refresh()} className="rounded-full p-2 text-gray-300 hover:bg-white/10 disabled:opacity-50">
              <RefreshCw size={18} className={refreshing ? 'animate-spin' : ''} />
            </button>
          </div>
        }
      />
      <div className="mb-3 flex gap-2">
        {STATUS_FILTERS.map((chip) => (
          <button
            key={chip}
            type="button"
            aria-pressed={filter === chip}
            onClick={() => setFilter(chip)}
            className={`rounded-full px-3 py-1 text-sm ${filter === chip ? 'bg-white text-gray-900' : 'bg-white/10 text-gray-300'}`}
          >
            {chip}
          </button>
        ))}
      </div>
      {isLoading && !refreshing ? (
        <div className="mt-10 flex justify-center text-gray-400">
          <Loader2 className="animate-spin" aria-label="Loading tickets" />
        </div>
      ) : tickets.length === 0 && error ? (
        <FailedState title="The tickets could not be loaded" retrying={refreshing} onRetry={() => void refresh()} />
      ) : visible.length === 0 ? (
        <EmptyState title="No tickets found" text="Create a new ticket to get started" />
      ) : (
        <ul className="flex flex-col gap-2">
          {visible.map((ticket) => (
            <li key={ticket.Guid}>
              <button
                type="button"
                data-testid="ticket"
                onClick={() => navigate('/support/view', { state: { ticket } })}
                className="flex w-full items-center gap-3 rounded-2xl bg-white/5 p-3 text-left hover:bg-white/10"
              >
                <span className="min-w-0 flex-1">
                  <span className="flex items-center justify-between text-sm">
                    <span className="font-semibold">Ticket #{ticket.TicketNumber}</span>
                    <span className={statusColour(ticket.Status?.Code)}>{ticket.Status?.Code}</span>
                  </span>
                  <span className="block truncate">{ticket.Subject}</span>
                  <span className="block text-xs text-gray-500">Created: {formatDate(ticket.CreatedOn)}</span>
                </span>
                <ChevronRight size={16} className="text-gray-500" aria-hidden="true" />
              </button>
            </li>
          ))}
        </ul>
      )}
    </ScreenFrame>
  )
}

export function TicketViewScreen() {
  const navigate = useNavigate()
  const { showAlert } = useAlert()
  const ticket = (useLocation().state as { ticket?: SupportTicket } | null)?.ticket
  const [message, setMessage] = useState('')
  const [sending, setSending] = useState(false)
  const end = useRef<HTMLDivElement | null>(null)
  useEffect(() => {
    end.current?.scrollIntoView?.()
  }, [])
  if (!ticket) return <Navigate to="/support" replace />
  const open = ticket.Status?.Code === 'New'

  const send = async () => {
    if (sending || !message.trim()) return
    setSending(true)
    try {
      await useSupportStore.getState().postTicketMessage(ticket.Guid, message.trim())
      await useSupportStore.getState().getTickets()
      setMessage('')
      navigate('/support')
    } catch (err) {
      console.warn('Failed to post message:', errorText(err))
    } finally {
      setSending(false)
    }
  }

  const askCancel = () =>
    showAlert({
      type: 'warning',
      title: 'Cancel Ticket',
      message: 'Are you sure you want to cancel this support ticket? This action cannot be undone.',
      confirmText: 'Yes, Cancel',
      cancelText: 'No, Keep It',
      onConfirm: () =>
        void (async () => {
          try {
            await useSupportStore.getState().cancelTicketMessage(ticket.Guid)
            await useSupportStore.getState().getTickets()
            navigate('/support')
          } catch (err) {
            console.warn('Failed to cancel ticket:', errorText(err))
          }
        })(),
      onCancel: () => {},
    })

  return (
    <ScreenFrame roomForTabBar>
      <ScreenHeader
        title={`Ticket #${ticket.TicketNumber}`}
        showBack
        backPath="/support"
        right={
          open && (
            <button type="button" onClick={askCancel} className="rounded-lg bg-red-600 px-2.5 py-1.5 text-sm font-medium hover:bg-red-500">
              Cancel Ticket
            </button>
          )
        }
      />
      <div className="rounded-2xl bg-white/5 p-4 text-sm">
        <p className="font-semibold">{ticket.Subject}</p>
        <p className="mt-1 text-gray-400">
          Status: <span className={statusColour(ticket.Status?.Code)}>{ticket.Status?.Code}</span>
        </p>
        <p className="text-gray-400">Created: {formatDateTime(ticket.CreatedOn)}</p>
      </div>
      <h2 className="mt-4 mb-2 font-semibold">Conversation</h2>
      <div className="flex flex-col gap-2">
        {(ticket.Chats ?? []).length === 0 ? (
          <p className="text-sm text-gray-400">No messages yet</p>
        ) : (
          ticket.Chats.map((chat, index) => (
            <div key={index} className={`max-w-[80%] rounded-2xl px-3 py-2 text-sm ${chat.IsUser ? 'self-end bg-blue-600' : 'self-start bg-white/10'}`}>
              <p className="whitespace-pre-wrap">{chat.Message}</p>
              <p className="mt-1 text-[10px] text-gray-300">{formatDateTime(chat.CreatedOn)}</p>
            </div>
          ))
        )}
        <div ref={end} />
      </div>
      {open && (
        <form
          className="mt-4 flex gap-2"
          onSubmit={(event) => {
            event.preventDefault()
            void send()
          }}
        >
          <input
            aria-label="Message"
            placeholder="Type your message..."
            value={message}
            onChange={(event) => setMessage(event.target.value)}
            className="h-10 flex-1 rounded-xl border border-gray-600 bg-white/5 px-3 text-sm outline-none focus:border-blue-500"
          />
          <button type="submit" aria-label="Send message" disabled={sending || !message.trim()} className="rounded-xl bg-red-600 px-3 disabled:opacity-50">
            {sending ? <Loader2 size={18} className="animate-spin" /> : <Send size={18} />}
          </button>
        </form>
      )}
    </ScreenFrame>
  )
}

const SUBJECT_LIMIT = 100

export function NewTicketScreen() {
  const navigate = useNavigate()
  const [subject, setSubject] = useState('')
  const [description, setDescription] = useState('')
  const [error, setError] = useState<string | null>(null)
  const [creating, setCreating] = useState(false)
  const [attachLogs, setAttachLogs] = useState(false)

  const create = async () => {
    const problem = ticketProblem(subject, description)
    if (problem) {
      setError(problem)
      return
    }
    setError(null)
    setCreating(true)
    try {
      let message = description
      if (attachLogs) {
        await useVpnStore.getState().getLogs()
        message = withLogs(description, useVpnStore.getState().logs)
      }
      await useSupportStore.getState().postTicket({ message, subject })
      navigate('/support')
    } catch (err) {
      setError(errorText(err) || 'Failed to create ticket')
    } finally {
      setCreating(false)
    }
  }

  return (
    <ScreenFrame roomForTabBar>
      <ScreenHeader title="New Support Ticket" showBack backPath="/support" />
      {error && (
        <p role="alert" className="mb-3 rounded-lg border border-red-500/50 bg-red-950/60 px-3 py-2 text-sm text-red-300">
          {error}
        </p>
      )}
      <label htmlFor="ticket-subject" className="text-sm font-medium">
        Subject <span className="text-red-500">*</span>
      </label>
      <input
        id="ticket-subject"
        placeholder="Brief summary of your issue"
        maxLength={SUBJECT_LIMIT}
        value={subject}
        disabled={creating}
        onChange={(event) => setSubject(event.target.value)}
        className="mt-1 h-10 w-full rounded-xl border border-gray-600 bg-white/5 px-3 text-sm outline-none focus:border-blue-500"
      />
      <p className="mt-1 text-xs text-gray-500">{`${subject.length}/${SUBJECT_LIMIT} characters`}</p>
      <label htmlFor="ticket-description" className="mt-3 block text-sm font-medium">
        Description <span className="text-red-500">*</span>
      </label>
      <textarea
        id="ticket-description"
        rows={10}
        placeholder="Please describe your issue in detail..."
        value={description}
        disabled={creating}
        onChange={(event) => setDescription(event.target.value)}
        className="mt-1 w-full rounded-xl border border-gray-600 bg-white/5 p-3 text-sm outline-none focus:border-blue-500"
      />
      <label className="mt-2 flex items-center gap-2 text-sm text-gray-300">
        <input type="checkbox" checked={attachLogs} disabled={creating} onChange={(event) => setAttachLogs(event.target.checked)} />
        Attach logs (the app's last {ATTACHED_LOG_LINES} log lines, to help us find the problem)
      </label>
      <div className="mt-3 flex gap-2">
        <button type="button" disabled={creating} onClick={() => navigate('/support')} className="flex-1 rounded-lg bg-gray-700 py-2 text-sm disabled:opacity-50">
          Cancel
        </button>
        <button type="button" disabled={creating} onClick={() => void create()} className="flex flex-1 items-center justify-center gap-2 rounded-lg bg-red-600 py-2 text-sm font-medium disabled:opacity-50">
          {creating && <Loader2 size={16} className="animate-spin" aria-hidden="true" />}
          {creating ? 'Creating...' : 'Create Ticket'}
        </button>
      </div>
    </ScreenFrame>
  )
}
