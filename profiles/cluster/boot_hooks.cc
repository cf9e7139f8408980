/*
 * Turns applied raft commands and listed or reported records into live state. Both observer
 * factories filter entries through the same namespace test; one then drops a cached key, the other
 * starts a refresh. SerialRefresher folds requests made during a run into one further run, by two
 * flags under its mutex. The anchor loader hands the verifier everything that decoded in a single
 * call, and its result goes to the logging function, which picks wording and level. The zone merge
 * stands apart and touches nothing but its input.
 */
#include "profiles/cluster/boot_hooks.h"

#include "auth/provider.h"
#include "profiles/cluster/logging.h"

namespace torvi::profile::cluster {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger("torvi_cluster"); }

}  // namespace

std::optional<std::string> control_state_key(const raft::Command& command, std::string_view ns) {
  // A matching command kind in another namespace ends at the same nullopt as an unrelated command,
  // so callers need only one test.
  if (const auto* put = command.get_if<raft::Command::PutControlState>()) {
    if (put->ns == ns) return put->key;
  } else if (const auto* del = command.get_if<raft::Command::DeleteControlState>()) {
    if (del->ns == ns) return del->key;
  }
  return std::nullopt;
}

raft::ApplyObserver auth_invalidation_hook(std::shared_ptr<auth::ApiKeyAuthProvider> provider) {
  // The zone's observer list must not own the provider: through its key store the provider
  // reaches the kernel, whose auth-store slot holds this very zone.
  return [weak = std::weak_ptr<auth::ApiKeyAuthProvider>(provider)](const raft::AppliedEntry& e) {
    auto key = control_state_key(e.command, kAuthNamespace);
    if (!key) return;
    if (auto provider = weak.lock()) provider->invalidate(*key);
  };
}

raft::ApplyObserver foreign_ca_change_hook(std::function<void()> start_refresh) {
  return [start = std::move(start_refresh)](const raft::AppliedEntry& e) {
    if (control_state_key(e.command, kForeignCaNamespace)) start();
  };
}

std::shared_ptr<SerialRefresher> SerialRefresher::create(rt::Handle pool,
                                                         std::function<void()> refresh) {
  // make_shared cannot reach the private constructor, hence the plain new.
  return std::shared_ptr<SerialRefresher>(new SerialRefresher(std::move(pool), std::move(refresh)));
}

void SerialRefresher::request() {
  {
    std::lock_guard lk(mu_);
    // The flag is set under the lock that run() holds while it decides to stop, so no request can
    // slip in between that decision and running_ going false. Three requests during one run still
    // set one flag.
    if (running_) {
      again_ = true;
      return;
    }
    running_ = true;
  }
  // The job's own shared pointer keeps the refresher alive until run() returns, even if every
  // caller has let go of it.
  auto self = shared_from_this();
  pool_.spawn_blocking([self] { self->run(); });
}

void SerialRefresher::run() {
  for (;;) {
    try {
      // Called without the mutex, so request() does not wait for a refresh to finish.
      refresh_();
    } catch (...) {
      // A failed refresh keeps the verifier's set; the next change tries again.
    }
    std::lock_guard lk(mu_);
    if (!again_) {
      running_ = false;
      return;
    }
    // Cleared before the next pass begins, so a request that arrives during that pass asks for yet
    // another one.
    again_ = false;
  }
}

ForeignCaLoad load_foreign_ca_trust(const ControlStateLister& list,
                                    transport_primitives::FederatedClientCertVerifier& verifier) {
  auto entries = list();
  // A failed listing returns before the verifier is touched. An empty listing is no failure: it
  // goes on and hands the verifier an empty set.
  if (!entries) {
    return ForeignCaLoad{ForeignCaLoad::Kind::ListFailed, 0,
                         "foreign-ca store backend: " + entries.error()};
  }
  std::vector<transport_primitives::ForeignCaAnchor> anchors;
  for (const auto& [key, value] : *entries) {
    auto anchor = transport_primitives::ForeignCaAnchor::decode(std::string_view(value));
    if (!anchor) {
      log()->warn("foreign-ca anchor did not decode: {}: {}; skipped, the others load", key,
                  anchor.error().to_string());
      continue;
    }
    anchors.push_back(std::move(*anchor));
  }
  if (auto ok = verifier.set_foreign_cas(anchors); !ok) {
    // The count holds decoded anchors only; entries skipped above are not in it.
    return ForeignCaLoad{ForeignCaLoad::Kind::NotUpdated, anchors.size(), ok.error()};
  }
  return ForeignCaLoad{ForeignCaLoad::Kind::Loaded, anchors.size(), {}};
}

void log_foreign_ca_load(const ForeignCaLoad& o, bool at_boot) {
  switch (o.kind) {
    case ForeignCaLoad::Kind::ListFailed:
      if (at_boot) {
        log()->warn("could not list foreign-CA anchors at boot error={}", o.error);
      } else {
        log()->warn("foreign-CA refresh: list failed error={}", o.error);
      }
      return;
    case ForeignCaLoad::Kind::NotUpdated:
      if (at_boot) {
        log()->warn("initial foreign-CA trust load failed error={}", o.error);
      } else {
        log()->error(
            "foreign-CA refresh: live verifier NOT updated — admission{}is running on the "
            "previous trust set error={} anchors={}",
            std::string(38, ' '), o.error, o.count);
      }
      return;
    case ForeignCaLoad::Kind::Loaded:
      // A boot that found no anchors logs nothing, and neither does a later refresh that
      // succeeded.
      if (at_boot && o.count > 0) {
        log()->info("loaded registered foreign-CA anchors into the client-cert verifier count={}",
                    o.count);
      }
      return;
  }
}

DiscoveryMerge merge_discovered_zones(const std::vector<std::vector<DiscoveredZone>>& replies) {
  DiscoveryMerge out;
  for (const auto& reply : replies) {
    // Assignment overwrites: "alpha" at /shared followed by "beta" at /shared leaves "beta".
    for (const auto& z : reply) out.mounts[z.mount_path] = z.zone_id;
  }
  for (const auto& [path, zone] : out.mounts) out.zones.push_back(zone);
  return out;
}

}  // namespace torvi::profile::cluster
