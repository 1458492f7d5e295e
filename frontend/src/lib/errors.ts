// The text of a failure, whether the back end rejected with its error text or code threw an Error.
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err
  if (err instanceof Error) return err.message
  return String(err)
}

// A window run as the user drives the tunnels through the manager service; when that is not
// running, the failure says how to start it.
export const SERVICE_NOT_RUNNING = 'the Veltrano service is not running'
export const SERVICE_START_HINT = 'Start it with: sudo systemctl start veltrano-manager'

export function withServiceHint(text: string): string {
  return text === SERVICE_NOT_RUNNING ? `${text}. ${SERVICE_START_HINT}` : text
}
