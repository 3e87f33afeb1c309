import { computed, ref } from 'vue'

// A page's read of the agent: `request` asks, `apply` takes the answer in and
// says whether the agent answered. Reads may overlap (a poll and a click):
// `loading` holds until the last one ends, `reachable` is the verdict of the
// one that ended last. The verdict is taken in the same turn as the answer, so
// no render shows the one without the other.
export function useAgentRead<R>(request: () => Promise<R>, apply: (reply: R) => boolean) {
  const reachable = ref(true)
  const running = ref(0)

  async function read() {
    running.value++
    try {
      reachable.value = apply(await request())
    } finally {
      running.value--
    }
  }

  return { reachable, loading: computed(() => running.value > 0), read }
}
