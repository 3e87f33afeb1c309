import { beforeEach, describe, expect, it } from 'vitest'
import { byTestId, fakeAgent, mountAt } from '@/testing/pages'

const section = (id: string) => byTestId(id)?.textContent ?? ''

beforeEach(() => {
  localStorage.clear()
  localStorage.setItem('JWT', 'tok-1')
})

describe('about page', () => {
  it('reads both records at once and shows identity, uptime, versions and hardware', async () => {
    const sent = fakeAgent((r) =>
      r.path === '/status'
        ? {
            status: 200,
            body: {
              wave: 'beta',
              boot_id: 'b-1',
              uptime_s: 3600,
              agent_uptime_s: 86400 + 60,
              agent_version: '1.5.0',
              versions: { kernel: '6.1' },
              hardware: { cpu_model: 'Celeron J4125', ram_bytes: 4 * 1024 ** 3, touch_device_ids: ['0eef:0001', '222a:0001'] },
            },
          }
        : { status: 200, body: { hostname: 'till-07', serial: 'SN7', ipv4: '10.0.0.7', agent_version: '' } },
    )
    await mountAt('/about')
    expect(sent.map((r) => r.path).sort()).toEqual(['/enrollment', '/status'])
    expect(section('about-identity')).toContain('Hostnametill-07')
    expect(section('about-identity')).toContain('Wavebeta')
    expect(section('about-uptime')).toContain('Terminal01:00:00')
    expect(section('about-uptime')).toContain('Agent1d 00:01')
    // The agent row falls back to the telemetry's version, as does the UI row.
    expect(section('about-versions')).toContain('Agent1.5.0')
    expect(section('about-versions')).toContain('Maintenance UI1.5.0')
    expect(section('about-versions')).toContain('Kernel6.1')
    expect(section('about-versions')).not.toContain('Last apply')
    expect(section('about-hardware')).toContain('RAM4.0 GiB')
    expect(section('about-hardware')).toContain('BIOS—')
    expect(section('about-hardware')).toContain('0eef:0001, 222a:0001')
    expect(byTestId('about-unreachable')).toBeNull()
  })

  it('shows the identity and the alert when only the status read fails', async () => {
    fakeAgent((r) => (r.path === '/status' ? 'down' : { status: 200, body: { hostname: 'till-07', serial: 'SN7' } }))
    await mountAt('/about')
    expect(byTestId('about-unreachable')?.textContent).toContain('Agent not responding')
    expect(section('about-identity')).toContain('Hostnametill-07')
    expect(section('about-identity')).toContain('SerialSN7')
  })
})
