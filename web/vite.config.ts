/// <reference types="vitest/config" />
import { fileURLToPath, URL } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import ui from '@nuxt/ui/vite'
import { firstLoadBudget } from './tools/firstLoadBudget.ts'

// The agent compiles this directory in; see agent/web.
const outDir = fileURLToPath(new URL('../agent/web/assets', import.meta.url))

export default defineConfig({
  plugins: [
    vue(),
    ui({
      // vue-tsc checks the code; the generated declaration files are left out.
      dts: false,
      ui: {
        colors: { primary: 'brand', neutral: 'zinc' },
      },
      icon: {
        // Every icon is compiled into the bundle: the page never asks an icon service.
        clientBundle: {
          scan: { globInclude: ['src/**/*.{vue,ts}'], globExclude: ['**/*.test.ts'] },
        },
      },
    }),
    firstLoadBudget({ limitBytes: 300 * 1024 }),
  ],
  define: {
    __VUE_I18N_FULL_INSTALL__: true,
    __VUE_I18N_LEGACY_API__: false,
    __INTLIFY_PROD_DEVTOOLS__: false,
  },
  resolve: {
    alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) },
  },
  build: {
    outDir,
    emptyOutDir: true,
    sourcemap: true,
    chunkSizeWarningLimit: 1500,
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts', 'tests/**/*.test.ts'],
    // Page tests mount the whole application; a busy machine makes that slow.
    testTimeout: 30_000,
  },
})
