import { createI18n } from 'vue-i18n'
import en from './locales/en'

export type MessageSchema = typeof en

export const i18n = createI18n<[MessageSchema], 'en', false>({
  legacy: false,
  globalInjection: true,
  locale: 'en',
  fallbackLocale: 'en',
  messages: { en },
})

// For code outside components (request handlers, libraries) that runs after
// every set-up has finished.
export const t = i18n.global.t
