// Windows: Shell_NotifyIconW owned by a hidden top-level window on a thread of its own (so the
// "TaskbarCreated" broadcast after an Explorer restart reaches it), a popup menu on right click,
// balloons posted from any thread, and the window watcher.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include "kq/core/tray.h"
#include "kq/core/wide.h"

namespace kq {

namespace {

constexpr UINT kIconMessage = WM_APP + 1;
constexpr UINT kBalloonMessage = WM_APP + 2;
constexpr UINT kIconId = 1;

// State for the whole process, shared by callers of start_tray, tray_notify and close_tray and by
// the tray thread. config is written under lock before the tray thread starts. window stays null
// until the window exists, so posts before then are skipped. taskbar_created stays 0 until
// registered.
struct TrayProcessState {
  std::mutex lock;
  std::optional<TrayConfig> config;  // set once, then only read
  std::atomic<HWND> window{nullptr};
  std::atomic<UINT> taskbar_created{0};
  std::atomic<bool> window_shown{false};
};

TrayProcessState& tray_state() {
  static TrayProcessState state;
  return state;
}

// The stored configuration; only called once it is set (the tray thread starts after).
const TrayConfig& stored_config() { return *tray_state().config; }

// The text goes through copy_to_wide_field with the field's capacity N, and its units are copied
// in. Callers pass fields of a value-initialised NOTIFYICONDATAW, so every unit after the copied
// ones stays zero.
template <std::size_t N>
void copy_field(WCHAR (&field)[N], std::string_view text) {
  std::u16string wide = copy_to_wide_field(text, N);
  std::memcpy(field, wide.data(), wide.size() * sizeof(char16_t));
}

// The shell identifies the icon by the hWnd and uID pair. Add, modify and delete all start from
// this record, so they address the same icon.
NOTIFYICONDATAW icon_record(HWND window) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = window;
  data.uID = kIconId;
  return data;
}

void add_tray_icon(HWND window) {
  const TrayConfig& config = stored_config();
  NOTIFYICONDATAW data = icon_record(window);
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = kIconMessage;
  std::wstring icon_file = config.icon_path.wstring();
  // Loads the configured file at the default icon size. If that fails, the stock application icon
  // is used, so the tray entry still appears.
  data.hIcon = static_cast<HICON>(LoadImageW(nullptr, icon_file.c_str(), IMAGE_ICON, 0, 0,
                                             LR_DEFAULTSIZE | LR_LOADFROMFILE));
  if (data.hIcon == nullptr) data.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  copy_field(data.szTip, config.tooltip);
  Shell_NotifyIconW(NIM_ADD, &data);  // without a notification area yet, TaskbarCreated adds it
}

void show_pending_balloon(HWND window) {
  // Returns with nothing when no balloon is pending, for example when two posts follow one stored
  // balloon.
  std::optional<Balloon> balloon = take_pending_balloon();
  if (!balloon) return;
  NOTIFYICONDATAW data = icon_record(window);
  data.uFlags = NIF_INFO;
  copy_field(data.szInfoTitle, balloon->title);
  copy_field(data.szInfo, balloon->text);
  data.dwInfoFlags = NIIF_INFO;
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

void show_menu(HWND window) {
  TrayProcessState& state = tray_state();
  const TrayConfig& config = stored_config();
  // A callback is called only when it is set. The overlay counts as on only when both overlay
  // callbacks exist and the query returns true.
  const bool overlay_on = config.overlay_enabled && config.toggle_overlay && config.overlay_enabled();
  const bool autostart_on = config.autostart_enabled && config.autostart_enabled();
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return;
  for (const TrayMenuEntry& entry :
       tray_menu_model(config, state.window_shown.load(), tray_item_labels(), overlay_on, autostart_on)) {
    if (entry.separator) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    UINT flags = MF_STRING;
    if (entry.grayed) flags |= MF_GRAYED;
    if (entry.checked) flags |= MF_CHECKED;
    AppendMenuW(menu, flags, entry.id, to_wide(entry.text).c_str());
  }
  POINT cursor{};
  GetCursorPos(&cursor);
  // The window must be in the foreground while the menu is tracked, and the WM_NULL post
  // afterwards lets the menu close when the user clicks elsewhere.
  SetForegroundWindow(window);
  // With TPM_RETURNCMD the chosen item id is returned, 0 when nothing is chosen, instead of a
  // WM_COMMAND being posted.
  const int chosen = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, cursor.x, cursor.y, 0,
                                    window, nullptr);
  PostMessageW(window, WM_NULL, 0, 0);
  DestroyMenu(menu);
  // A result of zero or less is passed on as 0.
  tray_dispatch(static_cast<unsigned>(chosen > 0 ? chosen : 0), config, tray_item_callbacks(),
                state.window_shown, spawn_detached_thread,
                [](std::string title, std::string text) { tray_notify(std::move(title), std::move(text)); });
}

LRESULT CALLBACK tray_wnd_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  TrayProcessState& state = tray_state();
  if (message == kBalloonMessage) {
    show_pending_balloon(window);
    return 0;
  }
  if (message == kIconMessage) {
    // The low word of lparam holds the mouse message the shell forwards for the icon.
    switch (LOWORD(lparam)) {
      case WM_RBUTTONUP:
        show_menu(window);
        break;
      case WM_LBUTTONDBLCLK:
        // show runs on a detached thread so that this window's message loop keeps running while it
        // works.
        if (stored_config().show) spawn_detached_thread(stored_config().show);
        break;
      default:
        break;
    }
    return 0;
  }
  const UINT taskbar_created = state.taskbar_created.load();
  // The TaskbarCreated id is known only at run time, so it cannot be a case label. The 0 check
  // keeps any message from matching before it is registered.
  if (taskbar_created != 0 && message == taskbar_created) {
    add_tray_icon(window);
    return 0;
  }
  switch (message) {
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    // The icon is removed before the window is destroyed. WM_DESTROY then posts the quit message
    // that ends the loop in tray_thread.
    case WM_CLOSE: {
      NOTIFYICONDATAW data = icon_record(window);
      Shell_NotifyIconW(NIM_DELETE, &data);
      DestroyWindow(window);
      return 0;
    }
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

void tray_thread() {
  TrayProcessState& state = tray_state();
  const TrayConfig& config = stored_config();
  HINSTANCE module = GetModuleHandleW(nullptr);
  std::wstring class_name = to_wide(tray_window_class(config.app_name));
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.style = CS_DBLCLKS;
  window_class.lpfnWndProc = tray_wnd_proc;
  window_class.hInstance = module;
  window_class.lpszClassName = class_name.c_str();
  RegisterClassExW(&window_class);
  // Registered before the window is created, so the id is set before the window can receive any
  // broadcast.
  state.taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  // Zero size, no style and no parent, so the window is top-level yet never visible.
  HWND window = CreateWindowExW(0, class_name.c_str(), to_wide(config.app_name).c_str(), 0, 0, 0, 0,
                                0, nullptr, nullptr, module, nullptr);
  if (window == nullptr) return;
  state.window = window;
  add_tray_icon(window);
  MSG message{};
  // GetMessageW returns 0 for WM_QUIT and -1 on error, and both end the loop and the thread.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

}  // namespace

TrayAvailability tray_availability() { return {}; }

void start_tray(TrayConfig config) {
  TrayProcessState& state = tray_state();
  {
    std::lock_guard<std::mutex> guard(state.lock);
    // A repeated call returns without starting anything, and the first configuration is kept.
    if (state.config) return;
    state.config = std::move(config);
  }
  spawn_detached_thread(tray_thread);
  // The watcher thread gets its own copies of the name and the visibility callback.
  std::string name = state.config->app_name;
  std::function<bool()> visible = state.config->window_visible;
  spawn_detached_thread([name, visible] { run_window_watcher(name, visible, tray_state().window_shown, nullptr, nullptr); });
}

void tray_notify(std::string title, std::string text) {
  put_pending_balloon({std::move(title), std::move(text)});
  // Before the window exists the balloon only stays stored, and the next kBalloonMessage shows it.
  if (HWND window = tray_state().window.load()) PostMessageW(window, kBalloonMessage, 0, 0);
}

void close_tray() {
  if (HWND window = tray_state().window.load()) PostMessageW(window, WM_CLOSE, 0, 0);
}

}  // namespace kq
