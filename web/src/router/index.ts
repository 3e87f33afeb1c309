import { createRouter, createWebHistory, type RouteRecordRaw } from 'vue-router'
import { useAppStore } from '@/stores/app'

export type LayoutName = 'Default' | 'Blank' | 'Kiosk'

declare module 'vue-router' {
  interface RouteMeta {
    requiresAuth?: boolean
    layout?: LayoutName
    // The layout while nobody is signed in.
    anonymousLayout?: LayoutName
  }
}

const routes: RouteRecordRaw[] = [
  { path: '/', redirect: '/status' },
  {
    path: '/login',
    name: 'login',
    component: () => import('@/views/login/LoginView.vue'),
    meta: { requiresAuth: false, layout: 'Blank' },
  },
  {
    path: '/status',
    name: 'status',
    component: () => import('@/views/status/StatusView.vue'),
    meta: { requiresAuth: true },
  },
  {
    path: '/network',
    name: 'network',
    component: () => import('@/views/network/NetworkView.vue'),
    meta: { requiresAuth: true },
  },
  {
    path: '/printers',
    name: 'printers',
    component: () => import('@/views/printers/PrintersView.vue'),
    meta: { requiresAuth: true },
  },
  {
    path: '/touch',
    name: 'touch',
    component: () => import('@/views/touch/TouchView.vue'),
    meta: { requiresAuth: true },
  },
  {
    path: '/updates',
    name: 'updates',
    component: () => import('@/views/updates/UpdatesView.vue'),
    meta: { requiresAuth: true },
  },
  {
    path: '/services',
    name: 'services',
    component: () => import('@/views/services/ServicesView.vue'),
    meta: { requiresAuth: true },
  },
  {
    path: '/diagnostics',
    name: 'diagnostics',
    component: () => import('@/views/diagnostics/DiagnosticsView.vue'),
    meta: { requiresAuth: true },
  },
  {
    path: '/backup',
    name: 'backup',
    component: () => import('@/views/backup/BackupView.vue'),
    meta: { requiresAuth: true },
  },
  {
    path: '/about',
    name: 'about',
    component: () => import('@/views/about/AboutView.vue'),
    meta: { requiresAuth: true },
  },
  {
    path: '/calibrate',
    name: 'calibrate',
    component: () => import('@/views/calibrate/CalibrateView.vue'),
    meta: { requiresAuth: false, layout: 'Kiosk' },
  },
  {
    path: '/enroll',
    name: 'enroll',
    component: () => import('@/views/enroll/EnrollView.vue'),
    meta: { requiresAuth: false, layout: 'Kiosk' },
  },
  {
    path: '/enrollment',
    name: 'enrollment',
    component: () => import('@/views/enrollment/EnrollmentView.vue'),
    meta: { requiresAuth: false, anonymousLayout: 'Blank' },
  },
  { path: '/:pathMatch(.*)*', name: 'not-found', redirect: '/' },
]

const router = createRouter({
  // Clean paths: the agent answers every unknown path with the page shell.
  history: createWebHistory(),
  routes,
  scrollBehavior(to, from, savedPosition) {
    if (savedPosition) return savedPosition
    if (to.hash) return { el: to.hash }
    if (to.path === from.path) return false
    return { top: 0, behavior: 'smooth' }
  },
})

router.beforeEach((to) => {
  const app = useAppStore()
  if (app.isLoggedIn() && to.name === 'login') return { path: '/status' }
  if (to.meta.requiresAuth && !app.isLoggedIn()) {
    app.setLogout()
    return { name: 'login', query: to.fullPath === '/' ? {} : { redirect: to.fullPath } }
  }
  return true
})

export default router
