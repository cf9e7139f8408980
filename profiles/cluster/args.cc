/*
 * Describes the program's command line as data and turns a parsed command line into typed values.
 * parse_command_line builds the tree of commands and options, lets cli::parse match the arguments
 * against it, and passes the matches to extract_args, which reads the common options and then
 * hands over to extract_cmd for a subcommand. The two halves meet only in the id strings: an
 * option defined under one id has to be read back under the same id. A mismatch compiles and shows
 * up when the command is run, as a missing argument or an unset value.
 */
#include "profiles/cluster/args.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

namespace torvi::profile::cluster {

using cli::ArgDef;
using cli::CommandDef;
using cli::ErrorKind;
using cli::Matches;
using cli::ParseError;
using cli::ValueKind;

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid. The release comes first, then the plugin ABI number in brackets.
const std::string& version_text() {
  static const std::string text = std::string(kRelease) + " (torvi-cluster 0.1.1, plugin-abi " +
                                  std::to_string(kPluginAbi) + ")";
  return text;
}

// The inverse of parse_join_role. Learner is tested for and everything else reads as voter, so a
// third role would be shown as voter until it gets a branch here.
std::string_view join_role_word(JoinRole r) { return r == JoinRole::Learner ? "learner" : "voter"; }

// Accepts exactly the two words that join_role_word produces, in lower case; another spelling, the
// empty string included, gives no role. The choices listed for the option `--as` must stay the
// same two words.
std::optional<JoinRole> parse_join_role(std::string_view word) {
  if (word == "learner") return JoinRole::Learner;
  if (word == "voter") return JoinRole::Voter;
  return std::nullopt;
}

namespace {

// The names that extract_args takes for a subcommand; they must match the commands built in
// subcommands() one for one. A command that is defined there but absent here would parse, yet
// leave Args without a command, as if none had been typed. The array size has to follow the list
// too: a size larger than the list would add empty names, and the empty string would then count as
// a subcommand.
constexpr std::array<std::string_view, 10> kSubcommands = {
    "share", "auth",         "foreign-ca",  "doctor",       "reset",
    "join",  "remove-voter", "serve-local", "enroll-token", "enroll"};

// The cast to unsigned char is needed because std::toupper is undefined for negative values other
// than EOF, which a plain char can hold. Underscores pass unchanged, so data_dir becomes DATA_DIR.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Derives the spelling of an option from its id, so that most definitions state one name. The id
// subject_id gives the long name subject-id, the value name SUBJECT_ID and the lookup key
// subject_id. The id is moved last because the two derived names are copied from it first. Where
// the typed name must differ from the id, the caller overwrites long_name afterwards.
ArgDef option(std::string id, ValueKind kind, std::string help, std::string long_help = {}) {
  ArgDef a;
  a.long_name = id;
  std::replace(a.long_name.begin(), a.long_name.end(), '_', '-');
  a.value_name = upper(id);
  a.id = std::move(id);
  a.kind = kind;
  a.help = std::move(help);
  // The full stop is added here, so a short help text is written without one. When there is no
  // long text the field keeps its initial state instead of repeating the short help.
  if (!long_help.empty()) a.long_help = a.help + ".\n\n" + long_help;
  return a;
}

// Built as an option and then stripped of its long name, which is what sets it apart from a named
// one. It is also marked required, so an optional positional cannot be made with this helper
// alone.
ArgDef positional(std::string id, ValueKind kind, std::string help, std::string long_help = {}) {
  ArgDef a = option(std::move(id), kind, std::move(help), std::move(long_help));
  a.long_name.clear();
  a.required = true;
  return a;
}

// Takes the definition by value and gives it back changed, so it can wrap a call to option()
// inside a push_back without a named variable.
ArgDef required(ArgDef a) {
  a.required = true;
  return a;
}
// A default is what lets an optional argument be read with need(), which reports an error when
// there is no value at all. An option without a default is read with take_one and stays unset when
// it is left out.
ArgDef with_default(ArgDef a, std::string d) {
  a.default_value = std::move(d);
  return a;
}

// Defaults shown for --as and --port come from typed values, produced once per process.
const std::string& default_role_text() {
  // Goes through join_role_word so that the default is one of the words parse_join_role accepts; a
  // literal here could drift away from the enum.
  static const std::string t{join_role_word(JoinRole::Voter)};
  return t;
}
const std::string& default_port_text() {
  // Written from the same constant that sets the port, so the help text and the value in use
  // cannot disagree.
  static const std::string t = std::to_string(kDefaultServeLocalPort);
  return t;
}

// The options that belong to the daemon itself and are also marked global for use with the
// subcommands. extract_args reads each of them from the top-level matches by the id given here, so
// an option added to this list also needs a line there.
std::vector<ArgDef> common_options() {
  // Wraps option() with what the common options share: an environment variable and the global
  // mark. An empty value_name keeps the name derived from the id, and a null env leaves the option
  // without a variable, as mount_drivers does.
  auto common = [](std::string id, std::string value_name, const char* env, ValueKind kind,
                   std::string help, std::string long_help = {}) {
    ArgDef a = option(std::move(id), kind, std::move(help), std::move(long_help));
    if (!value_name.empty()) a.value_name = std::move(value_name);
    if (env) a.env_name = env;
    a.global = true;
    return a;
  };
  std::vector<ArgDef> v;
  v.push_back(common("hostname", "", "TORVI_HOSTNAME", ValueKind::Text,
                     "This node's hostname. Falls back to TORVI_HOSTNAME, then OS hostname",
                     "The host name is a display label only. The zone manager uses it to name this "
                     "node in its logs and, when the "
                     "TLS material is first created, as a subject alternative name of the "
                     "certificates. Peers learn where to reach "
                     "this node from `--advertise-addr`, never from the host name.\n\n"
                     "The host name once served as the advertised identity as well; that broke "
                     "federation between machines on an "
                     "overlay network, where the host name does not resolve."));
  v.push_back(common(
      "advertise_addr", "", "TORVI_ADVERTISE_ADDR", ValueKind::Text,
      "Address this node advertises to peers as its reachable raft endpoint, in `host:port` form",
      "It is sent with this node's consensus messages, so that peers learn where to dial this "
      "node back. It must be "
      "reachable from every peer that talks to this node; on an overlay network use the node's "
      "overlay address, not "
      "its host name.\n\n"
      "When unset it falls back to `{hostname}:{bind_port}`, which suits single-node tests but not "
      "machines whose "
      "host names do not resolve across the overlay. Boot logs a warning when the fallback looks "
      "unreachable "
      "(`0.0.0.0:*`, loopback, or a host that is no IP address while peers are configured)."));
  v.push_back(common("bind_addr", "", "TORVI_BIND_ADDR", ValueKind::Text,
                     "Bind address for the federation gRPC (mTLS data-plane) server",
                     "Usually left unset: it derives from the port of `--advertise-addr` (all "
                     "interfaces on the advertised port), "
                     "so that an operator states one address per node. Set it only for unusual "
                     "binds on machines with several "
                     "interfaces. When neither is given it falls back to 0.0.0.0:2126, for "
                     "single-node and loopback tests."));
  {
    ArgDef d = common("data_dir", "", "TORVI_DATA_DIR", ValueKind::Path,
                      "Persistent data directory (TLS bundle + per-zone vesk files)");
    // With this default extract_args can demand a data directory through need() although the
    // operator may leave it out.
    d.default_value = std::string(kDefaultDataDir);
    v.push_back(std::move(d));
  }
  v.push_back(common(
      "identity_dir", "", "TORVI_IDENTITY_DIR", ValueKind::Path,
      "Node-bound identity directory holding `identity.json` (schema-versioned peer address book)",
      "When unset, it is the platform's user-data "
      "location: "
      "`%LOCALAPPDATA%\\Torvi` on Windows, `~/Library/Application Support/Torvi` on macOS, "
      "`$XDG_DATA_HOME/Torvi` (or `~/.local/share/Torvi`) on Linux. Set it explicitly to redirect "
      "the identity file "
      "for tests or to place it under a particular management scope.\n\n"
      "The file holds only the transport peer list; the node id stays in `<data_dir>/.node_id` "
      "with its own life "
      "cycle (a new id after the data directory is wiped). Keep this directory outside "
      "`--data-dir`, so that "
      "cleaning up a lost cache does not remove it; boot warns when it lies inside the data "
      "directory."));
  v.push_back(common("metastore_path", "", "TORVI_KERNEL_METASTORE_PATH", ValueKind::Path,
                     "Durable global metastore (vesk) — the kernel's VFS namespace. File "
                     "registrations survive restarts only if "
                     "this lives on persistent storage. Defaults to `<data_dir>/metastore.vesk`; "
                     "relative values resolve against "
                     "the data dir (a cwd-anchored store would silently re-anchor when a wrapper "
                     "changes the working directory). "
                     "The literal `ephemeral` opts into the non-durable boot tempfile store (debug "
                     "escape hatch — the namespace "
                     "then dies with the process); an explicitly EMPTY value refuses to boot",
                     "The daemon reads `TORVI_KERNEL_METASTORE_PATH`, in the family of variables "
                     "through which a parent process "
                     "controls the daemon as its subprocess (like `TORVI_KERNEL_BINARY`), and "
                     "never `TORVI_METASTORE_PATH`: a "
                     "parent server sets that one for its own older metadata store and passes its "
                     "environment on, and reading it "
                     "would point the kernel at the parent's file instead of this node's store."));
  {
    ArgDef p = common("peers", "", "TORVI_PEERS", ValueKind::Text,
                      "Comma-separated raft peers in `host:port` form (e.g. "
                      "`node-a:2126,node-b:2126`).  Node IDs are opaque and "
                      "learned from raft messages at runtime — operators never carry them in the "
                      "address book");
    // The empty default stands for a node without peers. extract_args reads this id with need(),
    // so without a default every start that names no peers would end in a missing-argument error.
    p.default_value = "";
    v.push_back(std::move(p));
  }
  v.push_back(common("accept_enrollments", "", "TORVI_ACCEPT_ENROLLMENTS", ValueKind::Flag,
                     "Accept new nodes enrolling into this cluster (founder side)",
                     "This is the bootstrap plane that precedes mutual TLS. A new node has no "
                     "cluster certificate and cannot reach "
                     "the data-plane listener, which requires one. This option starts a separate "
                     "TLS listener (TLS, token-gated, JoinCluster only) that serves "
                     "only `NodeEnrollmentService` (`JoinCluster`, and `GetCrl` for the "
                     "revocation list), where the founder signs a joiner's "
                     "certificate after verifying its "
                     "join token. The listener presents this node's certificate and the cluster "
                     "CA; the joiner accepts the connection only when the CA matches the "
                     "fingerprint in its token, before the token's password is sent. Plaintext "
                     "and HTTP/1 clients get no answer.\n\n"
                     "The listener sits one port above the data-plane port, so the operator "
                     "never types a second address, and a joiner derives the same port from "
                     "`--peers`. It requires TLS to be on, "
                     "since the founder must own a CA."));
  v.push_back(common("token", "", "TORVI_JOIN_TOKEN", ValueKind::Text,
                     "Join token for one-shot self-enrollment at boot (joiner side)",
                     "A node without a certificate that is given `--token` (from the founder's "
                     "boot log or its `tls/join-token` "
                     "file) together with `--peers` enrolls itself before it joins: it dials the "
                     "founder's enrollment port "
                     "(derived from the first peer), obtains a CA-signed node certificate and then "
                     "joins over mutual TLS, with no "
                     "separate `enroll` step. The token is ignored once the node holds a "
                     "certificate (`tls/node.pem`)."));
  {
    ArgDef c = common("cluster_init", "", "TORVI_CLUSTER_INIT", ValueKind::Text,
                      "Found (initialize) these federation zones as this cluster's first member — "
                      "the FOUNDER declaration. "
                      "Repeatable; comma-separated via `TORVI_CLUSTER_INIT`",
                      "It declares that this node creates the cluster. It excludes `--peers`, "
                      "which declares that the node joins "
                      "an existing cluster: giving both is a hard boot error, because two nodes "
                      "that each found the same zone "
                      "name split the cluster in two. A joiner never sets it and uses `--peers` "
                      "(with `--token`) instead.");
    // Repeating the option and separating values by commas are both accepted, which lets one
    // environment variable carry several zones: a,b gives the zones a and b. The result is a list,
    // so extract_args reads it with take_many.
    c.repeatable = true;
    c.delimiter = ',';
    v.push_back(std::move(c));
  }
  {
    ArgDef c = common(
        "cluster_init_mount", "", "TORVI_CLUSTER_INIT_MOUNTS", ValueKind::Text,
        "Mount a founded zone into the VFS at boot, as `PATH=ZONE` (e.g. `/shared=sharedzone`). "
        "Repeatable; comma-separated via `TORVI_CLUSTER_INIT_MOUNTS`. Founder-side, same "
        "mutual-exclusion with `--peers` as `--cluster-init`");
    // The same list form as for the zones. Each element stays a PATH=ZONE string at this stage; it
    // is not split or checked while the command line is read.
    c.repeatable = true;
    c.delimiter = ',';
    v.push_back(std::move(c));
  }
  v.push_back(common("no_tls", "", "TORVI_NO_TLS", ValueKind::Flag,
                     "Disable TLS — plaintext gRPC for local testing only"));
  v.push_back(common("insecure_no_auth", "", "TORVI_INSECURE_NO_AUTH", ValueKind::Flag,
                     "Serve without authenticating anyone: every caller, including one presenting "
                     "no token at all, becomes a "
                     "system admin on this node's VFS",
                     "It is not needed on loopback: a plaintext daemon without tokens bound to "
                     "127.0.0.1 is a trusted local "
                     "backend and starts without any flag. It exists for the case that would "
                     "otherwise refuse to boot, an "
                     "unauthenticated listener on a reachable address, and suits a test cluster "
                     "that is open anyway, never one "
                     "holding real data. It is a flag rather than a default so that a deployment "
                     "has to say \"wide open\" "
                     "explicitly, where a reader can search for it."));
  v.push_back(common("root_path", "", "TORVI_ROOT_FS", ValueKind::Path,
                     "Host filesystem directory exposed as the cluster root mount. "
                     "`torvid-cluster` mounts this path "
                     "at `/` at boot, so files written over gRPC outside every zone mount land on "
                     "the host file system. Defaults "
                     "to `<data_dir>/fs` for self-contained operation"));
  v.push_back(common(
      "plugin_dir", "", "TORVI_PLUGIN_DIR", ValueKind::Path,
      "Directory of plugin dylibs to auto-load at startup. All `.so` / `.dylib` files in this "
      "directory are loaded at startup, before any zone is served"));
  {
    // The value name is given by hand because the one derived from the id would not show the four
    // parts. No environment variable is bound, so this option comes from the command line alone.
    ArgDef m = common(
        "mount_drivers", "NAME:ZONE:PATH:CONFIG", nullptr, ValueKind::Text,
        "Mount a driver plugin into the VFS at startup.  Repeatable",
        "The value is `<plugin-name>:<zone-id>:<vfs-path>:<config-json>`, for example\n"
        "  --mount-driver 'local-connector:root:/tasks:{\"local_root\":\"~/torvi/tasks\"}'\n"
        "  --mount-driver 'local-connector:my-docs:/files:{\"local_root\":\"~/Documents\"}'\n\n"
        "The plugin must already be loaded (its library placed in `--plugin-dir`). The VFS path "
        "may lie in any zone "
        "(the root zone for node-local routing, a separate zone when federation extends the "
        "mount). The "
        "configuration JSON is passed verbatim to `torvi_driver_create` and may contain colons of "
        "its own, since the "
        "value is split only at its first three colons.\n\n"
        "The VFS path must not be `/`: the host directory mounted at boot owns that mount "
        "point, and federation mounts without a storage backend of their own are bound to what "
        "is mounted there, so replacing it would silently re-point every one of them at the "
        "driver.\n\n"
        "A plugin that is loaded but not mounted changes nothing: `--plugin-dir` registers the "
        "driver's name without "
        "touching the VFS topology; only `--mount-driver` puts a driver into the routing table.");
    // The id is plural since it holds a list, but the operator types the singular; without this
    // line the flag would be `--mount-drivers`. The lookup in extract_args goes by the id and is
    // not affected.
    m.long_name = "mount-driver";
    // Repeatable without a delimiter, unlike the zone lists: the configuration JSON may contain
    // commas, and splitting at them would cut one mount into pieces.
    m.repeatable = true;
    v.push_back(std::move(m));
  }
  return v;
}

// Follows the same rule as option(): the short text has no final full stop, because one is added
// when a long text is joined to it. Without a long text long_about keeps its initial state.
CommandDef make_command(std::string name, std::string about, std::string long_about = {}) {
  CommandDef c;
  c.name = std::move(name);
  c.about = std::move(about);
  if (!long_about.empty()) c.long_about = c.about + ".\n\n" + long_about;
  return c;
}

// Builds the auth command with its three subcommands. The key prefix in the help texts comes from
// kApiKeyPrefix, so they follow a change of that constant. The ids used here are read back in
// extract_auth_cmd.
CommandDef auth_command() {
  const std::string prefix{kApiKeyPrefix};
  CommandDef auth =
      make_command("auth", "Mint, revoke and list `" + prefix + "` API keys",
                   "On a node with TLS material the commands go through the running "
                   "daemon of `--data-dir` (with the node's own certificate), so they "
                   "work while it runs; when it is not running they open the data "
                   "directory themselves (offline). A node without TLS "
                   "(`--no-tls`, `serve-local`) is administered offline: stop its "
                   "daemon first, it holds the data directory under an exclusive lock. "
                   "Agent certificates are signed and revoked by the CA holder (the "
                   "founder), which the command reaches through the daemons.\n\n"
                   "A key exists in the clear exactly once, in the output of `mint`; "
                   "the store keeps only its HMAC. A lost key "
                   "is reissued, never retrieved.\n\n"
                   "`TORVI_API_KEY_SECRET` must match the daemon's, or the hashes do "
                   "not match and the key authenticates as "
                   "nobody.");
  // auth does nothing by itself, so a subcommand is demanded, while the bare command is set to
  // show help. extract_auth_cmd checks for a missing subcommand once more and does not rely on
  // these two settings.
  auth.subcommand_required = true;
  auth.help_when_bare = true;

  CommandDef mint =
      make_command("mint", "Mint a key and print it. This is the only time it exists in the clear");
  // Declared as free text and not as a choice, so the three words in the help are not enforced by
  // the definition, and the typed word lands in Mint::subject_type as it is. The role option of
  // join, in contrast, lists its choices.
  mint.args.push_back(
      with_default(option("subject_type", ValueKind::Text,
                          "What the key authenticates: `user`, `agent`, or `service`",
                          "`agent` is the one that matters for A2A: an agent key's subject becomes "
                          "the context's `agent_id`, "
                          "which is the identity the mailbox hook stamps into an envelope's "
                          "`from`. Nothing else can author that "
                          "agent's mail."),
                   "agent"));
  mint.args.push_back(required(option("subject_id", ValueKind::Text,
                                      "The principal — an agent name, a user id, a service name")));
  {
    ArgDef z = option("zones", ValueKind::Text,
                      "Zone grant, repeatable: `--zone sharedzone:rw --zone eng:r`",
                      "A key with no zone grants reaches nothing, and is refused at authentication "
                      "time unless it is "
                      "`--admin` — otherwise it would fall through to the root zone and hold the "
                      "whole namespace.");
    // The id is plural and the typed option singular, as with mount_drivers. Each value is kept as
    // typed in Mint::zones; parse_zone_grant is what splits it into a zone and its permissions.
    z.long_name = "zone";
    z.value_name = "ZONE:PERMS";
    z.repeatable = true;
    mint.args.push_back(std::move(z));
  }
  mint.args.push_back(option("admin", ValueKind::Flag,
                             "Global admin. The only principal allowed to hold a zoneless key"));
  // There is no default on purpose of the lookup: an absent value leaves expires_in_days unset,
  // which is how a key without an expiry is told apart from one with zero days.
  mint.args.push_back(
      option("expires_in_days", ValueKind::U64,
             "Expire the key this many days from now. Omit for a key that never expires"));
  // The empty default lets need() succeed when no label is given. For an agent certificate minted
  // through a daemon the empty name is then replaced by the subject id.
  mint.args.push_back(
      with_default(option("name", ValueKind::Text,
                          "Human label for the audit view (\"alice laptop\", \"ci runner\")"),
                   ""));
  mint.args.push_back(
      option("allow_existing", ValueKind::Flag,
             "Add a second key for a subject that already holds one — key rotation, or an extra "
             "credential for the same "
             "agent. Without it, minting a subject that already has an active key is refused: an "
             "identity is unique "
             "cluster-wide, so two holders cannot claim one `agent_id` (the `from` guarantee)"));

  CommandDef revoke =
      make_command("revoke", "Revoke a credential: a `" + prefix +
                                 "` API key (by key or by hash) or an agent certificate (by name)");
  {
    ArgDef k =
        option("key", ValueKind::Text, "The `" + prefix + "` API key itself, if you hold it");
    // Each of the three options names the other two, so the exclusion is stated from every side; a
    // fourth way to name a credential would have to be added to all of these lists. None of the
    // three is marked required, so the definition itself does not ask for at least one.
    k.conflicts = {"key_hash", "agent"};
    ArgDef h = option("key_hash", ValueKind::Text,
                      "The key's hash, as shown by `auth list` — the shape an admin uses, working "
                      "from the audit view "
                      "rather than from a key they do not have");
    h.conflicts = {"key", "agent"};
    ArgDef ag = option("agent", ValueKind::Text,
                       "The agent NAME, to revoke its certificate instead of an `" + prefix +
                           "` API key. Reads the certificate from the minted bundle; the CA "
                           "holder (the founder) adds its serial to the cluster's revocation "
                           "list, which every node refreshes (within 10 s). The command asks "
                           "the CA holder through the running daemons; on the founder with its "
                           "daemon stopped it writes the list itself");
    ag.conflicts = {"key", "key_hash"};
    // The local variables exist because conflicts has to be filled in before the definitions are
    // placed in the command; afterwards they are moved from and must not be used.
    revoke.args = {std::move(k), std::move(h), std::move(ag)};
  }
  CommandDef list = make_command("list", "List every credential: hash, subject, zones, expiry");
  auth.subcommands = {std::move(mint), std::move(revoke), std::move(list)};
  return auth;
}

// Builds the foreign-ca command with register, unregister and list. It is shaped like
// auth_command: the group does nothing alone, and extract_foreign_ca_cmd reads back the ids
// defined here.
CommandDef foreign_ca_command() {
  CommandDef fca = make_command(
      "foreign-ca", "Manage cross-org trust — register/unregister/list foreign-org CA anchors",
      "These commands go through the live daemon, so run them in the daemon's environment. A "
      "registered anchor is "
      "replicated and swaps the client-certificate verifier of every node without a restart.\n\n"
      "See `torvid-cluster foreign-ca <COMMAND> --help` for each command.");
  fca.subcommand_required = true;
  fca.help_when_bare = true;
  CommandDef reg =
      make_command("register",
                   "Register a foreign org's CA anchor (the marquill triple: domain + CA PEM + "
                   "fingerprint). The fingerprint is verified out-of-band against the CA bytes");
  reg.args.push_back(
      required(option("domain", ValueKind::Text,
                      "The foreign org's trust-domain id (the `{td}` in `{td}/agent/{name}`)")));
  // Only the path is taken from the command line. The file is not opened while parsing, so a
  // missing or malformed certificate is not noticed at this stage.
  reg.args.push_back(
      required(option("ca_pem", ValueKind::Path, "Path to the org's CA certificate (PEM)")));
  reg.args.push_back(
      required(option("fingerprint", ValueKind::Text,
                      "Expected `sha256:<hex>` fingerprint from the triple (anti-swap check)")));
  CommandDef unreg =
      make_command("unregister",
                   "Unregister a foreign CA anchor by fingerprint — the coarse per-org revocation "
                   "(drops trust for every agent of that org)");
  // The same id as in register, which causes no clash: each subcommand has its own matches, and
  // the extraction looks in the one that was chosen.
  unreg.args.push_back(required(option("fingerprint", ValueKind::Text,
                                       "The `sha256:<hex>` fingerprint of the anchor to drop")));
  CommandDef list =
      make_command("list", "List registered foreign-CA anchors (domain + fingerprint)");
  fca.subcommands = {std::move(reg), std::move(unreg), std::move(list)};
  return fca;
}

// Builds the ten subcommands. A new one has to be added in four places that the compiler does not
// tie together completely: here, in kSubcommands, in extract_cmd and in command_name. The last is
// the one that fails to compile when a new alternative of Cmd is forgotten; the others show up
// only when the command is run.
std::vector<CommandDef> subcommands() {
  std::vector<CommandDef> v;

  CommandDef share =
      make_command("share", "Detach a local subtree into a new federation zone",
                   "The subtree under PATH in the parent zone is copied into a new consensus "
                   "group, the zone named by "
                   "`--zone-id`, with paths rebased: what was at `<parent>/<path>/foo` becomes "
                   "`/foo` inside the new zone. "
                   "Afterwards peers can join the new zone with `torvid-cluster join`.\n\n"
                   "`--mount-at` also writes a `DT_MOUNT` entry into the parent zone's metastore "
                   "that routes that path to the new "
                   "zone. The entry is replicated, so every member of the parent zone, later "
                   "joiners included, sees the same "
                   "mount: the counterpart of what `join` does on the joiner's side. Without "
                   "`--mount-at` the new zone exists as "
                   "a consensus group, but the sharer's own writes under the path keep going to "
                   "the earlier local mount.");
  // A positional has no name on the command line, so help and errors are the places where its id
  // appears.
  share.args.push_back(
      positional("path", ValueKind::Text, "Subtree path in the parent zone (e.g. `/data/shared`)"));
  share.args.push_back(
      required(option("zone_id", ValueKind::Text, "Zone id for the new federation zone")));
  // The default is what makes the parent zone optional: extract_cmd reads it with need() and gets
  // root when the operator names none.
  share.args.push_back(with_default(
      option("parent_zone", ValueKind::Text, "Parent zone id; defaults to root"), "root"));
  // Left without a default, so that an absent mount point stays unset in Share and can be told
  // apart from a path.
  share.args.push_back(option(
      "mount_at", ValueKind::Text,
      "Optional VFS path to mount the new zone at on this node (the sharer). Writes a DT_MOUNT "
      "entry via the parent zone's raft state machine, so the mount is visible on every member "
      "of the parent zone. Idempotent"));
  v.push_back(std::move(share));

  v.push_back(auth_command());
  v.push_back(foreign_ca_command());

  CommandDef doctor = make_command(
      "doctor", "Per-zone health audit of a stopped daemon's data directory",
      "For each zone it reads the persisted consensus state (ConfState and HardState) and the last "
      "log index "
      "straight from disk, then prints a one-screen summary and per-zone alarms for the failure "
      "modes that have "
      "stuck operators before, such as the half-installed state a crashed `join` leaves behind.\n\n"
      "It only reads, but the storage engine needs exclusive access to its files: stop the daemon "
      "first, then run\n"
      "  torvid-cluster doctor --data-dir <the daemon's data directory>\n\n"
      "A member left at this node's address under another id (a reset and a rejoin leave one) is "
      "named, with the `remove-voter` line that removes it, only while the daemon runs, by asking "
      "it and the zone's leader.");
  // Uses the id of the common option again, but as an option of its own that is required and has
  // neither the default nor the environment variable. extract_cmd reads it from the matches of
  // doctor, so the audit works on a directory the operator has named and not on the default one.
  doctor.args.push_back(
      required(option("data_dir", ValueKind::Path,
                      "Path to the daemon's data directory (the one passed to `--data-dir` at "
                      "boot).  The doctor walks its "
                      "subdirectories looking for zones (presence of `<zone>/raft/raft.vesk`)")));
  doctor.args.push_back(
      option("zone", ValueKind::Text,
             "Restrict the audit to a single zone id — defaults to all zones found on disk"));
  v.push_back(std::move(doctor));

  CommandDef reset = make_command("reset",
                                  "Reset this node to a truly-fresh state: remove BOTH the "
                                  "data-dir and the identity file. A `rm -rf <data-dir>` "
                                  "alone is NOT a fresh node — `identity.json` (at the platform "
                                  "user-data path unless `--identity-dir` overrides) "
                                  "survives a data-dir wipe by design (it carries the peer address "
                                  "book + per-zone membership for auto-rejoin), "
                                  "so a data-only wipe leaves the node rejoining its OLD cluster "
                                  "with stale identity. Offline: run with the "
                                  "daemon stopped. Prints what it would remove unless `--yes`");
  // Required for the same reason as in doctor, and more pressing here because the directory is to
  // be removed: without a default of its own, reset does not fall back to kDefaultDataDir.
  reset.args.push_back(
      required(option("data_dir", ValueKind::Path,
                      "The daemon's data directory (same value passed to `--data-dir`)")));
  reset.args.push_back(option("identity_dir", ValueKind::Path,
                              "Identity directory holding `identity.json`. Defaults to the "
                              "platform user-data path (`%LOCALAPPDATA%\\Torvi` / "
                              "`~/Library/Application Support/Torvi` / `$XDG_DATA_HOME/Torvi`) — "
                              "the same location the daemon uses when "
                              "`--identity-dir` is unset at boot"));
  // A flag is read with need_flag, so its value ends up as a plain bool in Reset; false is the
  // harmless side, where the command only prints.
  reset.args.push_back(option("yes", ValueKind::Flag,
                              "Actually delete. Without it, `reset` only prints what it would "
                              "remove (destructive-op guard)"));
  v.push_back(std::move(reset));

  CommandDef join = make_command("join", "Mount a remote zone at a local path",
                                 "Joins the zone REMOTE_ZONE_ID, which must already exist on the "
                                 "peer at PEER_ADDR, then writes a `DT_MOUNT` "
                                 "entry under PARENT_ZONE so that file-system calls at LOCAL_PATH "
                                 "are routed into the remote zone.");
  // The operator types the three positionals in the order in which they are added here: peer,
  // remote zone, local path. Swapping two of these calls would still compile, and would hand a
  // zone id over as a path.
  join.args.push_back(positional("peer_addr", ValueKind::Text,
                                 "Remote peer as `host:port` (e.g. `node-b:2126` or "
                                 "`100.64.0.2:2126`). This bare form is the only one "
                                 "accepted: a peer's node id is opaque (each node keeps its own "
                                 "in its data directory's `.node_id`) and "
                                 "never belongs in the address book. The JoinZone "
                                 "call goes to this address; the peer's real node id is learned "
                                 "from the first snapshot message it sends, which "
                                 "fills the peer-map entry that routes outbound consensus replies",
                                 "The legacy form with a node id and `@` in front of `host:port` "
                                 "is refused, with a message on how to migrate."));
  join.args.push_back(
      positional("remote_zone_id", ValueKind::Text, "Zone id to join on the remote side"));
  join.args.push_back(
      positional("local_path", ValueKind::Text, "Local path to mount the remote zone at"));
  join.args.push_back(with_default(
      option("parent_zone", ValueKind::Text, "Parent zone for the mount entry; defaults to root"),
      "root"));
  {
    // The id is as_role, since it is the key for the lookup, while the typed option is the short
    // `--as`, set below by overwriting the long name. The value name derived from the id stays
    // AS_ROLE.
    ArgDef as = option(
        "as_role", ValueKind::Choice,
        "Membership role on the shared zone — ``voter`` (default, symmetric-peer pattern: joiner "
        "counts toward quorum, "
        "equal write authority as the founder) or ``learner`` (owner-pattern: joiner gets full "
        "replication but "
        "doesn't affect the owner's ability to commit; wipe-rejoin-safe)",
        "`voter` is the default because the federation workflows this system is built for are "
        "symmetric: both sides "
        "write and must keep writing during a partition. It also matches the JoinZone request, "
        "whose `as_learner` "
        "field is false unless set, so callers that leave the field out already get a voter.\n\n"
        "`learner` suits owner-pattern workloads with one owner and dispensable followers: losing "
        "or replacing a "
        "learner has no effect on the owner's ability to commit, so a disk swap, a system "
        "reinstall or a move to "
        "another device cannot leave the zone stuck without a leader. Pass `--as learner` to opt "
        "in.");
    as.long_name = "as";
    // Taken from the typed default role, so it is one of the two choices listed next. extract_cmd
    // converts the word back with parse_join_role.
    as.default_value = default_role_text();
    // The first part of each pair is the word the parser accepts, the second its help. A word
    // added here without a branch in parse_join_role would pass the parser and then be reported as
    // a missing as_role.
    as.choices = {{"learner", "Joiner does not count toward quorum.  Wipe-rejoin-safe"},
                  {"voter", "Joiner counts toward quorum.  Symmetric peer authority"}};
    join.args.push_back(std::move(as));
  }
  v.push_back(std::move(join));

  CommandDef rv = make_command(
      "remove-voter",
      "Remove a node from a zone's ConfState via a `RemoveNode` ConfChange.  Mirror of `join` on "
      "the wire (which "
      "proposes `AddNode` / `AddLearnerNode`) for the reverse direction",
      "The call goes straight to the consensus library's membership-change proposal: no transport "
      "bypass, no change "
      "to replication progress, no surgery on the state machine. It is leader-only with the same "
      "follower redirect "
      "as JoinZone; removing an id the zone does not have changes nothing, and a change that would "
      "remove every "
      "voter is refused when it is applied, so the call cannot make the zone unusable.\n\n"
      "Its main use is to prune a voter that is really gone (host off or replaced) so that the "
      "membership matches "
      "reality. It is housekeeping: a wiped node comes back through `join` with a fresh node id "
      "and needs none of "
      "this.\n\n"
      "Typical flow: voter B is permanently offline; on any live node run `torvid-cluster "
      "remove-voter "
      "<live-member host:port> <zone> --target <B's old node id>`; B's id leaves the ConfState and "
      "every live node "
      "mirrors the new membership into `identity.json`.\n\n"
      "Consequences: the quorum shrinks at once (two voters become one, which can still commit; "
      "three become two, "
      "and both must then be reachable to commit). Removing the current leader makes it step down "
      "and the remaining "
      "voters elect a new one, so prefer a follower's id or a later moment.");
  // Peer first, then zone: the same order as in join, so the two commands can be typed alike. The
  // node id is a named option and so cannot be mixed up with them.
  rv.args.push_back(
      positional("peer_addr", ValueKind::Text,
                 "Any live cluster member as `host:port` — bare form only, same schema as `join`'s "
                 "`<peer_addr>`.  Follower redirects resolve to the leader automatically"));
  rv.args.push_back(
      positional("zone_id", ValueKind::Text, "Zone whose ConfState should be pruned"));
  // The kind U64 makes the parser check the number, which to_u64 depends on, because that function
  // reports no errors.
  rv.args.push_back(required(
      option("target", ValueKind::U64,
             "The stale node id to remove.  Learn it from `torvid-cluster doctor` output, "
             "cluster status logs, or `identity.zones` members list on a surviving node")));
  v.push_back(std::move(rv));

  CommandDef sl = make_command("serve-local", "Run a loopback-only daemon: a trusted local backend",
                               "Shorthand for `--bind-addr 127.0.0.1:<port> --no-tls`. A loopback "
                               "bind with plaintext serving is exactly the "
                               "posture the boot authentication gate accepts as a trusted local "
                               "backend, so it starts without "
                               "`--insecure-no-auth`. It is the mode embedding applications use to "
                               "start a private backend for one process, "
                               "and it keeps the loopback-and-plaintext rule inside the executable "
                               "instead of at every place that starts "
                               "it.\n\n"
                               "It runs the daemon like the invocation without a subcommand (the "
                               "same long-running gRPC server, logs on "
                               "standard output). The usual common options apply; `--bind-addr` "
                               "and `--no-tls` are forced and values given "
                               "for them are ignored.");
  // The kind U16 limits the port to 65535 while parsing. extract_cmd narrows the number to sixteen
  // bits without a check of its own, so a wider kind here would let a port such as 65537 turn into
  // 1.
  sl.args.push_back(
      with_default(option("port", ValueKind::U16, "Loopback port to bind (`127.0.0.1:<port>`)"),
                   default_port_text()));
  v.push_back(std::move(sl));

  CommandDef et = make_command(
      "enroll-token", "Mint an EXTRA join token for THIS cluster (founder), and print it",
      "Usually not needed: the first TLS bootstrap already mints a token, and "
      "a founder started with "
      "`--accept-enrollments` prints a ready-to-paste join command, token "
      "included, at boot. Use it to rotate the "
      "token or to mint an additional one.\n\n"
      "It needs the cluster CA in the data directory (the founder's: it never creates "
      "one, and refuses on a joiner, which holds no CA key), mints a fresh token bound to "
      "that CA's fingerprint, records the token's hash and expiry where "
      "`--accept-enrollments` reads it, and prints the token "
      "on standard output. A token enrolls one node, before it expires.");
  // The lifetime stays text: neither the number nor the unit is examined here, and EnrollToken
  // carries the string as it was typed.
  et.args.push_back(with_default(
      option("token_lifetime", ValueKind::Text,
             "How long the token may be used: a whole number followed by s, m, h or d"),
      "24h"));
  v.push_back(std::move(et));

  CommandDef enroll = make_command(
      "enroll", "PRE-provision this node's mTLS cert from a founder using a join token",
      "Usually not needed: giving `--token` (with `--peers`) to the daemon enrolls it at boot in "
      "one step. This "
      "standalone form provisions the certificate ahead of time: it connects over TLS to the "
      "founder's enrollment port, accepts the connection only when the founder's CA matches the "
      "fingerprint pinned in the token, then presents the token's password, checks the "
      "returned CA against the same fingerprint, and writes `ca.pem`, `node.pem` and "
      "`node-key.pem` "
      "into "
      "`<data-dir>/tls/`. It differs from `join`, which joins one zone over mutual TLS that is "
      "already established.");
  // The address is that of the data plane, although enrolling uses the next port. An operator who
  // gives port 2126 thus reaches the enrollment listener on 2127, and must not add the one by
  // hand.
  enroll.args.push_back(positional(
      "peer_addr", ValueKind::Text,
      "Founder's data-plane address as `host:port` (e.g. `100.64.0.1:2126`): its "
      "`--advertise-addr`, the same value "
      "as `--peers`. The enrollment port is derived from it by convention as `port + 1`"));
  // Shares its id with the common option `--token`, but here it is a positional of enroll, and
  // extract_cmd reads it from the matches of that subcommand.
  enroll.args.push_back(
      positional("token", ValueKind::Text,
                 "Join token minted by the founder (`enroll-token`, or its boot log): "
                 "`<PREFIX><PASSWORD>::server:SHA256:<CA-FINGERPRINT>`"));
  v.push_back(std::move(enroll));
  return v;
}

// Names the argument by its id, so the text says zone_id and not `--zone-id`. The remaining fields
// stay empty; parse_command_line fills in the usage line, because the program name is not known
// here.
ParseError missing_required(const std::string& id) {
  return ParseError{ErrorKind::MissingRequired,
                    "the following required argument was not provided: " + id,
                    {},
                    {}};
}
// Used at each of the three levels that expect a subcommand, as a second guard behind the parser's
// own requirement.
ParseError missing_subcommand() {
  return ParseError{
      ErrorKind::MissingSubcommand, "a subcommand is required but one was not provided", {}, {}};
}
// Reached when the definitions contain a name for which the extraction has no branch, since the
// parser matches names against the definitions first.
ParseError invalid_subcommand(const std::string& name) {
  return ParseError{
      ErrorKind::InvalidSubcommand, "the subcommand '" + name + "' wasn't recognized", {}, {}};
}

// Reads a value that must be there, from the command line, the environment or a default. An error
// therefore means that neither the operator nor the definition supplied one. An empty string is a
// value and passes, which the defaults of peers and name rely on.
std::expected<std::string, ParseError> need(Matches& m, const std::string& id) {
  auto v = m.take_one(id);
  if (!v) return std::unexpected(missing_required(id));
  return std::move(*v);
}
// A flag travels as text, and exactly the word true counts as set; another word reads as false.
// The flag must have a value even when the operator did not type it, since no value at all is an
// error here and not false.
std::expected<bool, ParseError> need_flag(Matches& m, const std::string& id) {
  auto v = m.take_one(id);
  if (!v) return std::unexpected(missing_required(id));
  return *v == "true";
}
// Checked by the parser already; a value that does not convert is a defect of the definitions.
std::uint64_t to_u64(const std::string& s) {
  // Adds digit by digit and skips other characters, so 42 gives 4 and then 4 * 10 + 2 = 42, while
  // an empty string gives 0. There is no overflow check: the unsigned sum would wrap round. Both
  // cases are left to the number kinds in the definitions, so an argument read with this function
  // must be declared as one of those.
  std::uint64_t n = 0;
  for (char c : s)
    if (c >= '0' && c <= '9') n = n * 10 + static_cast<std::uint64_t>(c - '0');
  return n;
}

}  // namespace

// Gives the words an operator typed to reach the command, with the group in front for auth and
// foreign-ca, as in auth mint. V has one overload per command and no general one, so a new
// alternative of Cmd does not compile until it gets a name here.
std::string command_name(const Cmd& c) {
  struct V {
    std::string operator()(const cmd::Share&) const { return "share"; }
    std::string operator()(const cmd::Auth& a) const {
      // The inner visit picks the second word. Its last branch takes whatever is neither Mint nor
      // Revoke, so in contrast to the outer visitor a further auth command would compile and be
      // called auth list.
      return std::visit(
          [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, auth_cmd::Mint>)
              return "auth mint";
            else if constexpr (std::is_same_v<T, auth_cmd::Revoke>)
              return "auth revoke";
            else
              return "auth list";
          },
          a.cmd);
    }
    std::string operator()(const cmd::ForeignCa& f) const {
      // Built like the visit for auth, with the same last branch: an alternative added to
      // ForeignCaCmd would be named foreign-ca list unless it gets its own test.
      return std::visit(
          [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, foreign_ca_cmd::Register>)
              return "foreign-ca register";
            else if constexpr (std::is_same_v<T, foreign_ca_cmd::Unregister>)
              return "foreign-ca unregister";
            else
              return "foreign-ca list";
          },
          f.cmd);
    }
    std::string operator()(const cmd::Doctor&) const { return "doctor"; }
    std::string operator()(const cmd::Reset&) const { return "reset"; }
    std::string operator()(const cmd::Join&) const { return "join"; }
    std::string operator()(const cmd::RemoveVoter&) const { return "remove-voter"; }
    std::string operator()(const cmd::ServeLocal&) const { return "serve-local"; }
    std::string operator()(const cmd::EnrollToken&) const { return "enroll-token"; }
    std::string operator()(const cmd::Enroll&) const { return "enroll"; }
  };
  return std::visit(V{}, c);
}

