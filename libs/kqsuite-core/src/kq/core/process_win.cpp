/*
 * Runs a program without a window and with stdin from NUL, collecting stdout and stderr through
 * overlapped named pipes under a time limit, and also lists, kills and elevates processes.
 * run_child resolves the program to a full path, builds the command line with
 * windows_command_line, creates the pipes and starts the process suspended so it can join a job
 * before running. It then waits on the pending read events and the process handle with
 * WaitForMultipleObjects, drains output for a bounded time after exit, and ends the job on
 * time-out. Each PipeReader goes through start_read, then finish_read for each completed read,
 * then cancel_read before it is destroyed.
 */
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cwctype>

#include "kq/core/paths.h"
#include "kq/core/process.h"
#include "kq/core/wide.h"
#include "kq/os_error.h"

namespace kq {
namespace {

using Clock = std::chrono::steady_clock;

// After the child has ended, output still arriving from processes it left behind (which hold
// its pipes) is read for this long at most.
constexpr std::chrono::milliseconds kDrainAfterExit{2000};

// Owns a HANDLE; both null and INVALID_HANDLE_VALUE count as none, since Win32 calls return one or
// the other on failure.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  void reset(HANDLE handle = nullptr) {
    if (valid()) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// The first call only reports the needed size; the list then lives in buffer_. get() is null when
// either step fails, and run_child then uses plain startup info.
class AttributeList {
 public:
  explicit AttributeList(DWORD count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    buffer_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (size == 0 || !InitializeProcThreadAttributeList(list_, count, 0, &size)) list_ = nullptr;
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Result for a child that never ran: code -1 and the system's text for the error.
CommandOutput start_failure(DWORD code) {
  CommandOutput result;
  result.code = -1;
  result.output = os_error_text(static_cast<int>(code));
  return result;
}

// GetSystemDirectoryW returns 0 on failure or the needed size when the buffer is too small; both
// cases use a fixed path.
std::wstring system_folder() {
  wchar_t buffer[MAX_PATH + 1];
  UINT length = GetSystemDirectoryW(buffer, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) return L"C:\\Windows\\System32";
  return std::wstring(buffer, length);
}

// The file to start: a program named without a folder comes from the system folder only.
std::wstring resolve_program(std::string_view program) {
  std::wstring wide = to_wide(program);
  // A name with a separator or a drive colon is used as given.
  if (wide.find_first_of(L"\\/:") != std::wstring::npos) return wide;
  std::wstring lower = wide;
  for (wchar_t& c : lower) c = static_cast<wchar_t>(std::towlower(c));
  // The comparison is case-insensitive through towlower; any spelling of powershell maps to the
  // Windows PowerShell executable.
  if (lower == L"powershell" || lower == L"powershell.exe") {
    return system_folder() + L"\\WindowsPowerShell\\v1.0\\powershell.exe";
  }
  std::wstring path = system_folder() + L"\\" + wide;
  // A name without a dot gets ".exe": "cmd" becomes "<system folder>\cmd.exe", while "tool.v2" is
  // left unchanged.
  if (wide.find(L'.') == std::wstring::npos) path += L".exe";
  return path;
}

// One end of a byte pipe that this process reads with overlapped I/O, so that both output
// streams and the child's end can be waited for together.
struct PipeReader {
  Handle read;
  Handle event;
  OVERLAPPED overlapped{};
  char buffer[65536];
  std::string bytes;
  bool open = true;
  bool pending = false;
};

// The name joins the process id, a counter and the tick count. FIRST_PIPE_INSTANCE makes creation
// fail instead of joining an existing pipe of that name. The child end is write-only and
// inheritable; this end has no security attributes and is not inherited. The event is manual-reset
// and starts unset.
bool create_pipe(PipeReader& reader, Handle& child_end) {
  static std::atomic<unsigned long> counter{0};
  std::wstring name = L"\\\\.\\pipe\\kq-helper-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(counter.fetch_add(1)) + L"-" +
                      std::to_wstring(GetTickCount64());
  reader.read.reset(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536,
      65536, 0, nullptr));
  if (!reader.read.valid()) return false;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  child_end.reset(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!child_end.valid()) return false;
  reader.event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  return reader.event.valid();
}

// Starts the next read, or marks the pipe closed when every writer has gone.
void start_read(PipeReader& reader) {
  while (reader.open && !reader.pending) {
    // Reset before each read so the signal from the previous read is not taken as a new
    // completion.
    ResetEvent(reader.event.get());
    reader.overlapped = OVERLAPPED{};
    reader.overlapped.hEvent = reader.event.get();
    // A read that completes at once also counts as pending: its event is set, and finish_read
    // collects the bytes through GetOverlappedResult.
    if (ReadFile(reader.read.get(), reader.buffer, sizeof reader.buffer, nullptr,
                 &reader.overlapped) ||
        GetLastError() == ERROR_IO_PENDING) {
      reader.pending = true;
      return;
    }
    // Any other failure, such as a broken pipe once every writer has closed, ends the reader.
    reader.open = false;  // broken pipe: every writer has gone
  }
}

// Collects a finished read and starts the next one.
void finish_read(PipeReader& reader) {
  DWORD got = 0;
  reader.pending = false;
  if (GetOverlappedResult(reader.read.get(), &reader.overlapped, &got, FALSE)) {
    reader.bytes.append(reader.buffer, got);
    start_read(reader);
  } else {
    reader.open = false;
  }
}

// After CancelIoEx, the blocking GetOverlappedResult waits until the system no longer writes into
// buffer and overlapped; bytes that arrived before the cancel are still kept.
void cancel_read(PipeReader& reader) {
  if (!reader.pending) return;
  CancelIoEx(reader.read.get(), &reader.overlapped);
  DWORD got = 0;
  if (GetOverlappedResult(reader.read.get(), &reader.overlapped, &got, TRUE)) {
    reader.bytes.append(reader.buffer, got);
  }
  reader.pending = false;
}

CommandOutput run_child(std::string_view program, const std::vector<std::string>& args,
                        std::chrono::milliseconds timeout) {
  std::wstring file = resolve_program(program);
  Result<std::string> line = windows_command_line(from_wide(file), args);
  // A command line that windows_command_line cannot build is reported as an invalid parameter.
  if (!line) return start_failure(ERROR_INVALID_PARAMETER);
  std::wstring command_line = to_wide(*line);

  PipeReader out, err;
  Handle out_child, err_child;
  if (!create_pipe(out, out_child) || !create_pipe(err, err_child)) {
    return start_failure(GetLastError());
  }
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!input.valid()) return start_failure(GetLastError());

