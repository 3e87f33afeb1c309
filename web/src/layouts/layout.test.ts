import { beforeEach, describe, expect, it } from 'vitest'
import { defineComponent, h, nextTick } from 'vue'
import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory, createRouter } from 'vue-router'
import { useAppStore } from '@/stores/app'
import { navTitleKey, NAV_GROUPS, useLayout, useLayoutShell } from './layout'

const Shell = defineComponent({
  setup() {
    useLayoutShell()
    return () => h('div')
  },
})

let pinia: ReturnType<typeof createPinia>

async function mountShell() {
  const router = createRouter({
    history: createMemoryHistory(),
    routes: ['/status', '/printers'].map((path) => ({ path, component: { render: () => null } })),
  })
  await router.push('/status')
  const wrapper = mount(Shell, { global: { plugins: [pinia, router] }, attachTo: document.body })
  return { wrapper, router, app: useAppStore() }
}

function pressEscape() {
  document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
}

describe('drawer', () => {
  beforeEach(() => {
    pinia = createPinia()
    setActivePinia(pinia)
    document.body.style.overflow = 'scroll'
    useLayout().closeMenu()
  })

  it('opens on narrow screens, locks the body and closes on Escape', async () => {
    const { wrapper, app } = await mountShell()
    app.windowWidth = 800
    const { menuOpen, openMenu } = useLayout()

    pressEscape()
    expect(menuOpen.value).toBe(false)
    expect(document.body.style.overflow).toBe('scroll')

    openMenu()
    await nextTick()
    expect(document.body.style.overflow).toBe('hidden')
    pressEscape()
    await nextTick()
    expect(menuOpen.value).toBe(false)
    expect(document.body.style.overflow).toBe('scroll')
    wrapper.unmount()
  })

  it('closes when the route changes and when the window grows to 1024 px', async () => {
    const { wrapper, app, router } = await mountShell()
    app.windowWidth = 1023
    const { menuOpen, toggleMenu } = useLayout()

    toggleMenu()
    await nextTick()
    await router.push('/printers')
    await nextTick()
    expect(menuOpen.value).toBe(false)

    toggleMenu()
    await nextTick()
    expect(document.body.style.overflow).toBe('hidden')
    app.windowWidth = 1024
    await nextTick()
    expect(menuOpen.value).toBe(false)
    expect(document.body.style.overflow).toBe('scroll')
    wrapper.unmount()
  })

  it('gives the body its scrolling back when the frame goes away', async () => {
    const { wrapper, app } = await mountShell()
    app.windowWidth = 600
    useLayout().openMenu()
    await nextTick()
    expect(document.body.style.overflow).toBe('hidden')
    wrapper.unmount()
    expect(document.body.style.overflow).toBe('scroll')
  })
})

describe('navTitleKey', () => {
  it.each([
    ['status', 'nav.status'],
    ['enrollment', 'nav.enrollment'],
    ['about', 'nav.about'],
    ['login', 'brand.product_name'],
    ['enroll', 'brand.product_name'],
    [undefined, 'brand.product_name'],
  ])('%s -> %s', (name, key) => {
    expect(navTitleKey(name)).toBe(key)
  })

  it('lists no kiosk page', () => {
    const names = NAV_GROUPS.flatMap((g) => g.items.map((i) => i.name))
    expect(names).not.toContain('enroll')
    expect(names).not.toContain('calibrate')
    expect(names).toHaveLength(10)
  })
})
