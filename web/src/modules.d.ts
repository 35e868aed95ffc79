// Modules the bundler resolves that carry no type declarations of their own.

// hls.js's smaller build: the player drives it through its own slice of the API (HlsLike).
declare module "hls.js/light" {
  const Hls: {
    new (config: Record<string, unknown>): unknown;
    Events: Record<string, string>;
  };
  export default Hls;
}

// The stylesheet, which Vite puts into the page.
declare module "*.css";
