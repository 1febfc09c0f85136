// A real back end for tests: the backend thread (`backend_main`, with its
// automatic login) serving the real dispatcher's jobs, on a data folder of its
// own taken from a HOME of its own. Destroying it closes the job queue, which
// ends the thread; a new one on the same folder is a restart of the program.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "app/backend.h"
#include "app/commands.h"
#include "tests/support/relay_process.h"

namespace tessarin::app::testing {

using Json = nlohmann::json;
using Answer = shell::Reply::Answer;
using tessarin::testing::RelayProcess;
using tessarin::testing::TempFolder;

// The per-user key of "remember" lives in the configuration folder: tests keep
// it in a folder of their own rather than the real user's.
inline void use_own_config_folder() {
  static TempFolder config("app-config");
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
}

// A HOME with the data folder made the way start-up makes it.
class Home {
 public:
  explicit Home(const std::string& tag) : home_(tag) {
    data_ = data_folder_from([this](const char* name) -> const char* {
      return std::string_view(name) == "HOME" ? home_.path().c_str() : nullptr;
    });
    (void)create_data_folder(data_);
  }
  const std::filesystem::path& data() const { return data_; }

 private:
  TempFolder home_;
  std::filesystem::path data_;
};

class RunningBackend {
 public:
  explicit RunningBackend(std::filesystem::path data_dir) {
    use_own_config_folder();
    auto [tx, rx] = make_job_queue();
    state_ = std::make_unique<AppState>(std::move(tx));
    thread_ = std::thread([rx = std::move(rx), data_dir = std::move(data_dir)]() mutable {
      backend_main(std::move(rx), std::move(data_dir));
    });
  }
  ~RunningBackend() {
    state_.reset();
    thread_.join();
  }
  RunningBackend(const RunningBackend&) = delete;
  RunningBackend& operator=(const RunningBackend&) = delete;

  // One command through the dispatcher, as the page sends it; the future
  // holds its answer.
  std::future<Answer> dispatch(const std::string& name, Json args = Json::object()) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    shell::Invocation invocation{name, std::move(args),
                                 shell::Reply([promise](Answer answer) { promise->set_value(std::move(answer)); })};
    if (!dispatch_command(*state_, runtime_, invocation)) promise->set_value(std::unexpected("not dispatched: " + name));
    return future;
  }

  // One command, waiting for its answer.
  Answer call(const std::string& name, Json args = Json::object()) {
    auto future = dispatch(name, std::move(args));
    if (future.wait_for(std::chrono::minutes(3)) != std::future_status::ready) {
      return std::unexpected("no answer from " + name);
    }
    return future.get();
  }

  // `work` as a job on this back end's thread, through the same queue.
  std::future<Answer> queue(Work work) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    queue_job(*state_,
              Job(std::move(work), [promise](CommandResult result) { promise->set_value(std::move(result)); }));
    return future;
  }
  Answer run(Work work) { return queue(std::move(work)).get(); }

  // The answer of a command that must succeed.
  Json ok(const std::string& name, Json args = Json::object()) {
    auto answer = call(name, args);
    EXPECT_TRUE(answer) << name << " " << args.dump() << ": " << (answer ? "" : answer.error());
    return answer ? *answer : Json();
  }

  // The error text of a command that must fail.
  std::string error(const std::string& name, Json args = Json::object()) {
    auto answer = call(name, args);
    EXPECT_FALSE(answer) << name << " " << args.dump() << " answered " << (answer ? answer->dump() : "");
    return answer ? std::string() : answer.error();
  }

 private:
  shell::TaskRunner runtime_{4};
  std::unique_ptr<AppState> state_;
  std::thread thread_;
};

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace tessarin::app::testing
