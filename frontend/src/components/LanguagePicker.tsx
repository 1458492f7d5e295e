import { Check } from 'lucide-react'
import { ChinaFlag, RussiaFlag, SpainFlag, UnitedStatesFlag } from './Flags'
import { ScreenFrame } from './ScreenFrame'

export const LANGUAGES = [
  { code: 'en', name: 'English', Flag: UnitedStatesFlag },
  { code: 'ru', name: 'Русский', Flag: RussiaFlag },
  { code: 'es', name: 'Español', Flag: SpainFlag },
  { code: 'zh', name: '中文', Flag: ChinaFlag },
] as const

export type LanguageCode = (typeof LANGUAGES)[number]['code']

// A full screen listing the languages; the caller holds the choice and closes the picker.
export function LanguagePicker({
  current,
  onSelect,
  onBack,
}: {
  current: LanguageCode
  onSelect: (code: LanguageCode) => void
  onBack: () => void
}) {
  return (
    <ScreenFrame>
      <button type="button" onClick={onBack} className="py-2 text-sm text-blue-400">
        Back
      </button>
      <h1 className="mb-4 text-xl font-semibold">Language</h1>
      <ul className="overflow-hidden rounded-xl bg-white/5">
        {LANGUAGES.map(({ code, name, Flag }) => (
          <li key={code}>
            <button
              type="button"
              onClick={() => onSelect(code)}
              className="flex w-full items-center gap-3 border-b border-white/5 px-4 py-3 text-left hover:bg-white/10"
            >
              <Flag />
              <span className="flex-1">{name}</span>
              {code === current && <Check size={18} className="text-blue-500" aria-label="Current language" />}
            </button>
          </li>
        ))}
      </ul>
      <p className="mt-4 text-center text-xs text-gray-400">Language changes will be applied throughout the app</p>
    </ScreenFrame>
  )
}
