import { describe, expect, it } from 'vitest'
import { defineComponent, h, nextTick, ref } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import ui from '@nuxt/ui/vue-plugin'
import { createMemoryHistory, createRouter } from 'vue-router'
import { i18n } from '@/libs/i18n'
import AppConfirmDialog from './AppConfirmDialog.vue'

type Dialog = InstanceType<typeof AppConfirmDialog>

async function mountDialog() {
  const dialog = ref<Dialog>()
  const Host = defineComponent({
    setup: () => () => h(AppConfirmDialog, { ref: dialog }),
  })
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/', component: Host }] })
  const wrapper = mount(Host, { global: { plugins: [router, i18n, ui] }, attachTo: document.body })
  await nextTick()
  return { wrapper, dialog: () => dialog.value! }
}

function button(label: string): HTMLButtonElement {
  const found = [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === label)
  if (!found) throw new Error(`no button "${label}"`)
  return found as HTMLButtonElement
}

describe('AppConfirmDialog', () => {
  it('answers true on confirm and false on cancel, with its texts', async () => {
    const { wrapper, dialog } = await mountDialog()

    const first = dialog().confirm('Remove the printer?\nIts queue is deleted.', {
      title: 'Remove printer',
      confirmLabel: 'Remove',
    })
    await flushPromises()
    expect(document.body.textContent).toContain('Remove printer')
    expect(document.querySelector('[data-testid="confirm-text"]')?.textContent).toBe(
      'Remove the printer?\nIts queue is deleted.',
    )
    button('Remove').click()
    expect(await first).toBe(true)

    const second = dialog().confirm('Reboot?')
    await flushPromises()
    expect(document.body.textContent).toContain('Confirm')
    button('Cancel').click()
    expect(await second).toBe(false)
    wrapper.unmount()
  })

  it('answers a pending question "no" when a second one is asked', async () => {
    const { wrapper, dialog } = await mountDialog()
    const first = dialog().confirm('First?')
    const second = dialog().confirm('Second?')
    expect(await first).toBe(false)
    await flushPromises()
    expect(document.querySelector('[data-testid="confirm-text"]')?.textContent).toBe('Second?')
    button('Confirm').click()
    expect(await second).toBe(true)
    wrapper.unmount()
  })
})