// Compares the whole name, with upper and lower case kept apart, so a prefix such as enroll-t is
// not taken for enroll-token. extract_args uses the answer to decide whether there is a command to
// extract.
bool is_subcommand_name(std::string_view name) {
  return std::find(kSubcommands.begin(), kSubcommands.end(), name) != kSubcommands.end();
}

// Puts the whole tree together for one parse. The environment is captured last because capture_env
// works on the finished root: an option added after that call would not have its variable looked
// up.
CommandDef build_root_command(cli::EnvReader env) {
  CommandDef root;
  root.name = "torvid-cluster";
  root.args = common_options();
  root.subcommands = subcommands();
  root.version = version_text();
  root.about =
      "Torvi cluster-profile daemon (one multi-threaded runtime; the same binary is the operator's "
      "tool)";
  cli::capture_env(root, env);
  return root;
}

// Expects the matches of auth itself, so the chosen subcommand is one level below in m.sub. Mint
// is assembled field by field, and the first missing value ends the extraction, so a half-filled
// Mint is not returned.
std::expected<AuthCmd, ParseError> extract_auth_cmd(Matches& m) {
  if (!m.sub) return std::unexpected(missing_subcommand());
  Matches& s = *m.sub;
  // The name of the subcommand is stored beside the nested matches, in the parent, so it is read
  // from m and not from s.
  const std::string name = m.sub_name;
  if (name == "mint") {
    auth_cmd::Mint mint;
    auto subject_type = need(s, "subject_type");
    if (!subject_type) return std::unexpected(subject_type.error());
    auto subject_id = need(s, "subject_id");
    if (!subject_id) return std::unexpected(subject_id.error());
    mint.subject_type = std::move(*subject_type);
    mint.subject_id = std::move(*subject_id);
    // An empty list is allowed at this point: a key without zones is legal for an admin, and an
    // agent certificate must not have any.
    mint.zones = s.take_many("zones");
    auto admin = need_flag(s, "admin");
    if (!admin) return std::unexpected(admin.error());
    mint.admin = *admin;
    // Assigned only when the option was given; otherwise the field stays unset and the key does
    // not expire.
    if (auto e = s.take_one("expires_in_days")) mint.expires_in_days = to_u64(*e);
    auto nm = need(s, "name");
    if (!nm) return std::unexpected(nm.error());
    mint.name = std::move(*nm);
    auto allow = need_flag(s, "allow_existing");
    if (!allow) return std::unexpected(allow.error());
    mint.allow_existing = *allow;
    return AuthCmd{std::move(mint)};
  }
  if (name == "revoke") {
    auth_cmd::Revoke r;
    // All three are optional here and may all be unset. At most one is expected to be present,
    // which rests on the conflicts in the definition and is not checked again.
    r.key = s.take_one("key");
    r.key_hash = s.take_one("key_hash");
    r.agent = s.take_one("agent");
    return AuthCmd{std::move(r)};
  }
  if (name == "list") return AuthCmd{auth_cmd::List{}};
  // The parser accepts defined names only, so this is the answer for a command that was added to
  // auth_command without a branch here.
  return std::unexpected(invalid_subcommand(name));
}

