import { BUILD_TAG, PRIVACY_URL, TERMS_URL } from '../config'

export function Footer() {
  return (
    <footer className="mt-8 border-t border-white/10 pt-4 text-center text-xs text-gray-300">
      <p>
        By continuing you agree to our{' '}
        <a href={TERMS_URL} target="_blank" rel="noopener noreferrer" className="text-blue-400 underline">
          Terms of Service
        </a>{' '}
        and{' '}
        <a href={PRIVACY_URL} target="_blank" rel="noopener noreferrer" className="text-blue-400 underline">
          Privacy Policy
        </a>
        .
      </p>
      <p className="mt-2 text-[10px] text-gray-500">
        © {new Date().getFullYear()} Veltrano VPN • {BUILD_TAG}
      </p>
    </footer>
  )
}
