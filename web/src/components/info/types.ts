import type { TagItem } from '@/components/app/types'

// One label and value row; an empty value shows "—", a tag shows as a badge.
export interface InfoRow {
  label: string
  value?: string
  tag?: TagItem
  mono?: boolean
}
