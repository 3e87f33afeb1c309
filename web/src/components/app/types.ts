export type TagColor = 'primary' | 'secondary' | 'success' | 'info' | 'warning' | 'error' | 'neutral'

// A badge: pages map their states to these and draw them with AppTag.
export interface TagItem {
  label: string
  color: TagColor
}

export interface ConfirmOptions {
  title?: string
  confirmLabel?: string
}
