import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import ui from '@nuxt/ui/vue-plugin'
import { createMemoryHistory, createRouter } from 'vue-router'
import AppCard from './AppCard.vue'

function render(props: Record<string, string>, slots: Record<string, string>) {
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/', component: AppCard }] })
  return mount(AppCard, { props, slots, global: { plugins: [router, ui] } })
}

describe('AppCard', () => {
  it('has a header row only for a title, a header slot or actions', () => {
    expect(render({}, { default: 'body' }).find('h2').exists()).toBe(false)
    expect(render({}, { default: 'body' }).text()).toBe('body')

    const titled = render({ title: 'Printers', subtitle: 'Two queues' }, { actions: '<button>Add</button>' })
    expect(titled.find('h2').text()).toBe('Printers')
    expect(titled.text()).toContain('Two queues')
    expect(titled.find('button').text()).toBe('Add')

    const custom = render({}, { header: '<span class="own">Own header</span>', footer: 'foot' })
    expect(custom.find('.own').exists()).toBe(true)
    expect(custom.text()).toContain('foot')
  })
})
