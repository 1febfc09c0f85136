// The desktop shell: one GTK window with a WebKitGTK web view showing the
// page from assets embedded in the executable, served at the fixed origin
// tessarin://app/ so that the page's local storage persists in the per-user
// web-data folder.
//
// The page reaches the program through `window.tessarin` (shell/page_api.h).
// Calls named "plugin:..." are the shell's own services; every other call is
// offered to the command handler, which either takes it (and answers it later,
// from any thread) or declines it, and the shell then rejects it with
// "Command <name> not found". Handlers run on the GTK main thread and must
// not block: they hand their work to the runtime (`App::runtime`) or to a
// thread of the program's own at once.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/invocation.h"
#include "shell/task_runner.h"

namespace tessarin::shell {

// One embedded page file, served at tessarin://app/<path>.
struct Asset {
  std::string_view path;  // "index.html", "main.js", ...
  std::string_view bytes;
};

struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

struct ShellConfig {
  std::string application_id;  // reverse-domain name
  std::string product_name;
  std::string version;
  WindowConfig window;
  std::span<const Asset> assets;
  // Sent with every page file: what the page may load and run.
  std::string content_security_policy;
  // PNG images of the window icon, in any sizes.
  std::vector<std::string_view> icons;
  std::filesystem::path web_data_folder;
  std::filesystem::path web_cache_folder;
  // Only with --automation: lets a WebDriver session drive the real window.
  bool automation = false;
  // Where a second copy asks this one to bring its window forward (a socket
  // in the locked data folder); empty: nowhere.
  std::filesystem::path forward_socket;
  // The command line and the installed executable, for `App::restart`.
  std::vector<std::string> arguments;
  std::filesystem::path executable;
  // Runs before the process ends (the window closed, SIGTERM or SIGINT) and
  // before `App::restart` replaces it, with the window already gone in the
  // first case: the program finishes its work in hand there.
  std::function<void()> before_exit;
};

inline constexpr std::string_view kScheme = "tessarin";
inline constexpr std::string_view kOrigin = "tessarin://app";

// The running shell as commands and the start hook see it.
class App {
 public:
  virtual ~App() = default;
  // Emits `event` with `payload` to every listener of the page; from any
  // thread. An event that no listener waits for is lost.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  virtual TaskRunner& runtime() = 0;
  // The installed executable that `restart` starts.
  virtual const std::filesystem::path& executable() const = 0;
  // Starts the installed executable in place of this process (a program
  // replaced on disk since this one started restarts as the new one);
  // returns only when that failed.
  virtual void restart() = 0;
};

using CommandHandler = std::function<bool(App& app, Invocation& call)>;
using StartHook = std::function<void(App& app)>;

// "Command <name> not found".
std::string command_not_found(std::string_view name);

// The MIME type of an embedded file, from its extension.
std::string_view mime_type_of(std::string_view path);

// Whether `uri` is a page of ours (under tessarin://app/): the only pages that
// get the page-side object, may call the program, or may be shown at all.
bool is_page_uri(std::string_view uri);

// The asset for a tessarin:// URI, or nullptr (another host, unknown file).
const Asset* find_asset(std::span<const Asset> assets, std::string_view uri);

// `html` with `policy` as a Content-Security-Policy <meta> element, the first
// element of its head, for a document that reaches the web view without
// response headers; nullopt when it has no "<head>" to put it in.
std::optional<std::string> with_policy_element(std::string_view html, std::string_view policy);

// Builds the window and runs the GTK main loop. When the window closes the
// process ends right there (nothing is joined, nothing waits). Returns only if
// the shell cannot start, with the reason. Call it from the main thread.
std::string run_shell(const ShellConfig& config, CommandHandler handler, StartHook start_hook);

// The path this process was started from, read at start-up: after the file
// has been replaced on disk the kernel's link names the old, deleted file, so
// it is taken before anything can replace it. Empty when it cannot be read.
std::filesystem::path running_executable();

// Replaces the process with a fresh start of `executable` (by path, so a file
// renamed over it since this process started is what runs); returns the
// reason when that fails.
std::string restart_process(const std::filesystem::path& executable, const std::vector<std::string>& arguments);

// Shows a modal error message if a display is available (used before the
// shell exists, for example when another copy holds the data folder).
void show_startup_error(const std::string& title, const std::string& text);

}  // namespace tessarin::shell
