// The command line of torvid-cluster: the root command with its sixteen common options, the ten
// subcommands, and the records (`Args`, `CommonArgs`, `Cmd`, `AuthCmd`, `ForeignCaCmd`) that a
// parse turns into.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "auth/record.h"
#include "profiles/cluster/cli_parser.h"

namespace torvi::profile::cluster {

// "v0.1.5 (torvi-cluster 0.1.1, plugin-abi 6)", built once per process.
const std::string& version_text();
inline constexpr std::string_view kRelease = "v0.1.5";
inline constexpr int kPluginAbi = 6;
inline constexpr std::string_view kDefaultDataDir = "./torvi-cluster-data";
inline constexpr std::uint16_t kDefaultServeLocalPort = 2126;
// The fixed three-character prefix of API keys: the one minting and authentication use.
inline constexpr std::string_view kApiKeyPrefix = auth::kApiKeyPrefix;

struct CommonArgs {
  std::optional<std::string> hostname;
  std::optional<std::string> advertise_addr;
  std::optional<std::string> bind_addr;
  std::filesystem::path data_dir{std::string(kDefaultDataDir)};
  std::optional<std::filesystem::path> identity_dir;
  std::optional<std::filesystem::path> metastore_path;
  std::string peers;
  bool accept_enrollments = false;
  std::optional<std::string> token;  // a secret: never shown
  std::vector<std::string> cluster_init;
  std::vector<std::string> cluster_init_mount;
  bool no_tls = false;
  bool insecure_no_auth = false;
  std::optional<std::filesystem::path> root_path;
  std::optional<std::filesystem::path> plugin_dir;
  std::vector<std::string> mount_drivers;
};

enum class JoinRole { Learner, Voter };
std::string_view join_role_word(JoinRole r);
std::optional<JoinRole> parse_join_role(std::string_view word);

namespace auth_cmd {
struct Mint {
  std::string subject_type;
  std::string subject_id;
  std::vector<std::string> zones;
  bool admin = false;
  std::optional<std::uint64_t> expires_in_days;
  std::string name;
  bool allow_existing = false;
};
struct Revoke {
  std::optional<std::string> key;  // a secret: never shown
  std::optional<std::string> key_hash;
  std::optional<std::string> agent;
};
struct List {};
}  // namespace auth_cmd
using AuthCmd = std::variant<auth_cmd::Mint, auth_cmd::Revoke, auth_cmd::List>;

namespace foreign_ca_cmd {
struct Register {
  std::string domain;
  std::filesystem::path ca_pem;
  std::string fingerprint;
};
struct Unregister {
  std::string fingerprint;
};
struct List {};
}  // namespace foreign_ca_cmd
using ForeignCaCmd =
    std::variant<foreign_ca_cmd::Register, foreign_ca_cmd::Unregister, foreign_ca_cmd::List>;

namespace cmd {
struct Share {
  std::string path;
  std::string zone_id;
  std::string parent_zone;
  std::optional<std::string> mount_at;
};
struct Auth {
  AuthCmd cmd;
};
struct ForeignCa {
  ForeignCaCmd cmd;
};
struct Doctor {
  std::filesystem::path data_dir;
  std::optional<std::string> zone;
};
struct Reset {
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> identity_dir;
  bool yes = false;
};
struct Join {
  std::string peer_addr;
  std::string remote_zone_id;
  std::string local_path;
  std::string parent_zone;
  JoinRole as_role = JoinRole::Voter;
};
struct RemoveVoter {
  std::string peer_addr;
  std::string zone_id;
  std::uint64_t target = 0;
};
struct ServeLocal {
  std::uint16_t port = kDefaultServeLocalPort;
};
struct EnrollToken {
  std::string token_lifetime = "24h";  // checked by the command
};
struct Enroll {
  std::string peer_addr;
  std::string token;  // a secret: never shown
};
}  // namespace cmd
using Cmd = std::variant<cmd::Share, cmd::Auth, cmd::ForeignCa, cmd::Doctor, cmd::Reset, cmd::Join,
                         cmd::RemoveVoter, cmd::ServeLocal, cmd::EnrollToken, cmd::Enroll>;

struct Args {
  CommonArgs common;
  std::optional<Cmd> cmd;
};

// The subcommand's name as typed on the command line ("auth mint", "serve-local", ...).
std::string command_name(const Cmd& c);

// True exactly for the ten subcommand names.
bool is_subcommand_name(std::string_view name);

// Builds the root command; the variables of the common options are read now, through `env`.
cli::CommandDef build_root_command(cli::EnvReader env = cli::process_env);

// Turns a parse result into `Args`.
std::expected<Args, cli::ParseError> extract_args(cli::Matches& m);
std::expected<Cmd, cli::ParseError> extract_cmd(cli::Matches& m);
std::expected<AuthCmd, cli::ParseError> extract_auth_cmd(cli::Matches& m);
std::expected<ForeignCaCmd, cli::ParseError> extract_foreign_ca_cmd(cli::Matches& m);

// The outcome of reading the whole command line.
struct ParsedCommandLine {
  enum class What { Run, Help, Version } what = What::Run;
  std::string text;  // help or version output
  Args args;
};
std::expected<ParsedCommandLine, cli::ParseError> parse_command_line(
    const std::vector<std::string>& argv, cli::EnvReader env = cli::process_env);

// The program name shown in usage lines: the last path component of the first argument.
std::string program_name(std::string_view argv0);

// `--zone` grants of `auth mint`: (zone, permissions) pairs, or the error of the first bad value.
using ZoneGrant = std::pair<std::string, std::string>;
std::expected<std::vector<ZoneGrant>, std::string> parse_zone_grant(
    const std::vector<std::string>& values);

}  // namespace torvi::profile::cluster
