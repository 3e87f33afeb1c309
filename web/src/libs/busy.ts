import { ref, type Ref } from 'vue'
import { useAppStore } from '@/stores/app'

// The action a page is running, one at a time: `busy` names it (the buttons
// stand still while it is not `idle`), and `run` holds it, with the page's
// loader, for as long as its request and the handling of the answer take.
// `after` runs once the action has ended, whatever its outcome (a fresh read).
export function useBusy<K>(idle: K, options: { loader?: boolean } = {}) {
  const app = useAppStore()
  const loader = options.loader ?? true
  const busy = ref(idle) as Ref<K>

  async function run<T>(kind: K, work: () => Promise<T>, after?: () => void): Promise<T> {
    busy.value = kind
    if (loader) app.startLoading()
    try {
      return await work()
    } finally {
      if (loader) app.stopLoading()
      busy.value = idle
      after?.()
    }
  }

  return { busy, run }
}
