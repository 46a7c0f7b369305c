import { defineConfig, type Plugin } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'
import { viteSingleFile } from 'vite-plugin-singlefile'
import { iconDataUri } from './build/favicon'

/** Puts the icon into the document's head as a data URI. */
function inlineIcon(): Plugin {
  return {
    name: 'corvid-inline-icon',
    transformIndexHtml: () => [
      { tag: 'link', attrs: { rel: 'icon', type: 'image/x-icon', href: iconDataUri() }, injectTo: 'head' },
    ],
  }
}

// The executable serves the page as one document, so script, style and icon are all inlined.
export default defineConfig({
  plugins: [vue(), tailwindcss(), inlineIcon(), viteSingleFile({ removeViteModuleLoader: true })],
  build: {
    target: 'es2020',
    assetsInlineLimit: Number.MAX_SAFE_INTEGER,
    cssCodeSplit: false,
    modulePreload: false,
    reportCompressedSize: false,
  },
})
