/*
 * Gives a data directory one lasting nonzero 64-bit id. Reading comes first, and only a missing
 * file leads on to minting, which draws random bytes, writes them through a temporary file and
 * returns the id once that write has succeeded. Other read failures, a wrong length and a stored
 * zero come back as error texts, with the file left as it was.
 */
#include "raft/node_id.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <array>
#include <fmt/format.h>
#include <system_error>

#include "lib/platform/platform.h"
#include "lib/util/atomic_file.h"

namespace torvi::raft {
namespace {

std::string show(const std::filesystem::path& p) { return p.string(); }

// Zero is reserved for "no node", so a zero draw is retried once. A second zero is reported as a
// generator failure instead of looping on.
std::expected<std::uint64_t, std::string> draw_nonzero() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::array<std::uint8_t, 8> bytes{};
    if (auto r = platform::fill_random(bytes); !r) {
      return std::unexpected("random node id: " + r.error().message());
    }
    std::uint64_t v = 0;
    for (std::uint8_t b : bytes) v = (v << 8) | b;
    if (v != 0) return v;
  }
  return std::unexpected(std::string("random node id: the random generator returned 0 twice"));
}

std::expected<std::uint64_t, std::string> mint(const std::filesystem::path& data_dir) {
  std::error_code ec;
  // The error_code overload yields false instead of throwing when the path cannot be examined, so
  // such a path goes on to create_dirs, whose error is then reported.
  const bool existed = std::filesystem::is_directory(data_dir, ec);
  if (!existed) {
    if (auto r = util::create_dirs(data_dir, util::kPrivateDirMode); !r) {
      return std::unexpected(fmt::format("create zones dir for node id '{}': {}", show(data_dir),
                                         r.error().message()));
    }
    // The directory entry itself must be durable before an id inside it can be.
    std::filesystem::path parent = data_dir.parent_path();
    if (parent.empty()) parent = ".";
    if (auto r = platform::sync_dir(parent); !r) {
      return std::unexpected(fmt::format("sync node id dir '{}': {}", show(parent),
                                         r.error().message()));
    }
  }
  auto id = draw_nonzero();
  if (!id) return std::unexpected(id.error());
  std::array<char, 8> bytes{};
  // Most significant byte first: i = 0 shifts by 56 and i = 7 by 0, so id 258 is stored as six
  // zero bytes, then 01 02.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(*id >> (56 - 8 * i));

  const auto path = data_dir / kNodeIdFile;
  const auto tmp = data_dir / kNodeIdTmpFile;
  auto w = util::write_file_via(path, tmp, std::string_view(bytes.data(), bytes.size()),
                                util::kPrivateFileMode);
  if (!w) {
    const std::string cause = w.error().error.message();
    switch (w.error().step) {
      case util::AtomicWriteStep::CreateTemp:
        return std::unexpected(fmt::format("create tmp node id file '{}': {}", show(tmp), cause));
      case util::AtomicWriteStep::Write:
        return std::unexpected(fmt::format("write tmp node id file '{}': {}", show(tmp), cause));
      case util::AtomicWriteStep::Sync:
        return std::unexpected(fmt::format("sync tmp node id file '{}': {}", show(tmp), cause));
      case util::AtomicWriteStep::Rename:
        return std::unexpected(
            fmt::format("rename '{}' -> '{}': {}", show(tmp), show(path), cause));
      case util::AtomicWriteStep::SyncDir:
        return std::unexpected(fmt::format("sync node id dir '{}': {}", show(data_dir), cause));
    }
  }
  spdlog::info("torvi_raft::distributed_coordinator: local_node_id minted and persisted local_node_id={}",
               *id);
  return *id;
}

}  // namespace

std::expected<std::uint64_t, std::string> read_or_mint_node_id(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kNodeIdFile;
  auto content = util::read_file(path);
  if (!content) {
    // A missing data directory gives this same error, and mint() creates it. Other errors must not
    // mint: a new id would replace the identity the node already has.
    if (content.error() == std::errc::no_such_file_or_directory) return mint(data_dir);
    return std::unexpected(
        fmt::format("read node id '{}': {}", show(path), content.error().message()));
  }
  if (content->size() != 8) {
    return std::unexpected(fmt::format("node id file '{}' is not 8 bytes", show(path)));
  }
  std::uint64_t v = 0;
  // The cast matters where char is signed: a byte of 0xff would otherwise widen to all ones and
  // overwrite the higher bytes already gathered.
  for (char c : *content) v = (v << 8) | static_cast<std::uint8_t>(c);
  if (v == 0) {
    return std::unexpected(fmt::format(
        "node id file '{}' contains 0, which the consensus layer reserves for no node; wipe the "
        "data directory (<TORVI_DATA_DIR>) and retry",
        show(path)));
  }
  spdlog::info("torvi_raft::distributed_coordinator: local_node_id loaded from disk local_node_id={}", v);
  return v;
}

}  // namespace torvi::raft
