// Daemons started on a damaged database, in each shape of damage the storage engine's own tests
// make: serve-local on its metastore, a cluster node on its zone's state machine and log. Each
// refuses to start with an error that names the damaged file, or starts and serves what it can,
// every read answering what was written or an error; none dies on a signal, at start or at stop.
#include "tests/cluster_testutil.h"
#include "vesk/damage_testutil.h"

#include <gmock/gmock.h>

#include <map>

namespace {

using namespace torvi::e2e;
using namespace std::chrono_literals;
namespace dt = torvi::vesk::testing;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const fs::path& p) {
  const std::string s = slurp(p);
  return Bytes(s.begin(), s.end());
}

void put_bytes(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The files each daemon holds before its database is damaged: small ones and one of several pages.
std::map<std::string, std::string> files_under(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (int i = 0; i < 12; ++i)
    out[dir + "/f" + std::to_string(i)] = "content of f" + std::to_string(i);
  out[dir + "/large"] = std::string(40000, 'L');
  return out;
}

// Which damage a round makes: a fixed seed, so every run damages the same bytes.
constexpr std::uint64_t kSeed = 57;

struct Round {
  dt::DamageShape shape;
  std::string what;  // the shape and the file, for messages
};

// How a daemon met a damaged file: the first of these that happened.
enum class Met { Refused, Served, Neither };

// Waits until the daemon answers `ping` or ends, at most `limit`.
template <typename Ping>
Met await_start(Daemon& d, Ping ping, std::chrono::seconds limit) {
  for (const auto end = Clock::now() + limit; Clock::now() < end;) {
    if (d.wait_exit(0s)) return Met::Refused;
    if (ping()) return Met::Served;
    std::this_thread::sleep_for(100ms);
  }
  return d.wait_exit(0s) ? Met::Refused : Met::Neither;
}

// A daemon that ended at start: with a status of its own (not a signal), and a log that names the
// damaged file.
void expect_clear_refusal(Daemon& d, const std::string& log, const std::string& file,
                          const std::string& what) {
  const auto status = d.wait_exit(0s);
  ASSERT_TRUE(status) << what;
  EXPECT_NE(*status, 0) << what << "\n" << log;
  EXPECT_LT(*status, 128) << what << ": died on signal " << (*status - 128) << "\n" << log;
  EXPECT_THAT(log, ::testing::HasSubstr(file)) << what << ": the refusal does not name the file";
}

// Every read answers the content written or an error, never other bytes.
void expect_reads_true(vfs::TorviVFSService::Stub& s,
                       const std::map<std::string, std::string>& files, const std::string& what,
                       int& served) {
  for (const auto& [path, content] : files) {
    std::string why;
    const auto got = read_back(s, path, 10s, &why);
    if (!got) continue;
    EXPECT_EQ(*got, content) << what << ": " << path << " read other bytes";
    served += *got == content;
  }
}

// Stops a daemon that served: it ends by itself on SIGTERM, not on a signal of its own.
void expect_clean_stop(Daemon& d, const std::string& what, const fs::path& log) {
  d.signal(SIGTERM);
  const auto status = d.wait_exit(30s);
  ASSERT_TRUE(status) << what << ": did not stop within 30 s";
  EXPECT_LT(*status, 128) << what << ": died on signal " << (*status - 128) << "\n" << slurp(log);
}

std::vector<Round> rounds_for(const std::string& file) {
  std::vector<Round> out;
  for (int s = 0; s < dt::kDamageShapes; ++s) {
    const auto shape = static_cast<dt::DamageShape>(s);
    out.push_back({shape, std::string(dt::shape_name(shape)) + " in " + file});
  }
  return out;
}

Bytes damaged(const Bytes& image, const Round& r, std::uint64_t round) {
  Bytes img = image;
  auto rng = dt::round_rng(kSeed, round);
  dt::damage(img, r.shape, rng);
  return img;
}

class DamagedMetastore : public DaemonE2E {};

// serve-local on its metastore, damaged after a clean stop and after a kill.
TEST_F(DamagedMetastore, ServeLocalRefusesClearlyOrServesWhatWasWritten) {
  const auto files = files_under("/kept");
  {
    auto d = start();
    ASSERT_TRUE(wait_ready(*d, 30s)) << d->log();
    auto s = stub();
    vfs::MkdirRequest m;
    m.set_path("/kept");
    vfs::MkdirResponse mr;
    ASSERT_TRUE(CALL(*s, Mkdir, m, &mr).ok());
    for (const auto& [path, content] : files) {
      std::string why;
      ASSERT_TRUE(write_file(*s, path, content, &why)) << path << ": " << why;
    }
    d->signal(SIGTERM);
    ASSERT_EQ(d->wait_exit(30s), 0) << d->log();
  }
  fs::path metastore;
  for (const auto& f : node_database_files(dir_)) {
    if (f.filename() == "metastore.vesk") metastore = f;
  }
  ASSERT_FALSE(metastore.empty()) << "no metastore.vesk under " << dir_;
  const Bytes clean = bytes_of(metastore);
  // The same files as a killed daemon leaves them: the next open repairs and checks every page.
  Bytes unclean;
  {
    auto d = start();
    ASSERT_TRUE(wait_ready(*d, 30s)) << d->log();
    d->signal(SIGKILL);
    ASSERT_TRUE(d->wait_exit(30s));
    unclean = bytes_of(metastore);
    ASSERT_TRUE(in_use_mark_set(metastore));
  }

  int refused = 0, served = 0, reads = 0;
  std::uint64_t round = 0;
  for (const auto& r : rounds_for("metastore.vesk")) {
    for (const Bytes* image : std::initializer_list<const Bytes*>{&clean, &unclean}) {
      const std::string what = r.what + (image == &clean ? " (clean stop)" : " (killed)");
      SCOPED_TRACE(what);
      put_bytes(metastore, damaged(*image, r, round++));
      const auto log_file = dir_ / ("daemon-" + std::to_string(round) + ".log");
      port_ = free_port();
      Daemon d(dir_, port_, log_file);
      const Met met = await_start(
          d,
          [&] {
            auto s = stub();
            vfs::PingRequest q;
            vfs::PingResponse p;
            ::grpc::ClientContext ctx;
            ctx.set_deadline(std::chrono::system_clock::now() + 500ms);
            return s->Ping(&ctx, q, &p).ok();
          },
          30s);
      ASSERT_NE(met, Met::Neither) << "neither served nor ended within 30 s\n" << slurp(log_file);
      if (met == Met::Refused) {
        ++refused;
        expect_clear_refusal(d, slurp(log_file),
                             (metastore.parent_path().filename() / metastore.filename()).string(),
                             what);
        continue;
      }
      ++served;
      // The stub goes before the stop: an open channel holds the daemon's shutdown up.
      expect_reads_true(*stub(), files, what, reads);
      expect_clean_stop(d, what, log_file);
    }
  }
  std::cerr << "serve-local on a damaged metastore: refused " << refused << ", served " << served
            << " (" << reads << " files read back)\n";
}

class DamagedZoneDatabase : public ClusterE2E {};

// A cluster node on its zone's state machine (`sm`) or log (`raft.vesk`), damaged after a clean
// stop.
TEST_F(DamagedZoneDatabase, ANodeRefusesClearlyOrServesWhatWasWritten) {
  Node& a = node("a");
  const auto files = files_under("/shared/kept");
  a.start({"--cluster-init", "shared", "--cluster-init-mount", "/shared=shared"});
  ASSERT_TRUE(a.wait_ready(60s)) << a.log();
  for (const auto& [path, content] : files) {
    std::string why;
    ASSERT_TRUE(write_file_within(a, path, content, &why)) << path << ": " << why;
  }
  a.proc->signal(SIGTERM);
  ASSERT_EQ(a.proc->wait_exit(30s), 0) << a.log();
  std::vector<fs::path> zone_files;
  for (const auto& f : node_database_files(a.data())) {
    if (f.string().find("shared") != std::string::npos) zone_files.push_back(f);
  }
  ASSERT_EQ(zone_files.size(), 2u) << "the zone's sm and raft.vesk under " << a.data();
  // Each round starts from the data directory as the clean stop left it, with one file damaged.
  const fs::path pristine = dir_ / "pristine";
  fs::copy(a.data(), pristine, fs::copy_options::recursive);

  int refused = 0, served = 0, reads = 0;
  std::uint64_t round = 100;
  for (const auto& file : zone_files) {
    const Bytes image = bytes_of(file);
    for (const auto& r : rounds_for(file.filename().string())) {
      SCOPED_TRACE(r.what);
      fs::remove_all(a.data());
      fs::copy(pristine, a.data(), fs::copy_options::recursive);
      put_bytes(file, damaged(image, r, round++));
      const auto log_from = fs::file_size(a.log_file());
      a.start({});
      const Met met = await_start(
          *a.proc,
          [&] {
            auto s = a.stub();
            vfs::PingRequest q;
            vfs::PingResponse p;
            ::grpc::ClientContext ctx;
            ctx.set_deadline(std::chrono::system_clock::now() + 2s);
            return fs::exists(a.tls() / "node.pem") && s->Ping(&ctx, q, &p).ok();
          },
          60s);
      const std::string log = a.log().substr(log_from);
      ASSERT_NE(met, Met::Neither) << "neither served nor ended within 60 s\n" << log;
      if (met == Met::Refused) {
        ++refused;
        expect_clear_refusal(*a.proc, log,
                             (file.parent_path().filename() / file.filename()).string(), r.what);
      } else {
        ++served;
        expect_reads_true(*a.stub(), files, r.what, reads);
        expect_clean_stop(*a.proc, r.what, a.log_file());
      }
    }
  }
  std::cerr << "a node on a damaged zone database: refused " << refused << ", served " << served
            << " (" << reads << " files read back)\n";
}

}  // namespace
