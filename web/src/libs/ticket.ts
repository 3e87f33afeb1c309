import { ref } from 'vue'
import { useAppStore } from '@/stores/app'
import { useFetchStore } from '@/stores/fetch'

// Set when the ticket of this page load was refused; the sign-in page says
// that the link expired.
export const ticketRefused = ref(false)

export async function signInWithTicket(ticket: string): Promise<boolean> {
  const reply = await useFetchStore().fetch<{ token?: string }>('/login/ticket', {
    method: 'POST',
    body: { ticket },
  })
  const token = reply.status === 200 ? reply.data?.token : undefined
  if (typeof token === 'string' && token !== '') {
    useAppStore().setLogin(token)
    return true
  }
  ticketRefused.value = true
  return false
}
