// The offline `auth`'s way to the credential zone: the node's zone manager opened on the data
// directory for this one command, the credential zone alone brought up (created as a zone of this
// node when the directory has none), and its "auth" control state as the key store.
#pragma once

#include "profiles/cluster/offline.h"

namespace torvi::profile::cluster {

// Serves only on an ephemeral loopback port while it runs, so an operator's command never takes
// the node's own address. `close` shuts the zone manager down.
CredentialStoreOpener credential_zone_opener();

}  // namespace torvi::profile::cluster