// Works like extract_auth_cmd on the matches of foreign-ca. The values are first checked one after
// another and then moved into Register, so an error leaves nothing partly built.
std::expected<ForeignCaCmd, ParseError> extract_foreign_ca_cmd(Matches& m) {
  if (!m.sub) return std::unexpected(missing_subcommand());
  Matches& s = *m.sub;
  const std::string name = m.sub_name;
  if (name == "register") {
    foreign_ca_cmd::Register r;
    auto domain = need(s, "domain");
    if (!domain) return std::unexpected(domain.error());
    auto ca = need(s, "ca_pem");
    if (!ca) return std::unexpected(ca.error());
    auto fp = need(s, "fingerprint");
    if (!fp) return std::unexpected(fp.error());
    r.domain = std::move(*domain);
    // The text becomes a path by assignment; the certificate file is not read here.
    r.ca_pem = std::move(*ca);
    r.fingerprint = std::move(*fp);
    return ForeignCaCmd{std::move(r)};
  }
  if (name == "unregister") {
    auto fp = need(s, "fingerprint");
    if (!fp) return std::unexpected(fp.error());
    return ForeignCaCmd{foreign_ca_cmd::Unregister{std::move(*fp)}};
  }
  if (name == "list") return ForeignCaCmd{foreign_ca_cmd::List{}};
  return std::unexpected(invalid_subcommand(name));
}

