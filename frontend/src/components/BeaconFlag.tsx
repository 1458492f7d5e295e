// A server's country flag (a base64 PNG from the service), or a grey box without one.
export function BeaconFlag({ flag, size = 32 }: { flag?: string; size?: number }) {
  const style = { width: size, height: Math.round((size * 3) / 4) }
  if (!flag) return <span aria-hidden="true" className="inline-block shrink-0 rounded bg-gray-600" style={style} />
  const src = flag.startsWith('data:') ? flag : `data:image/png;base64,${flag}`
  return <img src={src} alt="" className="shrink-0 rounded object-cover" style={style} />
}
