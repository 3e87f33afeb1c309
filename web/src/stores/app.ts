import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { useColorMode, useWindowSize } from '@vueuse/core'

const TOKEN_KEY = 'JWT'
// Below this width the frame's sidebar becomes a drawer.
export const MOBILE_BREAKPOINT = 1024

export type ColorMode = 'light' | 'dark'

function readStoredToken(): string {
  try {
    return window.localStorage.getItem(TOKEN_KEY) ?? ''
  } catch {
    return ''
  }
}

// The cookie carries the session on links the browser follows by itself
// (downloads), which cannot send an Authorization header.
function writeCookie(token: string) {
  document.cookie = token
    ? `${TOKEN_KEY}=${encodeURIComponent(token)}; path=/; SameSite=Lax`
    : `${TOKEN_KEY}=; path=/; expires=Thu, 01 Jan 1970 00:00:00 GMT; SameSite=Lax`
}

export const useAppStore = defineStore('app', () => {
  const JWT = ref(readStoredToken())
  writeCookie(JWT.value)

  // The same stored state the component library's dark mode follows; a
  // stored "auto" resolves through the system's preference.
  const mode = useColorMode({
    storageKey: 'vueuse-color-scheme',
    initialValue: 'dark',
    modes: { light: 'light', dark: 'dark' },
  })
  const colorMode = computed<ColorMode>({
    get: () => (mode.state.value === 'light' ? 'light' : 'dark'),
    set: (value) => {
      mode.store.value = value
    },
  })

  const { width: windowWidth } = useWindowSize()
  const loaderActive = ref(0)

  function isMobile() {
    return windowWidth.value < MOBILE_BREAKPOINT
  }
  function startLoading() {
    loaderActive.value++
  }
  function stopLoading() {
    loaderActive.value = Math.max(0, loaderActive.value - 1)
  }
  function isLoaderActive() {
    return loaderActive.value > 0
  }

  function getJWT() {
    return JWT.value
  }
  function isLoggedIn() {
    return JWT.value !== ''
  }
  function setLogin(token: string) {
    JWT.value = token
    window.localStorage.setItem(TOKEN_KEY, token)
    writeCookie(token)
  }
  function setLogout() {
    JWT.value = ''
    try {
      window.localStorage.removeItem(TOKEN_KEY)
    } catch {
      // Storage that refuses leaves nothing to forget.
    }
    writeCookie('')
  }

  return {
    JWT,
    colorMode,
    windowWidth,
    loaderActive,
    isMobile,
    startLoading,
    stopLoading,
    isLoaderActive,
    getJWT,
    isLoggedIn,
    setLogin,
    setLogout,
  }
})
