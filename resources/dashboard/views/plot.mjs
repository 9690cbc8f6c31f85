// The charts' colours and axis style, read from the page's CSS variables so
// that they follow the theme.
import { cssVar } from "../lib/dom.mjs";

export function chartColors() {
  return {
    text: cssVar("--muted"), grid: cssVar("--line"), used: cssVar("--accent"), forecast: cssVar("--forecast"),
    critical: cssVar("--critical"), codex: cssVar("--codex"), panel: cssVar("--panel"),
  };
}

export function axisOpts(c, extra) {
  return Object.assign({ stroke: c.text, grid: { stroke: c.grid, width: 1 }, ticks: { stroke: c.grid, width: 1 } }, extra || {});
}
