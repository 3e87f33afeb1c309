import { useAppStore } from '@/stores/app'

export function isAuthenticated(): boolean {
  return useAppStore().isLoggedIn()
}
