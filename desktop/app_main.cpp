// The desktop application, the module the process entry loads in normal
// mode: the local server shown in the window; without a display, the server
// alone.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "desktop/app_dirs.hpp"
#include "desktop/build_settings.hpp"
#include "desktop/keychain.hpp"
#include "desktop/secret_service.hpp"
#include "desktop/settings.hpp"
#include "desktop/window.hpp"
#ifdef VELK_TEST_SEAMS
#include "desktop/test_seams.hpp"
#endif
#include "src/context/config.hpp"
#include "src/app/startup.hpp"
#include "src/support/blocking.hpp"
#include "src/support/log.hpp"
#include "src/support/runtime.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

[[noreturn]] void fatal(std::string_view message, std::string_view error) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(message.size()), message.data(),
               static_cast<int>(error.size()), error.data());
  std::exit(1);
}

// Executables inside a bundle find the client files in its resources.
void enter_bundle_resources() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  if (auto resources = velk::desktop::bundle_resources(exe)) fs::current_path(*resources, ec);
}

std::shared_ptr<velk::desktop::KeychainKey> keychain_key(const fs::path& data_dir) {
  using namespace velk::desktop;
  auto keyring = secret_service_store(std::string(build::kAppId), std::string(kSealKeyAccount));
  auto file = std::make_unique<FileSecretStore>(data_dir / "seal-key");
  return std::make_shared<KeychainKey>(std::make_unique<FallbackSecretStore>(std::move(keyring), std::move(file)));
}

template <class T>
asio::awaitable<void> keep(asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int velk_app_main(int argc, char** argv) {
  enter_bundle_resources();
  const auto env = velk::context::config::process_env();
  const auto data_dir = velk::desktop::data_dir(env, velk::desktop::build::kAppId);
  if (!data_dir) fatal("error while running VELK", "no application data directory (HOME is not set)");
  std::error_code ec;
  fs::create_directories(*data_dir, ec);
  ::chmod(data_dir->c_str(), 0700);  // the sealed session and the web view's cookies

  // The environment is written here, before any other thread exists.
  if (auto config_dir = velk::desktop::config_dir(env, velk::desktop::build::kAppId))
    velk::desktop::apply_cache_config(*config_dir);
  const bool windowed = velk::desktop::open_display(&argc, &argv);
#ifndef VELK_TEST_SEAMS
  // Without a window nobody is shown what went wrong: warnings and errors
  // go to standard error (no event carries a secret).
  std::shared_ptr<void> log_sink;
  if (!windowed) log_sink = velk::support::log::add_stderr_sink(velk::support::log::Level::Warn);
#endif
  auto key = keychain_key(*data_dir);
  std::optional<velk::context::config::Config> read_config;
  try {
    read_config = velk::context::config::Config::from_env();
  } catch (const velk::context::config::SettingError& e) {
    fatal("error in the settings", e.what());
  }
  auto config = std::move(*read_config);

  // The server is started (port bound, the session's restore under way)
  // before anything else runs on the loop.
  asio::io_context io;
#ifdef VELK_TEST_SEAMS
  velk::desktop::test_seams::log_to_stderr();
  auto starting = velk::app::start_local_persistent(io, std::move(config), *data_dir, key,
                                               velk::desktop::test_seams::start_seams(env));
#else
  auto starting = velk::app::start_local_persistent(io, std::move(config), *data_dir, key);
#endif
  std::optional<velk_core::Result<velk::app::local_server::LocalHandle, std::string>> started;
  auto keeper = keep(std::move(starting), started);
  bool done = false;
  asio::co_spawn(io, std::move(keeper), [&done](std::exception_ptr) { done = true; });
  while (!done && io.run_one() > 0) {
  }
  if (!started) fatal("local server failed to start", "start-up did not finish");
  auto& handle = *started;
  if (!handle) fatal("local server failed to start", handle.error());

  if (!windowed) {
    // No display: the server alone, until the process is stopped. The local
    // token is the window's to present; it is not printed.
    std::printf("velk: local server on http://%s:%u/\n", handle->addr.address.c_str(),
                static_cast<unsigned>(handle->addr.port));
    std::fflush(stdout);
    velk::support::runtime::run(io, velk::support::runtime::default_threads());
    return 0;
  }

  // The server and its tasks on the runtime's pool, the window on this thread.
  auto work = asio::make_work_guard(io);
  velk::support::runtime::Runners runtime(io, velk::support::runtime::default_threads());
  const int status = velk::desktop::run_main_window({handle->addr.port, handle->token, *data_dir});
  work.reset();
  io.stop();
  runtime.join();
  // A sealed-session write still finishing on the blocking-work pool lets
  // go of the loop before the loop goes.
  velk::support::blocking::drain();
  return status;
}
