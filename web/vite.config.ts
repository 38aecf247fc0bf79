import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { resolve } from 'node:path'

// The build goes where the server embeds it. Every file under assets/ is named by its
// role, a hyphen and an 8-character content hash, so browsers may keep it for a year.
export default defineConfig({
  plugins: [vue()],
  base: '/',
  build: {
    outDir: resolve(__dirname, '../src/server/dist'),
    emptyOutDir: true,
    assetsDir: 'assets',
    modulePreload: { polyfill: false },
    sourcemap: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name]-[hash:8].js',
        chunkFileNames: 'assets/[name]-[hash:8].js',
        assetFileNames: 'assets/[name]-[hash:8][extname]',
        manualChunks(id) {
          if (id.includes('node_modules/vue-router')) return 'router'
          if (id.includes('node_modules/@vue') || id.includes('node_modules/vue/')) return 'vue'
          if (id.includes('node_modules/hls.js')) return 'hls'
          if (/node_modules\/(jassub|abslink|rvfc-polyfill|lfa-ponyfill|throughput)\//.test(id)) return 'jassub'
          if (id.includes('/src/lib/i18n')) return 'i18n'
          if (id.includes('/src/lib/api')) return 'api'
          if (id.includes('/src/lib/native')) return 'native'
          if (id.includes('/src/lib/state')) return 'state'
          return undefined
        },
      },
    },
  },
  // The subtitle renderer's worker is a module with imports of its own.
  worker: {
    format: 'es',
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name]-[hash:8].js',
        chunkFileNames: 'assets/[name]-[hash:8].js',
        assetFileNames: 'assets/[name]-[hash:8][extname]',
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.ts'],
    // A test is decided by what it reaches, never by how soon: the bound only ends a test that
    // hangs, and is far from a loaded machine's slowest run (the language tables' scan of
    // every source takes seconds there).
    testTimeout: 60000,
    hookTimeout: 60000,
  },
} as any)
