import type { App } from 'vue'
import { useToast } from '@nuxt/ui/composables'

let app: App | undefined

// Toasts are raised from request handlers long after any set-up ran, so they
// are made in the application's context.
export function bindToasts(application: App) {
  app = application
}

function toasts() {
  return app ? app.runWithContext(() => useToast()) : useToast()
}

export function PrintSuccess(text: string) {
  toasts().add({ title: text, color: 'success', icon: 'i-lucide-circle-check', duration: 3000 })
}

export function PrintError(text: string) {
  toasts().add({ title: text, color: 'error', icon: 'i-lucide-circle-alert', duration: 5000 })
}
