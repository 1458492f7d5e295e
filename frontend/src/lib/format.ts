// Display formats of the Home screen.

// Whole seconds since the date as hours, minutes and seconds ("01:02:05", "100:00:00");
// "00:00:00" without a readable date.
export function formatElapsed(date: string | null, now = Date.now()): string {
  const start = date ? Date.parse(date) : Number.NaN
  if (Number.isNaN(start)) return '00:00:00'
  const seconds = Math.max(0, Math.floor((now - start) / 1000))
  const two = (value: number) => String(value).padStart(2, '0')
  return `${two(Math.floor(seconds / 3600))}:${two(Math.floor(seconds / 60) % 60)}:${two(seconds % 60)}`
}

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB']

// "0 B", "1023 B", "1.5 KB", "1 MB".
export function formatBytes(count: number): string {
  if (!count) return '0 B'
  const unit = Math.min(Math.floor(Math.log(count) / Math.log(1024)), BYTE_UNITS.length - 1)
  const value = Math.round((count / 1024 ** unit) * 10) / 10
  return `${value} ${BYTE_UNITS[unit]}`
}
