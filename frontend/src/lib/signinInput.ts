// Checks on what the user types or pastes on the sign-in screens.

const DANGEROUS_PATTERNS: RegExp[] = [
  /<script/i,
  /javascript:/i,
  /on[a-z]+\s*=/i,
  /<iframe/i,
  /<embed/i,
  /<object/i,
  /eval\(/i,
  /expression\(/i,
  /vbscript:/i,
  /data:text\/html/i,
]

export function isDangerous(text: string): boolean {
  return DANGEROUS_PATTERNS.some((pattern) => pattern.test(text))
}

// Strips markup and script addresses from the e-mail field's text. (Removing every tag first
// also removes the tags of script blocks.)
export function cleanEmailInput(text: string): string {
  return text
    .replace(/<[^>]*>/g, '')
    .replace(/on\w+\s*=\s*("[^"]*"|'[^']*')/gi, '')
    .replace(/javascript:/gi, '')
    .replace(/data:text\/html/gi, '')
    .trim()
}

const EMAIL_SHAPE = /^[A-Za-z0-9._+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}$/

export function isValidEmail(address: string): boolean {
  if (address.length > 254 || !EMAIL_SHAPE.test(address) || address.includes('..')) return false
  const at = address.indexOf('@')
  const local = address.slice(0, at)
  const domain = address.slice(at + 1)
  if (local.length > 64 || domain.length > 253) return false
  return ![local, domain].some((part) => part.startsWith('.') || part.endsWith('.'))
}

// The message the e-mail form shows for an address, or null when it may be sent.
export function emailError(address: string): string | null {
  const cleaned = cleanEmailInput(address)
  if (!isValidEmail(cleaned)) return 'Please enter a valid email address'
  if (isDangerous(cleaned)) return 'Invalid email format'
  return null
}

export const CODE_LENGTH = 6

// The digits of pasted text that go into the code cells, or null when the text is refused.
export function pastedDigits(text: string): string[] | null {
  const trimmed = text.trim()
  if (isDangerous(trimmed)) return null
  return trimmed.replace(/\D/g, '').slice(0, CODE_LENGTH).split('')
}

// Cool-downs in seconds after the 1st to 5th resend.
export const RESEND_COOLDOWNS = [60, 120, 300, 600, 900]
export const MAX_RESENDS = RESEND_COOLDOWNS.length

export interface ResendRecord {
  attempts: number
  lastResendTime: number
  cooldownDuration: number
}

export function remainingCooldown(record: ResendRecord, now: number): number {
  return Math.max(0, record.cooldownDuration - Math.floor((now - record.lastResendTime) / 1000))
}

// Resending blocked after the last allowed resend opens again once the longest cool-down has
// passed since that resend.
export function resendBlockExpired(record: ResendRecord, now: number): boolean {
  return now - record.lastResendTime >= Math.max(...RESEND_COOLDOWNS) * 1000
}

export function cooldownAfter(attempts: number): number {
  return RESEND_COOLDOWNS[Math.min(attempts, MAX_RESENDS) - 1]
}

// "Resend in 1m 0s", "Resend in 40s".
export function resendCountdownText(seconds: number): string {
  const minutes = Math.floor(seconds / 60)
  return `Resend in ${minutes >= 1 ? `${minutes}m ` : ''}${seconds % 60}s`
}
