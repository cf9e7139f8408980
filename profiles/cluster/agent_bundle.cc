/*
 * Writes an agent's certificate, key and CA under agents/<name> in the data directory, and reads
 * the certificate back with its serial for a revoke. Both functions build the same path from the
 * name, so a change to the layout must be made in both. Failures come back as text naming the path
 * concerned, except a refused name.
 */
#include "profiles/cluster/agent_bundle.h"

#include "contracts/agent_name.h"
#include "lib/util/atomic_file.h"
#include "profiles/cluster/endpoints.h"
#include "raft/transport/crl.h"

namespace torvi::profile::cluster {

std::expected<std::filesystem::path, std::string> write_agent_bundle(
    const std::filesystem::path& data_dir, std::string_view agent_name, std::string_view cert_pem,
    std::string_view key_pem, std::string_view ca_pem) {
  // Checked before anything touches the disk, because the name becomes a directory name.
  if (auto valid = contracts::validate_agent_name(agent_name); !valid) {
    return std::unexpected(valid.error());
  }
  const std::filesystem::path dir = data_dir / "agents" / std::string(agent_name);
  if (auto made = util::create_dirs(dir, util::kPrivateDirMode); !made) {
    return std::unexpected("create " + dir.string() + ": " + made.error().message());
  }
  struct File {
    const char* name;
    std::string_view contents;
    mode_t mode;
  };
  // Only the key gets the private mode. Each file is replaced atomically but the three are not one
  // unit: if the key fails, the new agent.pem is already in place.
  for (const File& f : {File{"agent.pem", cert_pem, util::kPublicFileMode},
                        File{"agent-key.pem", key_pem, util::kPrivateFileMode},
                        File{"ca.pem", ca_pem, util::kPublicFileMode}}) {
    if (auto written = util::write_file_atomic(dir / f.name, f.contents, f.mode); !written) {
      return std::unexpected("write " + dir.string() + "/" + f.name + ": " +
                             written.error().message());
    }
  }
  return dir;
}

std::expected<AgentBundleCert, CliError> read_agent_bundle_cert(
    const std::filesystem::path& data_dir, const std::string& name) {
  AgentBundleCert b;
  b.path = data_dir / "agents" / name / "agent.pem";
  auto text = read_file(b.path);
  if (!text) {
    return std::unexpected(
        CliError{"revoke agent " + name + ": read " + b.path.string() +
                     " \u2014 the serial is read from the bundle `auth mint` wrote; run the revoke "
                     "on the node where the agent was minted (its data directory holds agents/" +
                     name + "/)",
                 {text.error()}});
  }
  auto serial = raft::transport::serial_from_cert_pem(*text);
  if (!serial)
    return std::unexpected(
        CliError{"read serial from " + b.path.string() + ": " + serial.error(), {}});
  // Moved only after the serial has been parsed from it, since the parse reads the same text.
  b.cert_pem = std::move(*text);
  b.serial = std::move(*serial);
  return b;
}

}  // namespace torvi::profile::cluster
