// Entry of the node daemon and operator tool: parse the command line, set up logging, build the
// main runtime and run the dispatcher on it. The dispatcher's result is the exit status.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/platform/platform.h"
#include "profiles/cluster/args.h"
#include "profiles/cluster/dispatch.h"
#include "profiles/cluster/error_report.h"
#include "profiles/cluster/logging.h"

namespace {

namespace cluster = torvi::profile::cluster;

// A write to a closed pipe must fail with an error, not end the process; and a closed standard
// descriptor must not be taken by the first file the program opens.
void prepare_process() {
  std::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int n = ::open("/dev/null", O_RDWR);
      if (n >= 0 && n != fd) {
        ::dup2(n, fd);
        ::close(n);
      }
    }
  }
}

void write_out(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// Builds the main runtime (the processors online as workers, at least 2; up to 512 blocking
// threads; all named "torvid-cluster") and runs the dispatcher with the main thread entered into
// it. The logging guard is released before the runtime shuts down. A one-shot command runs its
// steps on the blocking pool and mostly never touches the workers, so for it they start only when
// something uses the runtime's executor.
cluster::CliResult run_on_main_runtime(cluster::Args args, cluster::BuiltinServices builtin,
                                       cluster::logging::LogGuard& guard, bool daemon) {
  const unsigned workers = cluster::main_worker_count(::sysconf(_SC_NPROCESSORS_ONLN));
  torvi::rt::RuntimeOptions options = cluster::main_runtime_options(workers);
  options.start_workers_on_demand = !daemon;
  auto runtime = torvi::rt::Runtime::create(std::move(options));
  if (!runtime) {
    guard.release();
    return std::unexpected(
        cluster::CliError{"failed to build the main runtime", {runtime.error()}});
  }
  cluster::CliResult result;
  {
    const torvi::rt::Handle handle = (*runtime)->handle();
    auto entered = handle.enter();
    result = cluster::cli_dispatch(std::move(args), std::move(builtin), cluster::default_handlers(),
                                   handle);
  }
  guard.release();
  (*runtime)->shutdown();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  prepare_process();
  cluster::BuiltinServices builtin = cluster::make_builtin_services();

  std::vector<std::string> argv_v(argv, argv + argc);
  auto parsed = cluster::parse_command_line(argv_v);
  if (!parsed) {
    write_out(stderr, parsed.error().render());
    return 2;
  }
  if (parsed->what != cluster::ParsedCommandLine::What::Run) {
    write_out(stdout, parsed->text);
    return 0;
  }

  // The daemon road (no subcommand, or serve-local) logs to its log and never to stderr.
  const bool daemon = !cluster::logs_to_stderr(parsed->args);
  // Before any thread allocates: large peer replies then reuse memory instead of faulting it in,
  // and a one-shot command's many short-lived threads share one heap.
  (void)torvi::platform::apply_allocator_policy(daemon ? torvi::platform::kLargeTransferAllocatorPolicy
                                                       : torvi::platform::kCommandAllocatorPolicy);
  // A one-shot command's own progress is logged only when TORVI_LOG asks for it: by default its
  // standard error holds its notes and whatever needs the operator (warnings, errors).
  cluster::logging::LogGuard guard = cluster::logging::install_tracing(
      !daemon,
      daemon ? cluster::logging::kDefaultDirectives : cluster::logging::kCommandDefaultDirectives);
  cluster::CliResult result =
      run_on_main_runtime(std::move(parsed->args), std::move(builtin), guard, daemon);
  // Queued log lines are out before the report, which never goes through the log.
  guard.release();
  if (!result) write_out(stderr, cluster::render_error_report(result.error()));
  return result ? 0 : 1;
}
