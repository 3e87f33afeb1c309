import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'

const toasts: { kind: 'success' | 'error'; text: string }[] = []
vi.mock('@/libs/toast', () => ({
  PrintSuccess: (text: string) => toasts.push({ kind: 'success', text }),
  PrintError: (text: string) => toasts.push({ kind: 'error', text }),
}))

import { useAppStore } from '@/stores/app'
import type { FetchReply } from '@/stores/fetch'
import { useFormDialog } from './formDialog'

function reply(status: number | null, error: FetchReply<unknown>['error'] = null): FetchReply<unknown> {
  return { ok: status === 200, status, response: null, data: null, error }
}

const done = (r: FetchReply<unknown>) => (r.status === 200 ? 'Saved' : null)

describe('useFormDialog', () => {
  beforeEach(() => {
    setActivePinia(createPinia())
    toasts.length = 0
  })

  it('holds the saving state and the page loader while the request runs, and closes on success', async () => {
    const reset = vi.fn()
    const onDone = vi.fn()
    const app = useAppStore()
    const dialog = useFormDialog(reset)
    dialog.open.value = true
    let during: [boolean, boolean] | undefined
    await dialog.submit(
      async () => {
        during = [dialog.saving.value, app.isLoaderActive()]
        return reply(200)
      },
      { done, failed: 'Could not save', onDone },
    )
    expect(during).toEqual([true, true])
    expect([dialog.saving.value, app.isLoaderActive()]).toEqual([false, false])
    expect(toasts).toEqual([{ kind: 'success', text: 'Saved' }])
    expect(dialog.open.value).toBe(false)
    expect(reset).toHaveBeenCalledTimes(1)
    expect(onDone).toHaveBeenCalledTimes(1)
  })

  it('stays open on a refusal and shows its sentence, or the fallback when it has none', async () => {
    const reset = vi.fn()
    const onDone = vi.fn()
    const dialog = useFormDialog(reset)
    dialog.open.value = true
    await dialog.submit(async () => reply(400, { error: 'No such port' }), { done, failed: 'Could not save', onDone })
    await dialog.submit(async () => reply(500), { done, failed: 'Could not save', onDone })
    expect(toasts).toEqual([
      { kind: 'error', text: 'No such port' },
      { kind: 'error', text: 'Could not save' },
    ])
    expect(dialog.open.value).toBe(true)
    expect(reset).not.toHaveBeenCalled()
    expect(onDone).not.toHaveBeenCalled()
  })

  it('closes on "not implemented" only for a dialog that takes that answer', async () => {
    const notImplemented = reply(501, { error: { code: 9, message: 'not here' } })
    const plain = useFormDialog(() => {})
    plain.open.value = true
    await plain.submit(async () => notImplemented, { done, failed: 'Could not save', onDone: () => {} })
    expect(plain.open.value).toBe(true)
    expect(toasts).toEqual([{ kind: 'error', text: 'Not available on this terminal' }])

    toasts.length = 0
    const onNotImplemented = vi.fn()
    const aware = useFormDialog(() => {})
    aware.open.value = true
    await aware.submit(async () => notImplemented, {
      done,
      failed: 'Could not save',
      onDone: () => {},
      onNotImplemented,
    })
    expect(aware.open.value).toBe(false)
    expect(onNotImplemented).toHaveBeenCalledTimes(1)
    expect(toasts).toEqual([])
  })

  it('ends the saving state and the loader when the request throws', async () => {
    const app = useAppStore()
    const dialog = useFormDialog(() => {})
    await expect(
      dialog.submit(
        async () => {
          throw new Error('boom')
        },
        { done, failed: 'Could not save', onDone: () => {} },
      ),
    ).rejects.toThrow('boom')
    expect([dialog.saving.value, app.isLoaderActive()]).toEqual([false, false])
  })

  it('empties the fields whenever the dialog is closed, never when it opens', () => {
    const reset = vi.fn()
    const dialog = useFormDialog(reset)
    dialog.onOpenChange(true)
    expect(reset).not.toHaveBeenCalled()
    dialog.onOpenChange(false)
    dialog.close()
    expect(dialog.open.value).toBe(false)
    expect(reset).toHaveBeenCalledTimes(2)
  })
})
