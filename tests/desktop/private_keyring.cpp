/*
 * Runs a real gnome-keyring-daemon on a message bus of its own, so that tests can use the secret
 * store without touching the user's keyring. Construction starts the bus, puts its address into
 * this process's environment, starts a mock prompter and then the keyring, and waits until the
 * keyring answers to its name. After that the methods reach it through libsecret, as the adapter
 * under test does. Answers to prompts are queued before the call that causes the prompt. Setup and
 * keyring errors are thrown as exceptions.
 */
#include "tests/desktop/private_keyring.hpp"

#define GCR_API_SUBJECT_TO_CHANGE
#include <gcr/gcr-base.h>
#include <glib-unix.h>
#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "desktop/secret_service.hpp"
#include "desktop/secret_schema.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace velk::testing {

namespace {

// Used twice, and both must agree: it creates the login keyring at start, and the mock prompter
// types it to unlock that keyring later.
constexpr const char* kPassword = "login keyring password";
constexpr const char* kSecretsName = "org.freedesktop.secrets";

// The adapter's schema, to read its items as they are stored.
const SecretSchema* schema() { return velk::desktop::secret_service_schema(); }

// Throws instead of using a fatal gtest assertion, which would need a function returning void.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("private keyring: " + what); }

// `argv` started with `env` added to this process's environment, its
// standard input and output on pipes when asked; the pid.
// Its standard error goes to `log`.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int* in, int* out,
            const std::filesystem::path& log) {
  // The extra entries come first, so a lookup from the front finds the private HOME before the
  // inherited one; both stay in the array.
  std::vector<std::string> all(env);
  for (char** e = environ; *e != nullptr; ++e) all.emplace_back(*e);
  // These arrays point into the strings of `all` and `owned`, which must not change until
  // posix_spawn returns.
  std::vector<char*> envp, args;
  for (auto& e : all) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> owned(argv);
  for (auto& a : owned) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
  // Close-on-exec keeps the parent's pipe ends out of the child; the dup2 copies on 0 and 1 stay
  // open. Otherwise the child would hold the write end of its own input and not see it end.
  if (in && (::pipe2(in_pipe, O_CLOEXEC) != 0)) fail("pipe");
  if (out && (::pipe2(out_pipe, O_CLOEXEC) != 0)) fail("pipe");
  if (in) posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  if (out) posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends are closed here. With the write end of its output still open, a reader would
  // wait forever after the child died.
  if (in) {
    ::close(in_pipe[0]);
    *in = in_pipe[1];
  }
  if (out) {
    ::close(out_pipe[1]);
    *out = out_pipe[0];
  }
  if (rc != 0) fail("cannot start " + argv[0]);
  return pid;
}

void stop(pid_t pid) {
  // A pid of -1 means not started; passed to kill, it would signal every process this user may
  // signal.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // Waits for the end, so the process no longer uses its files when this returns.
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// The caller owns the returned reference and must unref it. The open session is what secrets are
// transferred through.
SecretService* service() {
  GError* error = nullptr;
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!s) {
    std::string message = error ? error->message : "no service";
    if (error) g_error_free(error);
    fail(message);
  }
  return s;
}

}  // namespace

// `home` outlives both processes, since the destructor body stops them before members are
// destroyed.
struct PrivateKeyring::Impl {
  TempDir home{"keyring"};
  pid_t bus = -1;
  pid_t daemon = -1;

  Impl() {
    const auto dir = home.path();
    std::filesystem::create_directories(dir / "run");
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    const auto socket = (dir / "bus").string();
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // bus reads it.
    std::ofstream(dir / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << socket
        << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    int out = -1;
    // No service activation on this bus: nothing starts but what we start.
    bus = spawn({"/usr/bin/dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork", "--print-address=1"},
                {}, nullptr, &out, dir / "bus.log");
    std::string address;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') address += c;  // printed once it listens
    ::close(out);
    // Empty means the output ended before a line came. The address must be set before the first
    // use of the session bus here, because GIO shares one connection from then on.
    if (address.empty()) fail("the bus did not start");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    // The prompter the keyring asks, on the bus, in a thread of its own.
    const std::string prompter = gcr_mock_prompter_start();

    int in = -1;
    daemon = spawn({"/usr/bin/gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"},
                   {"HOME=" + dir.string(), "XDG_DATA_HOME=" + (dir / "data").string(),
                    "XDG_RUNTIME_DIR=" + (dir / "run").string(), "DBUS_SESSION_BUS_ADDRESS=" + address,
                    "GNOME_KEYRING_TEST_PROMPTER=" + prompter},
                   &in, nullptr, dir / "keyring.log");
    // The login keyring, made with this password and unlocked.
    [[maybe_unused]] auto written = ::write(in, kPassword, std::strlen(kPassword));
    ::close(in);
    // Comes after the close above, whose end of input tells the daemon that the password is
    // complete.
    wait_for_keyring();
  }

  ~Impl() {
    // Reverse order of the start: the keyring and the prompter both need the bus, so it goes last.
    stop(daemon);
    gcr_mock_prompter_stop();
    stop(bus);
  }

  // Until the keyring owns its name on the bus, or its process ends.
  void wait_for_keyring() const {
    // Watch callbacks arrive in the context that is the thread's default when the watch is made,
    // so this one is pushed first and iterated below.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    struct State {
      bool owned = false, gone = false;
    } state;
    // Also reports a name that is already owned, so a daemon faster than this call is not missed.
    const guint watch = g_bus_watch_name(
        G_BUS_TYPE_SESSION, kSecretsName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) { static_cast<State*>(data)->owned = true; },
        nullptr, &state, nullptr);
    // A pidfd becomes readable when the process ends. It does not reap the process, so stop() can
    // still wait for it.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, daemon, 0));
    GSource* exit = g_unix_fd_source_new(pidfd, G_IO_IN);
    g_source_set_callback(
        exit, G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer data) -> gboolean {
          static_cast<State*>(data)->gone = true;
          return G_SOURCE_REMOVE;
        }),
        &state, nullptr);
    g_source_attach(exit, context);
    while (!state.owned && !state.gone) g_main_context_iteration(context, TRUE);
    // Both watches point at `state` on this stack, so they are removed before returning.
    g_source_destroy(exit);
    g_source_unref(exit);
    ::close(pidfd);
    g_bus_unwatch_name(watch);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (!state.owned) fail("gnome-keyring-daemon ended before it took its name");
  }
};

