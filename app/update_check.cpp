// The start hook: one self-update check per start, on the shell's runtime,
// with the build-time endpoint and release-signing key.
#include <filesystem>

#include "app/backend.h"
#include "app/build_config.h"
#include "app/commands.h"
#include "app/update.h"

namespace tessarin::app {

UpdateConfig build_update_config(const std::filesystem::path& executable) {
  return UpdateConfig{build::kUpdateEndpoint, build::kUpdatePublicKey, build::kVersion, build::kUpdatePlatform,
                      executable};
}

void start_update_check(shell::App& app) {
  app.runtime().spawn([&app, config = build_update_config(app.executable())] {
    update_task(config, UpdateHooks{[&app](const nlohmann::json& payload) { app.emit("update", payload); },
                                    [&app] {
                                      app.restart();
                                      // Returns only when the restart failed: this process goes on.
                                      backend_gate().reopen();
                                    }});
  });
}

}  // namespace tessarin::app