// Takes the matches one level above the command, as the other extraction functions do, because the
// command's name is stored there. The branches for auth and foreign-ca pass on s, their own
// matches, whose nested level holds the second word.
std::expected<Cmd, ParseError> extract_cmd(Matches& m) {
  if (!m.sub) return std::unexpected(missing_subcommand());
  Matches& s = *m.sub;
  const std::string name = m.sub_name;
// Reads a required value into a new variable and returns from extract_cmd when it is missing. It
// expands to several statements, one of them a declaration, so it must stand in a block and cannot
// be the body of an if without braces. The variable is an expected, hence the star at each use.
#define TORVI_NEED(var, id) \
  auto var = need(s, id);   \
  if (!var) return std::unexpected(var.error());
  if (name == "share") {
    TORVI_NEED(path, "path");
    TORVI_NEED(zone_id, "zone_id");
    TORVI_NEED(parent, "parent_zone");
    // Share is filled by position, so the order of these values must follow the order of its
    // fields. Several of them are strings, and two that changed places would compile.
    return Cmd{cmd::Share{std::move(*path), std::move(*zone_id), std::move(*parent),
                          s.take_one("mount_at")}};
  }
  if (name == "auth") {
    auto a = extract_auth_cmd(s);
    if (!a) return std::unexpected(a.error());
    return Cmd{cmd::Auth{std::move(*a)}};
  }
  if (name == "foreign-ca") {
    auto f = extract_foreign_ca_cmd(s);
    if (!f) return std::unexpected(f.error());
    return Cmd{cmd::ForeignCa{std::move(*f)}};
  }
  if (name == "doctor") {
    // Read from s, the matches of doctor, and not from the top level. extract_args has taken the
    // common data_dir separately, so the two values can differ in one call.
    TORVI_NEED(dir, "data_dir");
    return Cmd{cmd::Doctor{std::filesystem::path(std::move(*dir)), s.take_one("zone")}};
  }
  if (name == "reset") {
    TORVI_NEED(dir, "data_dir");
    std::optional<std::filesystem::path> id;
    // Stays unset when the option is absent, so that the code behind reset can choose the
    // platform's default location itself.
    if (auto v = s.take_one("identity_dir")) id = std::filesystem::path(std::move(*v));
    auto yes = need_flag(s, "yes");
    if (!yes) return std::unexpected(yes.error());
    return Cmd{cmd::Reset{std::filesystem::path(std::move(*dir)), std::move(id), *yes}};
  }
  if (name == "join") {
    TORVI_NEED(peer, "peer_addr");
    TORVI_NEED(remote, "remote_zone_id");
    TORVI_NEED(local, "local_path");
    TORVI_NEED(parent, "parent_zone");
    TORVI_NEED(role, "as_role");
    // The word has passed the list of choices by now, so a failure means that the list and
    // parse_join_role have drifted apart. It is then reported as a missing as_role.
    const auto r = parse_join_role(*role);
    if (!r) return std::unexpected(missing_required("as_role"));
    return Cmd{
        cmd::Join{std::move(*peer), std::move(*remote), std::move(*local), std::move(*parent), *r}};
  }
  if (name == "remove-voter") {
    TORVI_NEED(peer, "peer_addr");
    TORVI_NEED(zone, "zone_id");
    TORVI_NEED(target, "target");
    // The conversion cannot report an error; the U64 kind of the option stands for the check.
    return Cmd{cmd::RemoveVoter{std::move(*peer), std::move(*zone), to_u64(*target)}};
  }
  if (name == "serve-local") {
    TORVI_NEED(port, "port");
    // The cast drops the upper bits, which loses nothing as long as the option is declared as U16.
    return Cmd{cmd::ServeLocal{static_cast<std::uint16_t>(to_u64(*port))}};
  }
  if (name == "enroll-token") {
    TORVI_NEED(lifetime, "token_lifetime");
    return Cmd{cmd::EnrollToken{std::move(*lifetime)}};
  }
  if (name == "enroll") {
    TORVI_NEED(peer, "peer_addr");
    TORVI_NEED(token, "token");
    return Cmd{cmd::Enroll{std::move(*peer), std::move(*token)}};
  }
#undef TORVI_NEED
  // Not reached through extract_args for a name outside kSubcommands, since that function tests
  // the name first. It catches a name that is in the list but has no branch above.
  return std::unexpected(invalid_subcommand(name));
}

