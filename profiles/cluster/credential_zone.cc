/*
 * Opens the node's zone manager for one offline command and hands back a key store on the
 * requested zone. The steps run in a fixed order: daemon check, open, find or create the zone,
 * wait for a leader, build the store. The returned close function is what shuts the manager down
 * on success.
 */
#include "profiles/cluster/credential_zone.h"

#include <chrono>

#include "profiles/cluster/data_dir_lock.h"
#include "profiles/cluster/zm_opening.h"
#include "raft/control_state_store.h"
#include "raft/zone_handle.h"
#include "raft/zone_manager.h"

namespace torvi::profile::cluster {

CredentialStoreOpener credential_zone_opener() {
  return [](const CommonArgs& args, const std::string& zone) -> std::expected<CredentialStore, CliError> {
    // Checked first so that a running daemon gets an error naming it; other lock conflicts surface
    // as the open failure below.
    if (auto holder = data_dir_holder(args.data_dir); holder && holder->daemon) {
      return std::unexpected(data_dir_in_use_error("offline `auth`", args.data_dir, *holder));
    }
    // Listens on loopback alone, on a port of the system's choosing: nothing reaches an offline run.
    OpeningOptions options;
    options.may_create_ca = false;
    options.serve_on = "127.0.0.1:0";
    auto opened = open_zone_manager(args, std::nullopt, std::vector<std::string>{zone}, process_env_utf8, options);
    if (!opened) {
      return std::unexpected(CliError{
          "offline `auth` could not open the data dir; if the daemon is running, stop it first (it holds an "
          "exclusive lock)",
          {opened.error().message}});
    }
    auto zm = opened->zone_manager;
    // Once the manager is open, each failure must go through here so that it is shut down before
    // the error returns.
    auto fail = [&zm](std::string message) {
      zm->shutdown();
      return std::unexpected(CliError{std::move(message), {}});
    };
    auto handle = zm->get_zone(zone);
    if (!handle) {
      if (auto created = zm->create_zone(zone, {}); !created) {
        return fail("open " + zone + " zone: " + created.error().to_string());
      }
      handle = zm->get_zone(zone);
    }
    if (!handle) return fail(zone + " zone did not open");
    // Minting and revoking are commits, which need a leader.
    if (!handle->wait_for_leader(std::chrono::seconds(10))) {
      return fail(zone + " zone has no leader after 10s -- cannot commit a credential");
    }
    auto store = std::make_shared<raft::ControlStateStore>(zm->runtime_handle(), handle->node(), "auth");
    return CredentialStore{store, [zm] { zm->shutdown(); }};
  };
}

}  // namespace torvi::profile::cluster
