// The default theme's compiled stylesheet: tailwind utilities for the
// classes the built-in templates and page scripts use, daisyUI components
// with its light and dark palettes, and the typography plugin for rendered
// Markdown.
const fs = require("node:fs");
const path = require("node:path");

const themes = path.dirname(__dirname);
// Every theme folder (one with a theme.toml) and its templates and scripts;
// node_modules and this folder are not themes.
const content = fs
  .readdirSync(themes, { withFileTypes: true })
  .filter((d) => d.isDirectory() && fs.existsSync(path.join(themes, d.name, "theme.toml")))
  .map((d) => path.join(themes, d.name, "**/*.{html,js}"));

// Components and classes that templates name, kept even before a template
// uses them, so that theme authors can rely on them.
const components = [
  "btn", "card", "badge", "alert", "menu", "navbar", "drawer", "modal", "stats", "tabs", "collapse",
  "dropdown", "tooltip", "toggle", "input", "textarea", "select", "table", "kbd", "breadcrumbs",
  "divider", "loading",
];

module.exports = {
  content,
  safelist: [
    ...components,
    { pattern: new RegExp(`^(${components.join("|")})-`) },
    "prose", "prose-sm", "prose-lg", "link", "link-error", "link-primary", "link-hover",
    { pattern: /^(bg|text|border)-(base-(100|200|300|content)|primary|secondary|accent|neutral|info|success|warning|error)(-content)?$/ },
    { pattern: /^opacity-(0|5|10|20|25|30|40|50|60|70|75|80|90|95|100)$/ },
  ],
  darkMode: ["class", '[data-theme="dark"]'],
  theme: { extend: {} },
  plugins: [require("@tailwindcss/typography"), require("daisyui")],
  daisyui: {
    themes: ["light", "dark"],
    darkTheme: "dark",
    logs: false,
  },
};