// Reads the common options first and the command last, so a problem with a common option is
// reported before one in the subcommand. Each read goes by an id from common_options(): need() for
// options with a default, take_one for those that may stay unset, take_many for lists.
std::expected<Args, ParseError> extract_args(Matches& m) {
  Args a;
  CommonArgs& c = a.common;
  // Keeps absent and empty apart: no value gives no path, while an empty value that reaches this
  // point gives a path that is empty. The metastore option needs the difference, because leaving
  // it out selects a default and giving it empty refuses to boot.
  auto opt_path = [&](const char* id) -> std::optional<std::filesystem::path> {
    if (auto v = m.take_one(id)) return std::filesystem::path(std::move(*v));
    return std::nullopt;
  };
  c.hostname = m.take_one("hostname");
  c.advertise_addr = m.take_one("advertise_addr");
  c.bind_addr = m.take_one("bind_addr");
  auto dir = need(m, "data_dir");
  if (!dir) return std::unexpected(dir.error());
  c.data_dir = std::move(*dir);
  c.identity_dir = opt_path("identity_dir");
  c.metastore_path = opt_path("metastore_path");
  auto peers = need(m, "peers");
  if (!peers) return std::unexpected(peers.error());
  c.peers = std::move(*peers);
  auto accept = need_flag(m, "accept_enrollments");
  if (!accept) return std::unexpected(accept.error());
  c.accept_enrollments = *accept;
  c.token = m.take_one("token");
  c.cluster_init = m.take_many("cluster_init");
  c.cluster_init_mount = m.take_many("cluster_init_mount");
  auto no_tls = need_flag(m, "no_tls");
  if (!no_tls) return std::unexpected(no_tls.error());
  c.no_tls = *no_tls;
  auto no_auth = need_flag(m, "insecure_no_auth");
  if (!no_auth) return std::unexpected(no_auth.error());
  c.insecure_no_auth = *no_auth;
  c.root_path = opt_path("root_path");
  c.plugin_dir = opt_path("plugin_dir");
  c.mount_drivers = m.take_many("mount_drivers");
  // Without a subcommand cmd stays unset, which means running the daemon. extract_cmd gets m and
  // not the nested matches, since it looks up the name and the nested level itself.
  if (m.sub && is_subcommand_name(m.sub_name)) {
    auto cmd = extract_cmd(m);
    if (!cmd) return std::unexpected(cmd.error());
    a.cmd = std::move(*cmd);
  }
  return a;
}

