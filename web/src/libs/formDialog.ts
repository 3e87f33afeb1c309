import { ref } from 'vue'
import { useBusy } from '@/libs/busy'
import { Errors, errorCode, parseError } from '@/libs/error'
import { PrintError, PrintSuccess } from '@/libs/toast'
import type { FetchReply } from '@/stores/fetch'

// How a dialog takes the answer to its request.
export interface FormAnswer {
  // The success toast's text for a reply the agent took; null for any other.
  done: (reply: FetchReply<unknown>) => string | null
  // The error toast's text for a refusal that carries no sentence of its own.
  failed: string
  // After the dialog closed on success.
  onDone: () => void
  // A dialog whose feature the agent may lack closes on that answer and
  // calls this; without it, that answer is shown like any other refusal.
  onNotImplemented?: () => void
}

// The state of a dialog around one form (AppFormDialog): whether it is open,
// whether its request is on its way, and the sending of that request. Every
// close empties the fields through `reset`, so the next opening starts anew.
export function useFormDialog(reset: () => void) {
  const open = ref(false)
  const { busy: saving, run } = useBusy(false)

  function onOpenChange(value: boolean) {
    open.value = value
    if (!value) reset()
  }

  function close() {
    open.value = false
    reset()
  }

  // The request runs under the page's loader; the dialog stays open on a
  // refusal, so what was typed can be corrected.
  async function submit(request: () => Promise<FetchReply<unknown>>, answer: FormAnswer) {
    await run(true, async () => {
      const reply = await request()
      const done = answer.done(reply)
      if (done !== null) {
        PrintSuccess(done)
        close()
        answer.onDone()
      } else if (answer.onNotImplemented && errorCode(reply.error) === Errors.NotImplemented) {
        close()
        answer.onNotImplemented()
      } else {
        PrintError(parseError(reply.error, answer.failed))
      }
    })
  }

  return { open, saving, onOpenChange, close, submit }
}
