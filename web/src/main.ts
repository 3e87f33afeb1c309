// First: takes a portal ticket out of the address before the router reads it.
import { pendingTicket } from '@/libs/ticketFragment'

import { createApp } from 'vue'
import { createPinia } from 'pinia'
import { _api as iconApi } from '@iconify/vue'
import ui from '@nuxt/ui/vue-plugin'
import App from '@/App.vue'
import { i18n } from '@/libs/i18n'
import { signInWithTicket } from '@/libs/ticket'
import { bindToasts } from '@/libs/toast'
import router from '@/router'
import '@/assets/main.css'

// Icons are compiled in; an unknown one stays blank instead of being asked
// for from an icon service the terminal may not reach.
iconApi.setFetch(() => Promise.reject(new Error('icons are bundled')))

async function start() {
  const app = createApp(App)
  app.use(createPinia())
  app.use(i18n)
  bindToasts(app)

  // The trade finishes before the first navigation, so a technician coming
  // from the portal lands on the page the address named.
  if (pendingTicket) await signInWithTicket(pendingTicket)

  app.use(router)
  app.use(ui)
  try {
    await router.isReady()
  } catch (err) {
    console.error('the initial route did not resolve; mounting anyway', err)
  }
  app.mount('#app')
}

void start()