  // Only these three handles reach the child.
  HANDLE inherited[3] = {input.get(), out_child.get(), err_child.get()};
  AttributeList attributes(1);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = out_child.get();
  startup.StartupInfo.hStdError = err_child.get();
  // Started suspended so the job holds the child before it can start anything; ResumeThread
  // follows the job assignment.
  DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT;
  // Without the attribute list, the child inherits every inheritable handle of this process, since
  // bInheritHandles is TRUE.
  if (attributes.get() != nullptr &&
      UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                sizeof inherited, nullptr, nullptr)) {
    startup.lpAttributeList = attributes.get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  PROCESS_INFORMATION info{};
  // The command line goes through .data() because CreateProcessW needs a writable buffer.
  if (!CreateProcessW(file.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                      nullptr, &startup.StartupInfo, &info)) {
    return start_failure(GetLastError());
  }
  Handle process(info.hProcess), thread(info.hThread);
  // A job holds the child and whatever it starts, so a time-out ends all of them.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  // If the process cannot join the job, the job is dropped, and a time-out ends only the child
  // itself.
  if (job.valid() && !AssignProcessToJobObject(job.get(), process.get())) job.reset();
  ResumeThread(thread.get());
  // This process's copies of the child ends must close, or the pipes would not break once the
  // child and its descendants exit.
  out_child.reset();
  err_child.reset();
  input.reset();

  const Clock::time_point deadline = Clock::now() + timeout;
  Clock::time_point drain_until = Clock::time_point::max();
  bool exited = false;
  CommandOutput result;
  start_read(out);
  start_read(err);

  for (;;) {
    const Clock::time_point now = Clock::now();
    if (exited && !out.open && !err.open) break;
    if (exited && now >= drain_until) break;
    // Ends the job, then the process itself, and waits at most 5 s for it; output read so far is
    // kept.
    if (!exited && now >= deadline) {
      if (job.valid()) TerminateJobObject(job.get(), 1);
      TerminateProcess(process.get(), 1);
      WaitForSingleObject(process.get(), 5000);
      result.timed_out = true;
      break;
    }
    HANDLE waits[3];
    PipeReader* readers[3] = {nullptr, nullptr, nullptr};
    DWORD count = 0;
    // Only readers with a read in flight have an event to wait on; readers maps a wait index back
    // to its reader.
    for (PipeReader* reader : {&out, &err}) {
      if (reader->pending) {
        readers[count] = reader;
        waits[count++] = reader->event.get();
      }
    }
    const DWORD process_slot = count;
    // The process handle is waited on only before exit: once signalled it stays signalled and
    // would end every later wait at once.
    if (!exited) waits[count++] = process.get();
    const Clock::time_point until = exited ? drain_until : deadline;
    // 1 ms is added because the cast truncates; the clamp keeps the value below 0xFFFFFFFF
    // (INFINITE) within the DWORD timeout.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    DWORD signalled = WaitForMultipleObjects(
        count, waits, FALSE, static_cast<DWORD>(std::min<long long>(wait, 0x7FFFFFFF)));
    if (signalled == WAIT_TIMEOUT) continue;
    if (signalled >= WAIT_OBJECT_0 + count) break;  // WAIT_FAILED: stop reading
    DWORD index = signalled - WAIT_OBJECT_0;
    if (!exited && index == process_slot) {
      exited = true;
      // The drain runs 2 s from when the exit was noticed.
      drain_until = Clock::now() + kDrainAfterExit;
    } else if (readers[index] != nullptr) {
      finish_read(*readers[index]);
    }
  }
  cancel_read(out);
  cancel_read(err);

