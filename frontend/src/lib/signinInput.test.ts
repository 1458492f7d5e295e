import { describe, expect, it } from 'vitest'
import {
  cleanEmailInput,
  cooldownAfter,
  emailError,
  isDangerous,
  pastedDigits,
  remainingCooldown,
  resendCountdownText,
} from './signinInput'

describe('e-mail cleaning', () => {
  it.each([
    ['  user@example.com  ', 'user@example.com'],
    ['user<b>@</b>example.com', 'user@example.com'],
    ['<script>alert(1)</script>a@b.io', 'alert(1)a@b.io'],
    ['a@b.io<img src=x onerror="alert(1)">', 'a@b.io'],
    ['a@b.io onclick="x"', 'a@b.io'],
    ["a@b.io onmouseover='x'", 'a@b.io'],
    ['JavaScript:a@b.io', 'a@b.io'],
    ['Data:Text/HTML,a@b.io', ',a@b.io'],
  ])('%j becomes %j', (input, expected) => {
    expect(cleanEmailInput(input)).toBe(expected)
  })
})

describe('dangerous patterns', () => {
  it.each([
    ['<SCRIPT', true],
    ['javascript:', true],
    ['onload =', true],
    ['OnClick=', true],
    ['<iframe', true],
    ['<embed', true],
    ['<object', true],
    ['eval(', true],
    ['expression(', true],
    ['VBScript:', true],
    ['data:text/html', true],
    ['on =', false],
    ['jonathan@example.com', false],
    ['123456', false],
  ])('%j → %s', (text, dangerous) => {
    expect(isDangerous(text)).toBe(dangerous)
  })
})

describe('e-mail validation', () => {
  const local64 = 'a'.repeat(64)
  const local65 = 'a'.repeat(65)
  it.each([
    ['user@example.com', null],
    ['first.last+tag@sub.example.co', null],
    ['a_b-c@x-y.io', null],
    [`${local64}@example.com`, null],
    [`${local65}@example.com`, 'Please enter a valid email address'],
    [`a@${'b'.repeat(245)}.com`, null],
    [`a@${'b'.repeat(250)}.com`, 'Please enter a valid email address'],
    ['user@example', 'Please enter a valid email address'],
    ['user@example.c', 'Please enter a valid email address'],
    ['user@@example.com', 'Please enter a valid email address'],
    ['us er@example.com', 'Please enter a valid email address'],
    ['user..name@example.com', 'Please enter a valid email address'],
    ['.user@example.com', 'Please enter a valid email address'],
    ['user.@example.com', 'Please enter a valid email address'],
    ['user@.example.com', 'Please enter a valid email address'],
    ['user@example.com.', 'Please enter a valid email address'],
    ['user@exam_ple.com', 'Please enter a valid email address'],
    ['', 'Please enter a valid email address'],
  ])('%j → %j', (address, expected) => {
    expect(emailError(address)).toBe(expected)
  })
})

describe('pasted code', () => {
  it.each([
    ['1 2 3 4 5 6', ['1', '2', '3', '4', '5', '6']],
    ['  123456  ', ['1', '2', '3', '4', '5', '6']],
    ['12a3', ['1', '2', '3']],
    ['12345678', ['1', '2', '3', '4', '5', '6']],
    ['abc', []],
    ['<script>123456', null],
    ['javascript:1', null],
  ])('%j → %j', (text, expected) => {
    expect(pastedDigits(text)).toEqual(expected)
  })
})

describe('resend schedule', () => {
  it.each([
    [1, 60],
    [2, 120],
    [3, 300],
    [4, 600],
    [5, 900],
  ])('resend %i cools down for %i s', (attempts, seconds) => {
    expect(cooldownAfter(attempts)).toBe(seconds)
  })

  it.each([
    [{ attempts: 1, lastResendTime: 100_000, cooldownDuration: 60 }, 120_000, 40],
    [{ attempts: 1, lastResendTime: 100_000, cooldownDuration: 60 }, 120_999, 40],
    [{ attempts: 2, lastResendTime: 100_000, cooldownDuration: 120 }, 400_000, 0],
    [{ attempts: 3, lastResendTime: 100_000, cooldownDuration: 300 }, 100_000, 300],
  ])('%j at %i leaves %i s', (record, now, remaining) => {
    expect(remainingCooldown(record, now)).toBe(remaining)
  })

  it.each([
    [60, 'Resend in 1m 0s'],
    [300, 'Resend in 5m 0s'],
    [119, 'Resend in 1m 59s'],
    [59, 'Resend in 59s'],
    [40, 'Resend in 40s'],
    [1, 'Resend in 1s'],
  ])('%i s reads %j', (seconds, text) => {
    expect(resendCountdownText(seconds)).toBe(text)
  })
})
