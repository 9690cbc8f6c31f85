// Talking to the dashboard server's loopback JSON API.

// GET: the answer, or null for a part this server does not offer (404).
export async function getJSON(path) {
  const res = await fetch(path, { cache: "no-store" });
  if (res.status === 404) return null;
  if (!res.ok) throw new Error(`${path}: HTTP ${res.status}`);
  return res.json();
}

// POST an action: the answer, or {ok: false, error} when the server refused.
export async function post(path, body) {
  const res = await fetch(path, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body || {}),
  });
  let data = null;
  try {
    data = await res.json();
  } catch (e) {
    data = null;
  }
  if (!res.ok) return { ok: false, error: (data && data.error) || `the server answered ${res.status}` };
  return data || {};
}