// Takes what follows the last slash: in /usr/bin/torvid-cluster that slash is at position 8 and
// the name starts at 9. A path without a slash is used whole. When nothing is left, as for an
// empty string or a path that ends in a slash, the fixed name is used, so a usage line is not left
// without a program.
std::string program_name(std::string_view argv0) {
  const size_t slash = argv0.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
  if (name.empty()) return "torvid-cluster";
  return std::string(name);
}

// Runs the whole way from raw arguments to Args. The result is one of three kinds, told apart by
// what: for help and version only the text is filled, and args keeps its initial values, so a
// caller must look at what before it uses args. An error from the parser is passed on as it is,
// while one from the extraction gets a usage line first.
std::expected<ParsedCommandLine, ParseError> parse_command_line(
    const std::vector<std::string>& argv, cli::EnvReader env) {
  const CommandDef root = build_root_command(env);
  // An empty argv is legal for a program start, so the first element is read only after this test,
  // and the same care applies to the rest below.
  const std::string prog =
      argv.empty() ? std::string("torvid-cluster") : program_name(argv.front());
  std::vector<std::string> rest;
  if (argv.size() > 1) rest.assign(argv.begin() + 1, argv.end());
  auto r = cli::parse(root, prog, rest);
  if (!r) return std::unexpected(r.error());
  ParsedCommandLine out;
  // Handled before the extraction because a call for help need not contain the required arguments;
  // extracting first would answer it with an error.
  if (r->what == cli::ParseOk::What::Help) {
    out.what = ParsedCommandLine::What::Help;
    out.text = std::move(r->text);
    return out;
  }
  if (r->what == cli::ParseOk::What::Version) {
    out.what = ParsedCommandLine::What::Version;
    out.text = std::move(r->text);
    return out;
  }
  auto args = extract_args(r->matches);
  if (!args) {
    // Copied so that the usage can be set: the helpers that build these errors do not know under
    // which name the program was started.
    ParseError e = args.error();
    e.usage = "Usage: " + prog + " [OPTIONS] [COMMAND]";
    return std::unexpected(std::move(e));
  }
  out.args = std::move(*args);
  return out;
}