  result.output = join_command_output(out.bytes, err.bytes);
  if (result.timed_out) {
    result.code = -1;
    if (!result.output.empty() && result.output.back() != '\n') result.output += '\n';
    result.output += timeout_text(timeout);
  } else {
    DWORD code = 0;
    // A failed query gives 0xFFFFFFFF, which is -1 as int32.
    if (!GetExitCodeProcess(process.get(), &code)) code = 0xFFFFFFFF;
    result.code = static_cast<std::int32_t>(code);
  }
  return result;
}

}  // namespace

CommandOutput run_hidden(std::string_view program, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout) {
  return run_child(program, args, timeout);
}

CommandOutput run_powershell(const std::vector<std::string>& args,
                             std::chrono::milliseconds timeout) {
  std::vector<std::string> full = {"-NoProfile", "-ExecutionPolicy", "Bypass"};
  const std::vector<std::string> utf8 = powershell_utf8_args(args);
  full.insert(full.end(), utf8.begin(), utf8.end());
  // Goes through resolve_program, so the PowerShell under the system folder is used, not one from
  // PATH.
  return run_child("powershell", full, timeout);
}

bool running_as_admin() { return IsUserAnAdmin() != FALSE; }

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> entries;
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return entries;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  // Empty when there is no first entry; dwSize is set again before each next call.
  if (!Process32FirstW(snapshot.get(), &entry)) return entries;
  do {
    std::wstring_view name(entry.szExeFile, std::size(entry.szExeFile));
    entries.push_back({static_cast<std::uint32_t>(entry.th32ProcessID), from_wide(name)});
    entry.dwSize = sizeof entry;
  } while (Process32NextW(snapshot.get(), &entry));
  return entries;
}

// Opens the process for termination only; when it cannot be opened, nothing happens. Exit code 0.
void terminate_process(std::uint32_t pid) {
  Handle process(OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
  if (!process.valid()) return;
  TerminateProcess(process.get(), 0);
}

// The "runas" verb asks for elevation of this executable, started in its folder. ShellExecuteW
// returns a value above 32 on success, so true means the start was accepted.
bool relaunch_elevated(const std::vector<std::string>& args) {
  std::optional<std::filesystem::path> self = exe_path();
  std::wstring file = self ? self->native() : std::wstring();
  std::wstring parameters = to_wide(elevated_parameters(args));
  std::wstring folder = exe_dir().native();
  HINSTANCE result = ShellExecuteW(nullptr, L"runas", file.c_str(), parameters.c_str(),
                                   folder.c_str(), SW_SHOWNORMAL);
  return reinterpret_cast<INT_PTR>(result) > 32;
}

void show_uninstalled_message() {
  std::wstring text = to_wide(kUninstalledText);
  std::wstring caption = to_wide(kUninstalledCaption);
  MessageBoxW(nullptr, text.c_str(), caption.c_str(), MB_ICONINFORMATION);
}

}  // namespace kq
