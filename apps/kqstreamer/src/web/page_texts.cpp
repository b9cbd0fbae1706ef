/*
 * Turns the Windows page into the Linux page by plain text substitution. Each entry of
 * kLinuxPageTexts is searched for in a copy of the HTML and replaced everywhere, one entry after
 * another in table order, so a later entry sees the page as the earlier ones left it.
 */
#include "web/page_texts.h"

namespace kq {

// Texts are matched byte for byte, accents, markup and emoji included, so a Windows text that
// differs from the page in any byte is left unreplaced.
const PageText kLinuxPageTexts[9] = {
    {"Captura pantalla o ventana con GPU NVIDIA y manda video + canales de audio por red local.",
     "Captura pantalla o ventana del servidor X11 y manda video + canales de audio por red local."},
    {"Captures full screen or game window on NVIDIA GPU and streams video + audio channels over LAN.",
     "Captures the X11 screen or game window and streams video + audio channels over LAN."},
    {"Toda la pantalla (DXGI — Recomendado)", "Toda la pantalla (X11 — Recomendado)"},
    {"Solo ventana del juego (WGC — Modo privado)", "Solo ventana del juego (X11)"},
    {"<b>DXGI</b> · toda la pantalla, mínima latencia, HDR automático.",
     "<b>X11</b> · toda la pantalla, mínima latencia; sin HDR en Linux."},
    {"<b>WGC</b> · solo la ventana del juego; notificaciones y otras ventanas no salen.",
     "<b>X11 (ventana)</b> · solo el área de la ventana del juego; lo que la tape también sale."},
    {"Abrir junto al reloj al iniciar Windows", "Abrir en la bandeja al iniciar sesión"},
    // An audio channel's application is named by its program, which has no ".exe" here.
    {"✏️ Otra app (escribir .exe)…", "✏️ Otra app (escribir el programa)…"},
    {"Escribe el .exe (ej. cod.exe)", "Escribe el programa (ej. firefox)"},
};

std::string linux_page(std::string_view html) {
  std::string page(html);
  for (const PageText& text : kLinuxPageTexts) {
    // The next search starts after the inserted Linux text, so a Linux text that contains its
    // Windows text is not replaced again. For example, a match at 10 replaced by a 5-byte text
    // resumes the search at 15.
    for (std::size_t at = page.find(text.windows_text); at != std::string::npos;
         at = page.find(text.windows_text, at + text.linux_text.size())) {
      page.replace(at, text.windows_text.size(), text.linux_text);
    }
  }
  return page;
}

}  // namespace kq
