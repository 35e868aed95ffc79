// Modules the bundler resolves that carry no type declarations of their own.

// The stylesheet, which Vite puts into the page.
declare module "*.css";
