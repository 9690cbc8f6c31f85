// Building and replacing elements. Every text goes in as a text node, never
// parsed as HTML.

export const $ = (id) => document.getElementById(id);

// Builds an element. props: cls, text, title, attrs, on, key (focus key);
// children are nodes, strings (as text) or null/false (skipped).
export function el(tag, props, ...kids) {
  const n = document.createElement(tag);
  if (props) {
    if (props.cls) n.className = props.cls;
    if (props.text != null) n.textContent = String(props.text);
    if (props.title != null) n.title = String(props.title);
    if (props.key) n.dataset.key = props.key;
    if (props.attrs) for (const [k, v] of Object.entries(props.attrs)) if (v != null && v !== false) n.setAttribute(k, v === true ? "" : String(v));
    if (props.on) for (const [k, f] of Object.entries(props.on)) n.addEventListener(k, f);
    if (props.style) for (const [k, v] of Object.entries(props.style)) n.style.setProperty(k, v);
  }
  for (const k of kids.flat()) {
    if (k == null || k === false) continue;
    n.appendChild(typeof k === "string" || typeof k === "number" ? document.createTextNode(String(k)) : k);
  }
  return n;
}

// Replaces a container's children, keeping keyboard focus on the element
// with the same key so that a refresh does not lose the user's place.
export function swap(container, ...kids) {
  const active = document.activeElement;
  const key = active && container.contains(active) ? active.dataset.key : null;
  container.replaceChildren(...kids.flat().filter((k) => k != null && k !== false));
  if (key) {
    const again = container.querySelector(`[data-key="${CSS.escape(key)}"]`);
    if (again) again.focus({ preventScroll: true });
  }
}

// Whether the user is selecting text on the page; redraws wait meanwhile,
// so that a refresh does not drop the selection.
export function selecting() {
  const sel = window.getSelection ? window.getSelection() : null;
  return !!sel && !sel.isCollapsed;
}

export function cssVar(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}
