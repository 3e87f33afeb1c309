import { beforeEach, describe, expect, it, vi } from 'vitest'
import { byTestId, dialogButton, fakeAgent, mountAt, settle, text, until, type AgentAnswer } from '@/testing/pages'
import type { NetworkState } from '@/types/agent'

// Mounts and waits for the page itself: its lazy chunk may take a while on a busy machine.
async function open(path: string) {
  await mountAt(path)
  await until(() => expect(byTestId('network-refresh')).not.toBeNull(), 60_000)
  await settle()
}

const STATE: NetworkState = {
  link_up: true,
  interface: 'enp1s0',
  ipv4: '192.168.1.20/24',
  gateway: '192.168.1.1',
  dns: ['192.168.1.1'],
  ssid: 'Shop',
  wifi_signal_dbm: -61,
  backend_reachable: true,
  dns_ok: true,
  interfaces: [
    { name: 'enp1s0', type: 'ethernet', state: 'connected', method: 'static', ipv4: '192.168.1.20/24', gateway: '192.168.1.1', dns: ['192.168.1.1'] },
    { name: 'wlp2s0', type: 'wifi', state: 'disconnected', method: 'dhcp' },
  ],
}

const NOT_IMPLEMENTED: AgentAnswer = { status: 501, body: { error: { code: 9, message: 'not implemented' } } }

const input = (id: string) => byTestId(id)!.querySelector('input') ?? (byTestId(id) as HTMLInputElement)
async function type(id: string, value: string) {
  const el = input(id)
  el.value = value
  el.dispatchEvent(new Event('input', { bubbles: true }))
  await settle()
}
async function choose(label: string) {
  const radio = [...document.querySelectorAll<HTMLElement>('[data-testid="address-method"] button, [data-testid="address-method"] [role="radio"]')].find(
    (r) => r.closest('div')?.textContent?.includes(label),
  )
  const labelled = [...document.querySelectorAll('label')].find((l) => l.textContent?.trim() === label)
  ;(labelled ?? radio)!.click()
  await settle()
}

beforeEach(() => {
  localStorage.clear()
  localStorage.setItem('JWT', 'tok-1')
})

