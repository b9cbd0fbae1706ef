/*
 * Holds what the local server serves from memory: a small HTML page and two images. The page's
 * script fetches /api/state at once and every 750 ms, and its three buttons post to start, stop
 * and privacy, showing any returned msg. Both image functions return empty views.
 */
#include "web/builtin_assets.h"

namespace kq {

namespace {

// A minimal page until the full interface is built in: it tells where the program answers and
// shows its state as the API reports it.
constexpr std::string_view kPage = R"(<!DOCTYPE html>
<html lang="es">
<head>
<meta charset="utf-8">
<title>KQ Streamer</title>
<style>
body { font-family: system-ui, sans-serif; background: #0f1720; color: #e6edf3; margin: 2rem; }
button { margin-right: .5rem; padding: .4rem .9rem; }
pre { background: #16202b; padding: 1rem; border-radius: 6px; overflow: auto; }
</style>
</head>
<body>
<h1>KQ Streamer</h1>
<p>
<button id="start">Iniciar transmisión</button>
<button id="stop">Detener</button>
<button id="privacy">Modo privacidad</button>
</p>
<pre id="state">Cargando…</pre>
<script>
const out = document.getElementById('state');
async function refresh() {
  try {
    const r = await fetch('/api/state', {cache: 'no-store'});
    out.textContent = JSON.stringify(await r.json(), null, 2);
  } catch (e) {
    out.textContent = 'Sin conexión con KQ Streamer';
  }
}
async function post(path) {
  const r = await fetch(path, {method: 'POST'});
  const body = await r.json();
  if (body.msg) alert(body.msg);
  refresh();
}
document.getElementById('start').addEventListener('click', () => post('/api/start'));
document.getElementById('stop').addEventListener('click', () => post('/api/stop'));
document.getElementById('privacy').addEventListener('click', () => post('/api/privacy'));
refresh();
setInterval(refresh, 750);
</script>
</body>
</html>
)";

}  // namespace

// A view of a static constant, valid for the whole run of the program.
std::string_view builtin_page_html() { return kPage; }
// An empty view, which leads the image route to answer 404.
std::string_view builtin_logo_png() { return {}; }
std::string_view builtin_emblem_png() { return {}; }

}  // namespace kq
