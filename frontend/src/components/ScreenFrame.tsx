import type { ReactNode } from 'react'

// The tab bar is 64 px high and 24 px above the bottom edge; screens that ask for room keep
// their last line clear of it.
export const TAB_BAR_ROOM_PX = 96

// The box every screen renders in: the window's size, the title bar's room at the top and,
// for screens that ask for it, room above the tab bar.
export function ScreenFrame({
  children,
  background,
  roomForTabBar = false,
}: {
  children: ReactNode
  background?: string
  roomForTabBar?: boolean
}) {
  return (
    <div
      className={`relative mx-auto flex h-[700px] max-h-screen w-[390px] max-w-full flex-col text-white ${background ? '' : 'frame-gradient'}`}
      style={background ? { background } : undefined}
    >
      <div
        className="flex-1 overflow-x-hidden overflow-y-auto"
        style={{ padding: `50px 10px ${roomForTabBar ? TAB_BAR_ROOM_PX : 0}px 10px` }}
      >
        {children}
      </div>
    </div>
  )
}
