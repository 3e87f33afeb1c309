import dayjs from 'dayjs'
import 'dayjs/locale/en-gb'
import utc from 'dayjs/plugin/utc'

dayjs.extend(utc)
dayjs.locale('en-gb')

export default dayjs

// The agent writes the zero time as "0001-01-01T00:00:00Z": no time.
export function isZeroTime(value: string | null | undefined): boolean {
  return !value || value.startsWith('0001-01-01')
}

export function formatDateTime(value: string | null | undefined): string {
  if (!value) return ''
  return dayjs(value).format('DD.MM.YYYY HH:mm')
}
