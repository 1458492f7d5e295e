/// <reference types="vitest/config" />
import { fileURLToPath } from 'node:url'
import { defineConfig, loadEnv, type Plugin } from 'vite'
import react from '@vitejs/plugin-react'
import tailwindcss from '@tailwindcss/vite'
import { contentSecurityPolicy, serviceAddresses } from './src/lib/contentPolicy.ts'

// The built page carries its Content-Security-Policy as the first element of its head, so it
// holds in every shell, however the page is delivered (the browser shell also sends it as a
// header, read from here). Not in the development server, whose hot reloading needs inline scripts.
function contentPolicy(policy: string): Plugin {
  // Written as it is, unescaped, so the shell reads it back by a plain search.
  if (/["&<>]/.test(policy)) throw new Error(`content policy with markup characters: ${policy}`)
  return {
    name: 'veltrano-content-security-policy',
    apply: 'build',
    transformIndexHtml: (html) => {
      if (!html.includes('<head>')) throw new Error('index.html has no <head>')
      return html.replace('<head>', `<head>\n    <meta http-equiv="Content-Security-Policy" content="${policy}" />`)
    },
  }
}

export default defineConfig(({ mode }) => {
  const env = loadEnv(mode, fileURLToPath(new URL('.', import.meta.url)), 'VITE_')
  const addresses = serviceAddresses({
    primary: env.VITE_API_URL_PRIMARY,
    alternate: env.VITE_API_URL_ALTERNATE,
    publicIp: env.VITE_PUBLIC_IP_URL,
  })
  return {
    plugins: [react(), tailwindcss(), contentPolicy(contentSecurityPolicy(addresses))],
    build: {
      outDir: 'dist',
      assetsInlineLimit: 0,
      rollupOptions: {
        output: {
          entryFileNames: 'assets/index.js',
          assetFileNames: (info) =>
            info.names.some((n) => n.endsWith('.css')) ? 'assets/index.css' : 'assets/[name][extname]',
        },
      },
    },
    test: {
      environment: 'jsdom',
      include: ['src/**/*.test.{ts,tsx}'],
      setupFiles: ['src/test/setup.ts'],
      // Two distinct API hosts, so tests can tell which one was chosen.
      env: {
        VITE_API_URL_PRIMARY: 'http://primary.test',
        VITE_API_URL_ALTERNATE: 'http://alternate.test',
        VITE_PUBLIC_IP_URL: 'http://ip.test/',
      },
    },
  }
})
