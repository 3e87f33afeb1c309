import { onScopeDispose, ref, watch } from 'vue'
import { useRoute } from 'vue-router'
import { useEventListener } from '@vueuse/core'
import { useAppStore } from '@/stores/app'

export interface NavItem {
  name: string
  label: string
  icon: string
  // The route names that count as this entry.
  routes: string[]
}

export interface NavGroup {
  header?: string
  items: NavItem[]
}

export const NAV_GROUPS: NavGroup[] = [
  {
    items: [
      { name: 'status', label: 'nav.status', icon: 'i-lucide-activity', routes: ['status'] },
      { name: 'network', label: 'nav.network', icon: 'i-lucide-network', routes: ['network'] },
      { name: 'printers', label: 'nav.printers', icon: 'i-lucide-printer', routes: ['printers'] },
      { name: 'touch', label: 'nav.touch', icon: 'i-lucide-hand', routes: ['touch'] },
    ],
  },
  {
    header: 'nav.group_software',
    items: [
      { name: 'updates', label: 'nav.updates', icon: 'i-lucide-download', routes: ['updates'] },
      { name: 'services', label: 'nav.services', icon: 'i-lucide-server-cog', routes: ['services'] },
    ],
  },
  {
    header: 'nav.group_terminal',
    items: [
      {
        name: 'diagnostics',
        label: 'nav.diagnostics',
        icon: 'i-lucide-scroll-text',
        routes: ['diagnostics'],
      },
      { name: 'backup', label: 'nav.backup', icon: 'i-lucide-database-backup', routes: ['backup'] },
      {
        name: 'enrollment',
        label: 'nav.enrollment',
        icon: 'i-lucide-qr-code',
        routes: ['enrollment'],
      },
      { name: 'about', label: 'nav.about', icon: 'i-lucide-info', routes: ['about'] },
    ],
  },
]

export function navTitleKey(routeName: unknown): string {
  for (const group of NAV_GROUPS) {
    for (const item of group.items) {
      if (typeof routeName === 'string' && item.routes.includes(routeName)) return item.label
    }
  }
  return 'brand.product_name'
}

// One drawer per window: every control that opens or closes it changes this.
const menuOpen = ref(false)

export function useLayout() {
  const app = useAppStore()
  return {
    menuOpen,
    isMobile: () => app.isMobile(),
    openMenu: () => {
      menuOpen.value = true
    },
    closeMenu: () => {
      menuOpen.value = false
    },
    toggleMenu: () => {
      menuOpen.value = !menuOpen.value
    },
  }
}

// The drawer's closing rules and the body's scroll lock; the Default layout
// calls this once.
export function useLayoutShell() {
  const app = useAppStore()
  const route = useRoute()
  const { closeMenu } = useLayout()

  watch(
    () => route.path,
    () => closeMenu(),
  )
  watch(
    () => app.isMobile(),
    (mobile) => {
      if (!mobile) closeMenu()
    },
  )
  useEventListener(document, 'keydown', (event: KeyboardEvent) => {
    if (event.key === 'Escape' && menuOpen.value) closeMenu()
  })

  let savedOverflow: string | null = null
  function lock() {
    if (savedOverflow !== null) return
    savedOverflow = document.body.style.overflow
    document.body.style.overflow = 'hidden'
  }
  function unlock() {
    if (savedOverflow === null) return
    document.body.style.overflow = savedOverflow
    savedOverflow = null
  }
  watch(
    () => menuOpen.value && app.isMobile(),
    (locked) => (locked ? lock() : unlock()),
    { immediate: true },
  )
  onScopeDispose(unlock)
}
