// Links in message text and the tokens they are opened under.
import { test } from "node:test";
import assert from "node:assert/strict";
import { firstLine, linkToken, splitLinks } from "../../resources/dashboard/lib/textlinks.mjs";

test("links are found in running text without the punctuation around them", () => {
  const cases = [
    ["see https://example.com/a.", [{ text: "see " }, { url: "https://example.com/a" }, { text: "." }]],
    ["(https://example.com/x)", [{ text: "(" }, { url: "https://example.com/x" }, { text: ")" }]],
    ["https://en.wikipedia.org/wiki/Foo_(bar) ok", [{ url: "https://en.wikipedia.org/wiki/Foo_(bar)" }, { text: " ok" }]],
    ["<https://a.io/b?c=1&d=2>", [{ text: "<" }, { url: "https://a.io/b?c=1&d=2" }, { text: ">" }]],
    ["two http://a.io and HTTPS://B.io/x!", [{ text: "two " }, { url: "http://a.io" }, { text: " and " }, { url: "HTTPS://B.io/x" }, { text: "!" }]],
    ["javascript:alert(1) file:///etc/passwd", [{ text: "javascript:alert(1) file:///etc/passwd" }]],
    ["http:// nothing", [{ text: "http:// nothing" }]],
    ["", []],
    [null, []],
  ];
  for (const [text, want] of cases) {
    const got = splitLinks(text);
    assert.deepEqual(got, want, String(text));
    assert.equal(got.map((p) => p.text || p.url).join(""), text == null ? "" : text);
  }
});

test("a link's token is URL-safe Base64 of its UTF-8 bytes, without padding", () => {
  assert.equal(linkToken("https://a.b/c"), "aHR0cHM6Ly9hLmIvYw");
  const url = "https://example.com/ü?q=~~~>>>";
  const token = linkToken(url);
  assert.match(token, /^[A-Za-z0-9_-]+$/);
  assert.equal(Buffer.from(token, "base64url").toString("utf8"), url);
});

test("first lines are cut with an ellipsis", () => {
  assert.equal(firstLine("  fix the loader\nand more", 40), "fix the loader");
  assert.equal(firstLine("abcdefghij", 5), "abcd…");
  assert.equal(firstLine(null, 5), "");
});