PrivateKeyring::PrivateKeyring() : impl_(std::make_unique<Impl>()) {}
PrivateKeyring::~PrivateKeyring() = default;

// Built on the first call and shared by later callers, so items and lock state carry over from one
// test to the next.
PrivateKeyring& PrivateKeyring::shared() {
  // Stopped when the program ends, after every test.
  static PrivateKeyring keyring;
  return keyring;
}

std::unique_ptr<desktop::SecretStore> PrivateKeyring::store(const std::string& service_name) const {
  return desktop::secret_service_store(service_name, std::string(desktop::kSealKeyAccount));
}

namespace {

// The keyring the adapter stores into: the default one, here the login
// keyring.
SecretCollection* default_collection(SecretService* s) {
  // The caller owns the returned collection. A null result without an error means that no keyring
  // has the default alias.
  GError* error = nullptr;
  SecretCollection* found =
      secret_collection_for_alias_sync(s, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  if (!found) {
    std::string message = error ? error->message : "none";
    if (error) g_error_free(error);
    fail("no default keyring: " + message);
  }
  return found;
}

// Locks or unlocks the default keyring (unlocking shows a prompt).
void set_locked(bool lock) {
  SecretService* s = service();
  SecretCollection* collection = default_collection(s);
  GList* objects = g_list_append(nullptr, collection);
  GError* error = nullptr;
  if (lock) secret_service_lock_sync(s, objects, nullptr, nullptr, &error);
  else secret_service_unlock_sync(s, objects, nullptr, nullptr, &error);
  // Frees the list cells alone; the collection is released separately. All of this precedes the
  // error check, because fail() throws.
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(s);
  if (error) {
    std::string message = error->message;
    g_error_free(error);
    fail(std::string(lock ? "lock: " : "unlock: ") + message);
  }
}

}  // namespace

void PrivateKeyring::lock() const {
  set_locked(true);
  // Reads the state back, since the lock call can return without an error and still leave the
  // keyring open.
  if (!locked()) fail("the login keyring did not lock");
}

bool PrivateKeyring::locked() const {
  SecretService* s = service();
  SecretCollection* collection = default_collection(s);
  g_object_unref(s);
  const bool is_locked = secret_collection_get_locked(collection);
  g_object_unref(collection);
  return is_locked;
}

void PrivateKeyring::unlock() const {
  // Queued first, because the unlock call blocks until its prompt is answered. Call this on a
  // locked keyring: with no prompt, the answer would stay queued.
  expect_prompts({true});
  set_locked(false);
  if (locked()) fail("the login keyring did not unlock");
}

// Answers are used in order: {false, true} cancels the first prompt and gives the password to the
// second.
void PrivateKeyring::expect_prompts(std::initializer_list<bool> answers) const {
  for (const bool answer : answers) {
    if (answer) gcr_mock_prompter_expect_password_ok(kPassword, nullptr);
    else gcr_mock_prompter_expect_password_cancel();
  }
}

// True while a queued answer is unused, which shows that an expected prompt has not come.
bool PrivateKeyring::prompts_pending() const { return gcr_mock_prompter_is_expecting(); }

// Empty when nothing matches. The search does not ask to unlock, so a locked item fails below
// instead of raising a prompt.
std::optional<PrivateKeyring::Item> PrivateKeyring::item(const std::string& service_name) const {
  SecretService* s = service();
  GHashTable* attributes = secret_attributes_build(schema(), "service", service_name.c_str(), "account",
                                                   std::string(desktop::kSealKeyAccount).c_str(), nullptr);
  GError* error = nullptr;
  GList* items = secret_service_search_sync(
      s, schema(), attributes, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &error);
  g_hash_table_unref(attributes);
  g_object_unref(s);
  if (error) {
    std::string message = error->message;
    g_error_free(error);
    fail("search: " + message);
  }
  std::optional<Item> out;
  // Searching for all matches makes duplicates visible. This check records a failure but goes on
  // with the first item.
  EXPECT_LE(g_list_length(items), 1u) << "several items for " << service_name;
  if (items) {
    auto* found = static_cast<SecretItem*>(items->data);
    SecretValue* value = secret_item_get_secret(found);
    if (!value) fail("the item of " + service_name + " is locked");
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // Copies by length, so zero bytes in the secret survive, and does so before the value is
    // released.
    out = Item{std::string(bytes, length), secret_item_get_created(found), secret_item_get_modified(found)};
    secret_value_unref(value);
  }
  g_list_free_full(items, g_object_unref);
  return out;
}

void PrivateKeyring::put(const std::string& service_name, const std::string& secret) const {
  // Writes through the adapter itself, so the item has the schema and attributes that item()
  // searches for.
  if (!store(service_name)->store(secret)) fail("the item of " + service_name + " was not stored");
}

}  // namespace velk::testing
