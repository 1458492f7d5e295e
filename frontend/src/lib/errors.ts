// The text of a failure, whether the back end rejected with its error text or code threw an Error.
export function errorText(err: unknown): string {
  if (typeof err === 'string') return err
  if (err instanceof Error) return err.message
  return String(err)
}
