import { defineConfig } from "vite";
import { svelte } from "@sveltejs/vite-plugin-svelte";

// The built files are embedded into the server, so they go straight into its source tree.
export default defineConfig({
  plugins: [svelte()],
  build: {
    outDir: "../src/kavrin/api/webui/dist",
    emptyOutDir: true,
    target: "es2020",
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  server: {
    proxy: { "/kavrin/v1": "http://127.0.0.1:34200" },
  },
});
