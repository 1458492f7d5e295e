import { ScreenFrame } from '../components/ScreenFrame'
import { ScreenHeader } from '../components/ScreenHeader'

// Frame of a screen whose content is not built yet: its header only.
export function PendingScreen({ title, roomForTabBar = false }: { title: string; roomForTabBar?: boolean }) {
  return (
    <ScreenFrame roomForTabBar={roomForTabBar}>
      <ScreenHeader title={title} />
    </ScreenFrame>
  )
}