describe('network page', { timeout: 120_000 }, () => {
  it('shows the link, reachability and interfaces', async () => {
    fakeAgent(() => ({ status: 200, body: STATE }))
    await open('/network')
    expect(byTestId('network-link')?.textContent).toContain('Up')
    expect(byTestId('network-reach')?.textContent).toContain('-61 dBm')
    expect(byTestId('network-reach')?.textContent).toContain('Shop')
    const rows = byTestId('network-interfaces')!.textContent!
    expect(rows).toContain('Static')
    expect(rows).toContain('DHCP')
    expect(byTestId('network-not-supported')).toBeNull()
  })

  it('goes into the not-installed mode on code 9 with every action hidden or disabled and no toast', async () => {
    fakeAgent(() => NOT_IMPLEMENTED)
    await open('/network')
    expect(byTestId('network-not-supported')?.textContent).toContain('NetworkManager is not installed on this terminal')
    expect(byTestId('network-unreachable')).toBeNull()
    expect(byTestId('network-reapply')).toBeNull()
    expect(byTestId('wifi-scan')).toBeNull()
    expect(byTestId('network-test')).toBeNull()
    expect(text()).not.toContain('Not available on this terminal')
  })

  it('refuses a static address without prefix and sends the trimmed resolvers as a list', async () => {
    const sent = fakeAgent((r) => (r.method === 'POST' ? { status: 200, body: {} } : { status: 200, body: STATE }))
    await open('/network')
    ;(byTestId('network-configure-enp1s0') as HTMLButtonElement).click()
    await until(() => expect(byTestId('address-address')).not.toBeNull())
    expect(input('address-address').value).toBe('192.168.1.20/24')
    await type('address-address', '192.168.1.50')
    await type('address-gateway', '192.168.01.1')
    await type('address-dns', '1.1.1.1, 300.1.1.1')
    ;(byTestId('address-submit') as HTMLButtonElement).click()
    await until(() => expect(text()).toContain('A prefix is required, e.g. 192.168.1.50/24'))
    expect(text()).toContain('Not a valid IPv4 address')
    expect(text()).toContain('Every DNS server must be a valid IPv4 address')

    await type('address-address', ' 192.168.1.50/24 ')
    await type('address-gateway', '192.168.1.1')
    await type('address-dns', ' 1.1.1.1 , , 9.9.9.9 ')
    ;(byTestId('address-submit') as HTMLButtonElement).click()
    await until(() => expect(byTestId('confirm-text')?.textContent).toContain('Set enp1s0 to 192.168.1.50/24?'))
    expect(byTestId('confirm-text')?.textContent).toContain('rolls the change back after 60 seconds')
    dialogButton('Apply').click()
    await until(() => expect(text()).toContain('Configuration applied'))
    expect(sent.find((r) => r.method === 'POST')).toMatchObject({
      path: '/network/interfaces/enp1s0',
      body: { method: 'static', address: '192.168.1.50/24', gateway: '192.168.1.1', dns: ['1.1.1.1', '9.9.9.9'] },
    })
  })

  it('switching to DHCP sends empty texts and list; a lost answer is reported as sent', async () => {
    const sent = fakeAgent((r) => (r.method === 'POST' ? 'down' : { status: 200, body: STATE }))
    await open('/network')
    ;(byTestId('network-configure-enp1s0') as HTMLButtonElement).click()
    await until(() => expect(byTestId('address-address')).not.toBeNull())
    await choose('DHCP')
    await until(() => expect(byTestId('address-address')).toBeNull())
    ;(byTestId('address-submit') as HTMLButtonElement).click()
    await until(() => expect(byTestId('confirm-text')?.textContent).toContain('Set enp1s0 to DHCP?'))
    dialogButton('Apply').click()
    await until(() => expect(text()).toContain('Change sent; the connection to this page was lost.'))
    expect(sent.find((r) => r.method === 'POST')?.body).toEqual({ method: 'dhcp', address: '', gateway: '', dns: [] })
  })

  it('keeps the picture read after a re-apply when a Refresh pressed during it answers later', async () => {
    // The Refresh read runs while NetworkManager brings the link up again:
    // it lists nothing and answers only after the page has read anew.
    const gates: Record<string, (answer: AgentAnswer) => void> = {}
    const held = (name: string) => new Promise<AgentAnswer>((resolve) => (gates[name] = resolve))
    let reads = 0
    const AFTER: NetworkState = {
      ...STATE,
      interfaces: [{ ...STATE.interfaces![0], state: 'connected', ipv4: '192.168.1.77/24' }, STATE.interfaces![1]],
    }
    const sent = fakeAgent((r) => {
      if (r.method === 'POST') return held('reapply')
      reads++
      if (reads === 2) return held('refresh')
      return { status: 200, body: reads === 1 ? STATE : AFTER }
    })
    await open('/network')
    ;(byTestId('network-reapply') as HTMLButtonElement).click()
    await until(() => expect(byTestId('confirm-text')).not.toBeNull())
    dialogButton('Re-apply').click()
    await until(() => expect(gates.reapply).toBeDefined())
    ;(byTestId('network-refresh') as HTMLButtonElement).click()
    await until(() => expect(gates.refresh).toBeDefined())

    gates.reapply({ status: 200, body: {} })
    await until(() => expect(byTestId('network-interfaces')?.textContent).toContain('192.168.1.77/24'))
    expect(sent.filter((r) => r.method === 'POST').map((r) => r.path)).toEqual(['/network'])

    gates.refresh({ status: 200, body: { ...STATE, link_up: false, interfaces: [] } })
    await settle()
    const table = byTestId('network-interfaces')!.textContent!
    expect(table).not.toContain('No interfaces')
    expect(table).toContain('192.168.1.77/24')
    expect(table).toContain('wlp2s0')
    expect(byTestId('network-link')?.textContent).toContain('Up')
  })

  it('scans strongest first; an open network sends an empty password and a hidden one cannot be joined', async () => {
    const sent = fakeAgent((r) => {
      if (r.path === '/network/wifi' && r.method === 'GET')
        return {
          status: 200,
          body: {
            items: [
              { ssid: 'Weak', signal: 20, security: 'WPA2' },
              { ssid: '', signal: 50, security: 'WPA2' },
              { ssid: 'Cafe', signal: 72, security: '--' },
            ],
          },
        }
      if (r.method === 'POST') return { status: 200, body: {} }
      return { status: 200, body: STATE }
    })
    await open('/network')
    ;(byTestId('wifi-scan') as HTMLButtonElement).click()
    await until(() => expect(byTestId('wifi-networks')).not.toBeNull())
    const items = [...byTestId('wifi-networks')!.querySelectorAll('li')].map((li) => li.textContent!)
    expect(items[0]).toContain('Cafe')
    expect(items[0]).toContain('72 %')
    expect(items[1]).toContain('Hidden network')
    expect((byTestId('wifi-join-1') as HTMLButtonElement).disabled).toBe(true)
    ;(byTestId('wifi-join-0') as HTMLButtonElement).click()
    await until(() => expect(byTestId('join-psk')).not.toBeNull())
    expect(input('join-psk').disabled).toBe(true)
    expect(text()).toContain('This network is open.')
    ;(byTestId('join-submit') as HTMLButtonElement).click()
    await until(() => expect(byTestId('confirm-text')?.textContent).toContain('Join "Cafe"?'))
    dialogButton('Join').click()
    await until(() => expect(text()).toContain('Join accepted'))
    expect(sent.find((r) => r.method === 'POST')?.body).toEqual({ ssid: 'Cafe', psk: '' })
    // The scan is forgotten after the change.
    await until(() => expect(byTestId('wifi-networks')).toBeNull())
  })

  it('needs eight characters of password for a secured network', async () => {
    const sent = fakeAgent((r) => (r.method === 'POST' ? { status: 200, body: {} } : { status: 200, body: STATE }))
    await open('/network')
    ;(byTestId('wifi-join-other') as HTMLButtonElement).click()
    await until(() => expect(byTestId('join-ssid')).not.toBeNull())
    await type('join-ssid', 'Back office')
    await type('join-psk', '1234567')
    ;(byTestId('join-submit') as HTMLButtonElement).click()
    await until(() => expect(text()).toContain('At least 8 characters'))
    expect(sent.filter((r) => r.method === 'POST')).toHaveLength(0)
  })

  it('runs the test and shows its lines', async () => {
    const sent = fakeAgent((r) =>
      r.method === 'POST' ? { status: 200, body: { lines: ['=== example ===', 'ping: ok'] } } : { status: 200, body: STATE },
    )
    await open('/network')
    expect(text()).toContain('Not run yet')
    ;(byTestId('network-test') as HTMLButtonElement).click()
    await until(() => expect(byTestId('network-test-output')?.textContent).toBe('=== example ===\nping: ok'))
    expect(sent.find((r) => r.method === 'POST')).toMatchObject({ path: '/network/test', body: {} })
  })
})
