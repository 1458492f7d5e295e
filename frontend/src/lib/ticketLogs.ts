// The end of the app's log, put under a new ticket's description when the user asks for it: the
// service takes text only, and the last lines are the ones about the problem at hand.
export const ATTACHED_LOG_LINES = 200

export function withLogs(description: string, logs: string): string {
  const lines = logs.trimEnd().split('\n')
  const tail = lines.slice(-ATTACHED_LOG_LINES).join('\n')
  if (!tail) return description
  return `${description}\n\n--- App logs (last ${Math.min(lines.length, ATTACHED_LOG_LINES)} lines) ---\n${tail}`
}
