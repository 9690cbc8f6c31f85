// Message text from the agents' logs: split into plain text and the web
// links inside it, and the token under which a link goes to the server's
// opener. No DOM access: the node tests import this file as it is.

// http and https links, up to white space or a character that cannot end a
// link in running text.
const LINK = /\bhttps?:\/\/[^\s<>"'`{}|\\^]+/gi;

// A link without the punctuation that ends the sentence around it; a closing
// bracket stays when the link opened one itself (Wikipedia-style links).
function trimEnd(url) {
  let u = url;
  for (;;) {
    const last = u[u.length - 1];
    if (".,;:!?*_~".includes(last)) {
      u = u.slice(0, -1);
      continue;
    }
    const pairs = { ")": "(", "]": "[" };
    if (pairs[last]) {
      const opens = u.split(pairs[last]).length - 1;
      const closes = u.split(last).length - 1;
      if (closes > opens) {
        u = u.slice(0, -1);
        continue;
      }
    }
    return u;
  }
}

// [{text}] and [{url}] pieces in order; joined they give the text back.
export function splitLinks(text) {
  const s = String(text == null ? "" : text);
  const out = [];
  let at = 0;
  for (const m of s.matchAll(LINK)) {
    const url = trimEnd(m[0]);
    if (!/^https?:\/\/[^/?#]+/i.test(url)) continue;
    if (m.index > at) out.push({ text: s.slice(at, m.index) });
    out.push({ url });
    at = m.index + url.length;
  }
  if (at < s.length) out.push({ text: s.slice(at) });
  return out;
}

// URL-safe Base64 of the link's UTF-8 bytes without padding: the last part
// of the open-web action's path.
export function linkToken(url) {
  const bytes = new TextEncoder().encode(String(url));
  let bin = "";
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

// The first line of a text, at most `max` characters (with "…" when cut).
export function firstLine(text, max) {
  const line = String(text == null ? "" : text).split("\n", 1)[0].trim();
  return line.length > max ? `${line.slice(0, max - 1).trimEnd()}…` : line;
}
