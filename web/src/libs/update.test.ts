import { describe, expect, it } from 'vitest'
import { isKestova, lastApplyTag, rebootDescription, transactionDescription } from './update'

describe('update texts', () => {
  it.each([
    ['Kestova', true],
    ['Debian,  KESTOVA:stable-security , other', true],
    ['kestova-extras', false],
    ['Debian', false],
    ['', false],
  ])('origin %s is the makers archive: %s', (origin, want) => {
    expect(isKestova(origin)).toBe(want)
  })

  it.each([
    [{ unit: 'kestova-update-1', source: 'boot' }, 'Asked for by the boot install. Unit kestova-update-1.'],
    [{ unit: 'u', source: 'nightly' }, 'Asked for by an unknown source. Unit u.'],
    [{ unit: 'u', source: 'local', packages: ['a', 'b'] }, 'Asked for by a technician at this terminal. Packages: a, b. Unit u.'],
    [{ unit: '', source: 'local' }, ''],
  ])('transaction line %j', (transaction, want) => {
    expect(transactionDescription({ transaction })).toBe(want)
  })

  it('reboot banner with an empty window and its packages', () => {
    expect(rebootDescription({ maintenance_window: '', reboot_packages: ['linux-image'] })).toEqual([
      'A reboot happens inside the maintenance window (—).',
      'Asked for by: linux-image',
    ])
  })

  it.each([
    [undefined, 'Succeeded', 'secondary'],
    [0, 'Succeeded', 'secondary'],
    [-1, 'Still running', 'info'],
    [100, 'Failed (apt exit 100)', 'error'],
  ])('last apply exit %s', (code, label, color) => {
    expect(lastApplyTag(code)).toEqual({ label, color })
  })
})
