import type { FetchReply } from '@/stores/fetch'

// What the pages count as an accepted action.
const ACCEPTED = [200, 202, 204]

export function accepted(reply: FetchReply<unknown>): boolean {
  return reply.status !== null && ACCEPTED.includes(reply.status)
}
