import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { i18n } from '@/libs/i18n'
import { encodeQR, qrPath } from '@/utils/qr'
import ClaimQr from './ClaimQr.vue'

const mountQr = (props: Record<string, string>) => mount(ClaimQr, { props: props as { url: string }, global: { plugins: [i18n] } })

describe('ClaimQr', () => {
  it('draws the matrix as one path on a white card with the given classes', () => {
    const url = 'https://portal.kestova.example/claim?code=K7Q2-9XMF'
    const wrapper = mountQr({ url, sizeClass: 'w-44 h-44', padClass: 'p-4' })
    const card = wrapper.get('[data-testid="claim-qr"]')
    expect(card.classes()).toEqual(expect.arrayContaining(['bg-white', 'p-4']))
    const svg = wrapper.get('svg')
    expect(svg.classes()).toEqual(['w-44', 'h-44'])
    expect(svg.attributes('viewbox') ?? svg.attributes('viewBox')).toBe(`0 0 33 33`)
    expect(svg.attributes('shape-rendering')).toBe('crispEdges')
    expect(svg.attributes('aria-label')).toBe('QR code with the claim link')
    const paths = wrapper.findAll('path')
    expect(paths).toHaveLength(1)
    expect(paths[0].attributes('d')).toBe(qrPath(encodeQR(url)))
    expect(paths[0].attributes('fill')).toBe('var(--ui-color-primary-900)')
  })

  it('uses its default size and padding', () => {
    const wrapper = mountQr({ url: 'x' })
    expect(wrapper.get('svg').classes()).toEqual(['w-64', 'h-64'])
    expect(wrapper.get('[data-testid="claim-qr"]').classes()).toContain('p-5')
  })

  it.each([
    ['an empty URL', ''],
    ['a URL of 214 bytes', 'https://x/' + 'a'.repeat(204)],
  ])('draws nothing for %s', (_name, url) => {
    expect(mountQr({ url }).find('*').exists()).toBe(false)
  })
})
