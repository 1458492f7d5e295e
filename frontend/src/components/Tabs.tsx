import type { LucideIcon } from 'lucide-react'

export interface TabOption<K extends string> {
  key: K
  label: string
  icon?: LucideIcon
  // Classes of the tab while it is selected.
  selectedClass: string
}

// A row of tabs; the selected tab's icon shakes once.
export function Tabs<K extends string>({
  tabs,
  current,
  onChange,
  className,
  idleClass = 'text-gray-300',
}: {
  tabs: TabOption<K>[]
  current: K
  onChange: (key: K) => void
  className: string
  idleClass?: string
}) {
  return (
    <div role="tablist" className={className}>
      {tabs.map(({ key, label, icon: Icon, selectedClass }) => (
        <button
          key={key}
          type="button"
          role="tab"
          aria-selected={current === key}
          onClick={() => onChange(key)}
          className={`flex flex-1 items-center justify-center gap-1 rounded-xl py-2 text-sm font-medium ${current === key ? selectedClass : idleClass}`}
        >
          {Icon && <Icon size={16} className={current === key ? 'shake-once' : ''} aria-hidden="true" />}
          {label}
        </button>
      ))}
    </div>
  )
}
