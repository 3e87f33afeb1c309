import { beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useAppStore } from '@/stores/app'
import { useBusy } from './busy'

describe('useBusy', () => {
  beforeEach(() => setActivePinia(createPinia()))

  it.each([
    { name: 'with the page loader', loader: true },
    { name: 'without the page loader', loader: false },
  ])('names the action while it runs and is idle again, $name, before its after step', async ({ loader }) => {
    const app = useAppStore()
    const { busy, run } = useBusy<string | null>(null, { loader })
    const seen: [string, string | null, boolean][] = []
    const result = await run(
      'send',
      async () => {
        seen.push(['during', busy.value, app.isLoaderActive()])
        return 7
      },
      () => seen.push(['after', busy.value, app.isLoaderActive()]),
    )
    expect(result).toBe(7)
    expect(seen).toEqual([
      ['during', 'send', loader],
      ['after', null, false],
    ])
    expect([busy.value, app.isLoaderActive()]).toEqual([null, false])
  })

  it('ends the action and runs its after step when the work throws', async () => {
    const app = useAppStore()
    const { busy, run } = useBusy<'' | 'apply'>('')
    let after = 0
    await expect(
      run(
        'apply',
        async () => {
          throw new Error('lost')
        },
        () => after++,
      ),
    ).rejects.toThrow('lost')
    expect([busy.value, app.isLoaderActive(), after]).toEqual(['', false, 1])
  })
})
