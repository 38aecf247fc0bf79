// The addresses of the image cache's pictures (GET /api/img/{id}/{w}).

// The widths the server makes, across every kind of picture.
export const ladder = [120, 184, 240, 304, 320, 344, 480, 504, 640, 784, 1184, 1280, 1920, 2560, 3840]

// The width to ask for an element shown `css` pixels wide on a screen of `ratio` device
// pixels per CSS pixel: the first step of the ladder that covers it, else the largest.
export function ladderWidth(css: number, ratio: number): number {
  const want = Math.ceil(Math.max(1, css) * Math.max(1, ratio || 1))
  return ladder.find((w) => w >= want) ?? ladder[ladder.length - 1]
}

// A picture's hash entry is "<thumbhash>~<version>" (the version: when its sizes were made,
// in base 36); an entry without "~" is a bare hash.
export function hashEntry(entry: string): { hash: string; version: string } {
  const at = entry.lastIndexOf('~')
  return at < 0 ? { hash: entry, version: '' } : { hash: entry.slice(0, at), version: entry.slice(at + 1) }
}

// The address of a picture: the image key and the version in the query when known.
export function pictureURL(id: string | number, width: number, key: string, version: string): string {
  const q = new URLSearchParams()
  if (key) q.set('k', key)
  if (version) q.set('v', version)
  const query = q.toString()
  return `/api/img/${id}/${width}` + (query ? `?${query}` : '')
}

// The address of a collection's fan (GET /api/fan): its posters in order, the image key, and
// the fan's placeholder hash as its version once the fan is stored (a redrawn fan has
// another), so that a stored fan is fetched once.
export function fanURL(posters: (string | number)[], key: string, version: string): string {
  const q = new URLSearchParams({ p: posters.join(',') })
  if (key) q.set('k', key)
  if (version) q.set('v', version)
  return `/api/fan?${q}`
}
