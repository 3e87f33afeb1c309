import { describe, expect, it } from 'vitest'
import { createApp, nextTick } from 'vue'
import { useToast } from '@nuxt/ui/composables'
import { bindToasts, PrintError, PrintSuccess } from './toast'

describe('toasts', () => {
  it('raise a success toast for 3 s and an error toast for 5 s from outside any set-up', async () => {
    const app = createApp({ render: () => null })
    bindToasts(app)
    PrintSuccess('Printer added')
    PrintError('Printer not reachable')
    await nextTick()
    await nextTick()
    const shown = app.runWithContext(() => useToast()).toasts.value
    expect(shown.map(({ title, color, duration }) => ({ title, color, duration }))).toEqual([
      { title: 'Printer added', color: 'success', duration: 3000 },
      { title: 'Printer not reachable', color: 'error', duration: 5000 },
    ])
  })
})
