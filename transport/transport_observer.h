// Warns when content fetched from another node crossed an overlay-network relay, or when its path
// cannot be told. The paths come from the overlay tool's status ("tailscale status --json"),
// read once at install and then on a poller thread; a lookup on the read path is one map probe
// under a read lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kernel/core/file_watch.h"

namespace spdlog {
class logger;
}

namespace torvi::kernel {
class Kernel;
}

namespace torvi::transport::transport_observer {

struct TransportPath {
  enum class Kind : std::uint8_t { Direct, Relay, Unknown };
  Kind kind = Kind::Unknown;
  std::string via;  // the relay's name, for Relay

  static TransportPath direct() { return {Kind::Direct, {}}; }
  static TransportPath relay(std::string name) { return {Kind::Relay, std::move(name)}; }
  static TransportPath unknown() { return {Kind::Unknown, {}}; }
  bool operator==(const TransportPath&) const = default;
};

class TransportPathResolver {
 public:
  virtual ~TransportPathResolver() = default;
  virtual TransportPath resolve(std::string_view remote_addr) const = 0;
};

// Overlay address (an IP as the tool prints it) to path.
using PathTable = std::unordered_map<std::string, TransportPath>;

// The table the tool's JSON status gives: empty unless the text is one JSON object with a
// "Peer" object; each peer's "TailscaleIPs" texts map to Direct when its "CurAddr" is a
// non-empty text, else to Relay when its "Relay" is, else to Unknown. Peers are taken in the
// byte order of their member names, so for an address listed twice the last one wins.
PathTable parse_status(std::string_view json);

// The output of one run of a status command, or nothing when it could not be started, did not
// exit successfully within its limit, or printed more than it may.
using StatusCommand = std::function<std::optional<std::string>()>;

struct CommandOptions {
  std::string program = "tailscale";
  std::vector<std::string> args = {"status", "--json"};
  // Where a program name without a slash is looked for (absolute entries only: relative ones
  // would depend on the working directory); absent: this process's PATH.
  std::optional<std::string> search_path;
  // A run still going after this is killed (SIGKILL) and reaped, and counts as failed.
  std::chrono::milliseconds limit{10'000};
  std::size_t max_output_bytes = 16u * 1024 * 1024;
};

// Runs the program (a child of its own through subprocess/) with the process's environment, no
// input, standard error read and discarded, and waits for it (only for it: no other child is
// ever reaped here). Output still in the pipe when it exits is taken; a leftover process of its
// own that keeps the pipe open is not waited for.
std::optional<std::string> run_command(const CommandOptions& options);

struct ResolverOptions {
  std::chrono::milliseconds interval{30'000};
  CommandOptions command;
  // Replaces running `command` (tests); empty: run_command(command).
  StatusCommand run;
  // Called on the poller thread when it ends because the resolver is gone (tests).
  std::function<void()> on_poller_exit;
};

class TailscaleResolver final : public TransportPathResolver {
 public:
  struct Paths {
    mutable std::shared_mutex mu;
    PathTable table;
  };

  // Starts the poller thread "transport-observer/tailscale-poller", then refreshes once on the
  // calling thread (bounded by the command's limit), and answers the resolver.
  static std::shared_ptr<TailscaleResolver> spawn(ResolverOptions options = {});

  // Drops a port (after the last colon) and leading "http://" then "https://" prefixes, and
  // looks the rest up; Unknown when absent.
  TransportPath resolve(std::string_view remote_addr) const override;

  // One run of the status command: a failed run keeps the table, any output replaces it whole.
  static void refresh_paths(Paths& paths, const StatusCommand& run);

 private:
  explicit TailscaleResolver(std::shared_ptr<Paths> paths) : paths_(std::move(paths)) {}
  std::shared_ptr<Paths> paths_;
};

class TransportObserverService final : public kernel::MutationObserver {
 public:
  // Logs to `logger`, or to the "transport_observer" target (the default logger when that is
  // not set up) when null.
  explicit TransportObserverService(std::shared_ptr<TransportPathResolver> resolver,
                                    std::shared_ptr<spdlog::logger> logger = nullptr);
  void on_mutation(const kernel::FileEvent& event) override;

 private:
  static constexpr std::size_t kMaxUnclassifiedNoted = 4096;
  std::shared_ptr<TransportPathResolver> resolver_;
  std::shared_ptr<spdlog::logger> logger_;
  // Remote addresses already reported as unclassified.
  std::mutex unclassified_mu_;
  std::unordered_set<std::string> unclassified_;
};

inline constexpr const char* kObserverName = "transport-observer";
inline constexpr const char* kLogTarget = "transport_observer";

// Spawns the resolver and registers the observer for RemoteFetch events under
// "transport-observer". Once per daemon.
void install(kernel::Kernel& kernel, ResolverOptions options = {});

}  // namespace torvi::transport::transport_observer
