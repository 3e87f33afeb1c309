import type { LocationQueryValue } from 'vue-router'

// Only a path on this site: one leading "/" (not "//" or "/\", which browsers
// read as another host).
export function siteRedirect(value: LocationQueryValue | LocationQueryValue[] | undefined): string | null {
  if (typeof value !== 'string' || value === '') return null
  if (!value.startsWith('/') || value[1] === '/' || value[1] === '\\') return null
  return value
}
