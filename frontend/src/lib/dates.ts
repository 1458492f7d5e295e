// Dates from the service in US English form.
const DATE = new Intl.DateTimeFormat('en-US', { month: 'short', day: 'numeric', year: 'numeric' })
const DATE_TIME = new Intl.DateTimeFormat('en-US', { month: 'short', day: 'numeric', year: 'numeric', hour: 'numeric', minute: '2-digit' })

function format(formatter: Intl.DateTimeFormat, text: string): string {
  const time = Date.parse(text)
  return Number.isNaN(time) ? text : formatter.format(time)
}

export const formatDate = (text: string) => format(DATE, text)
export const formatDateTime = (text: string) => format(DATE_TIME, text)
