// Start-up: data folder, its lock, the job queue, the backend thread, then
// the shell with its window until the window closes.
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "app/backend.h"
#include "app/build_config.h"
#include "app/commands.h"
#include "app/gif.h"
#include "app/page_policy.h"
#include "shell/graphics.h"
#include "shell/shell.h"
#include "shell/user_dirs.h"
#include "shell/window_forward.h"

namespace tessarin::app {

std::span<const shell::Asset> page_files();  // generated from app/ui
std::span<const shell::Asset> icon_files();  // generated from icons/

namespace {

// Fatal start-up errors: the message goes to the standard error stream and the
// process ends with status 101.
[[noreturn]] void fatal(const std::string& what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), detail.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

[[noreturn]] void run_app(int argc, char** argv) {
  // While this is the only thread: it changes the environment.
  shell::keep_gl_out_of_this_process();
  // Before anything can replace the program on disk (the self-update does).
  const auto executable = shell::running_executable();
  std::vector<std::string> arguments(argv, argv + argc);
  bool automation = false;
  for (const auto& argument : arguments) automation = automation || argument == "--automation";

  auto folder = data_folder();
  (void)create_data_folder(folder);  // failures surface in the file operations that need it
  // A folder that cannot be locked (it could not be created, or is read-only)
  // cannot be written either, so a second copy has nothing to corrupt there.
  auto lock = lock_data_folder(folder);
  const auto forward_socket = folder / "window";
  if (lock.outcome == LockOutcome::HeldElsewhere) {
    if (shell::ask_window_forward(forward_socket)) {
      std::fprintf(stderr, "Tessarin is already running: its window was brought forward\n");
      std::fflush(stderr);
      std::_Exit(0);
    }
    std::fprintf(stderr, "%s\n", lock.detail.c_str());
    shell::show_startup_error("Tessarin is already running", lock.detail);
    std::fflush(stderr);
    std::_Exit(101);
  }

  auto [job_tx, job_rx] = make_job_queue();
  if (auto spawned = spawn_backend_thread(std::move(job_rx), folder); !spawned) {
    fatal("spawn backend thread", spawned.error());
  }

  // Used by the command handler on the GTK thread for the life of the process.
  auto* state = new AppState(std::move(job_tx));

  shell::ShellConfig config;
  config.application_id = build::kApplicationId;
  config.product_name = build::kProductName;
  config.version = build::kVersion;
  config.window = {build::kWindowLabel, build::kWindowPage, build::kWindowTitle, build::kWindowWidth,
                   build::kWindowHeight, build::kWindowMinWidth, build::kWindowMinHeight};
  config.assets = page_files();
  config.content_security_policy = page_content_security_policy(GIF_MEDIA_PREFIX);
  for (const auto& icon : icon_files()) config.icons.push_back(icon.bytes);
  config.web_data_folder = shell::web_data_folder();
  config.web_cache_folder = shell::web_cache_folder();
  config.automation = automation;
  if (lock.outcome == LockOutcome::Held) config.forward_socket = forward_socket;
  config.arguments = arguments;
  config.executable = executable;
  // The job in hand may be a send between its save and its post: it ends
  // first, and no job starts after it.
  config.before_exit = [] { (void)backend_gate().close(kJobWaitAtExit); };

  auto failure = shell::run_shell(
      config,
      [state](shell::App& app, shell::Invocation& call) { return dispatch_command(*state, app.runtime(), call); },
      [](shell::App& app) { start_update_check(app); });
  fatal("shell", failure);
}

}  // namespace

}  // namespace tessarin::app

int main(int argc, char** argv) { tessarin::app::run_app(argc, argv); }