// Splits each grant at its first colon and keeps the order. sharedzone:rw gives the pair
// sharedzone and rw, while sharedzone alone gets rw as well. The first bad value ends the call
// with an error, so a partial list is not returned. The letters of the permissions are not
// checked, and a zone that is named twice gives two entries. An empty input gives an empty list.
std::expected<std::vector<ZoneGrant>, std::string> parse_zone_grant(
    const std::vector<std::string>& values) {
  std::vector<ZoneGrant> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    // Only the first colon separates, so a:b:c gives the zone a and the permissions b:c.
    const size_t colon = v.find(':');
    if (colon == std::string::npos) {
      // The empty string has no colon either and would otherwise become a grant of rw on a zone
      // without a name.
      if (v.empty()) return std::unexpected(std::string("--zone: empty grant"));
      out.emplace_back(v, "rw");
      continue;
    }
    std::string zone = v.substr(0, colon);
    std::string perms = v.substr(colon + 1);
    // Both sides must hold something: eng: and :r are refused. An empty right side does not fall
    // back to rw, since a typed colon announces permissions that are then missing.
    if (zone.empty() || perms.empty())
      return std::unexpected("--zone " + v + ": expected ZONE:PERMS (e.g. sharedzone:rw)");
    out.emplace_back(std::move(zone), std::move(perms));
  }
  return out;
}

}  // namespace torvi::profile::cluster
