// Daemons started on a damaged database, in each shape of damage the storage engine's own tests
// make: serve-local on its metastore, a cluster node on its zone's state machine and log. Each
// refuses to start with an error that names the damaged file, or starts and serves what it can,
// every read answering what was written or an error; none dies on a signal, at start or at stop.
#include "tests/cluster_testutil.h"
#include "vesk/damage_testutil.h"

#include <gmock/gmock.h>

#include <functional>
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

// What the daemons did over all rounds of a test.
struct Tally {
  int refused = 0, served = 0;
  int reads_true = 0, reads_failed = 0;
};

// A read that found no file ("not found" in its error payload's code).
bool not_found(const std::string& why) { return why.find("\"code\":-32007") != std::string::npos; }

// A read that failed reporting the damage itself.
bool reports_damage(const std::string& why) { return why.find("orrupt") != std::string::npos; }

// What a read answered: the bytes and the content id of the row they came with.
struct Answer {
  std::string content, content_id;
};

std::optional<Answer> read_answer(vfs::TorviVFSService::Stub& s, const std::string& path,
                                  std::string* why) {
  vfs::ReadRequest q;
  q.set_path(path);
  vfs::ReadResponse r;
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  const auto st = s.Read(&ctx, q, &r);
  *why = st.ok() ? r.error_payload() : st.error_message();
  if (!st.ok() || r.is_error()) return std::nullopt;
  return Answer{r.content(), r.content_id()};
}

// The content id each file's row names once written.
std::map<std::string, std::string> content_ids(vfs::TorviVFSService::Stub& s,
                                               const std::map<std::string, std::string>& files) {
  std::map<std::string, std::string> out;
  for (const auto& [path, content] : files) {
    std::string why;
    if (auto got = read_answer(s, path, &why)) out[path] = got->content_id;
  }
  return out;
}

// Every read answers the content written, with the content id its row was given (or none, when
// no row is left and the backend answered), or an error `accepted` takes; never other bytes, nor
// the row of another file.
void expect_reads_true(vfs::TorviVFSService::Stub& s,
                       const std::map<std::string, std::string>& files,
                       const std::map<std::string, std::string>& ids, const std::string& what,
                       const std::function<bool(const std::string&)>& accepted, Tally& tally) {
  for (const auto& [path, content] : files) {
    std::string why;
    const auto got = read_answer(s, path, &why);
    if (!got) {
      ++tally.reads_failed;
      EXPECT_TRUE(accepted(why)) << what << ": " << path << " failed: " << why;
      continue;
    }
    EXPECT_EQ(got->content, content) << what << ": " << path << " read other bytes";
    // No content id: the damage took the row, and the bytes came from the host file itself.
    const bool own_row = got->content_id.empty() || got->content_id == ids.at(path);
    EXPECT_TRUE(own_row) << what << ": " << path << " read the row of another file, content id "
                         << got->content_id << " where " << ids.at(path) << " was written";
    tally.reads_true += got->content == content && own_row;
  }
}

// The content ids of `a` and `b` exchanged in place wherever the image holds them, with no
// checksum recomputed: pages whose bytes no longer match what their parents recorded. Only the
// page checksums tell this from a database in which the two files hold each other's bytes. The
// number of places changed.
int swap_in_place(Bytes& image, const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty() || a == b) return 0;
  int changed = 0;
  for (std::size_t i = 0; i + a.size() <= image.size(); ++i) {
    const auto at = image.begin() + static_cast<std::ptrdiff_t>(i);
    const auto end = at + static_cast<std::ptrdiff_t>(a.size());
    // Inside a path ("/kept/f3" holds "kept/f3") it is the row's key or path, not its id.
    if (i > 0 && image[i - 1] == '/') continue;
    const std::string* other = nullptr;
    if (std::equal(at, end, a.begin()))
      other = &b;
    else if (std::equal(at, end, b.begin()))
      other = &a;
    if (other == nullptr) continue;
    std::copy(other->begin(), other->end(), at);
    ++changed;
    i += a.size() - 1;
  }
  return changed;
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
  std::pair<std::string, std::string> ids;
  std::map<std::string, std::string> written_ids;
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
    written_ids = content_ids(*s, files);
    ASSERT_EQ(written_ids.size(), files.size());
    ids = {written_ids.at("/kept/f3"), written_ids.at("/kept/f4")};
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

  // Each shape of damage on both images, then the rows of two files exchanging their content
  // ids in place in the killed image: its pages are verified at open, so the daemon must not
  // serve one file's bytes for the other. (A clean stop's pages are trusted as they are read:
  // damage that keeps the page readable reads back as it is there.)
  ASSERT_FALSE(ids.first.empty() || ids.second.empty()) << "no content ids from Stat";
  std::vector<std::pair<std::string, Bytes>> images;
  std::uint64_t round = 0;
  for (const auto& r : rounds_for("metastore.vesk")) {
    images.emplace_back(r.what + " (clean stop)", damaged(clean, r, round++));
    images.emplace_back(r.what + " (killed)", damaged(unclean, r, round++));
  }
  {
    Bytes swapped = unclean;
    ASSERT_GT(swap_in_place(swapped, ids.first, ids.second), 0)
        << "the content ids " << ids.first << " and " << ids.second << " are not in the image";
    images.emplace_back("two rows' content ids exchanged in place in metastore.vesk (killed)",
                        std::move(swapped));
  }

  Tally tally;
  round = 0;
  for (const auto& [what, image] : images) {
    {
      SCOPED_TRACE(what);
      put_bytes(metastore, image);
      ++round;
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
      std::cerr << what << ": " << (met == Met::Refused ? "refused" : "served") << "\n";
      if (met == Met::Refused) {
        ++tally.refused;
        expect_clear_refusal(d, slurp(log_file),
                             (metastore.parent_path().filename() / metastore.filename()).string(),
                             what);
        continue;
      }
      ++tally.served;
      // A file whose row the damage took, or that an earlier commit did not have yet, is not
      // found; other failures must report the damage.
      // The stub goes before the stop: an open channel holds the daemon's shutdown up.
      expect_reads_true(
          *stub(), files, written_ids, what,
          [](const std::string& why) { return not_found(why) || reports_damage(why); }, tally);
      expect_clean_stop(d, what, log_file);
    }
  }
  std::cerr << "serve-local on a damaged metastore: refused " << tally.refused << ", served "
            << tally.served << " (" << tally.reads_true << " files read back, "
            << tally.reads_failed << " reads failed)\n";
  // Over the fixed seed some damage leaves a database the daemon serves, and from which it reads
  // back what was written: the half of the promise that a daemon refusing everything would miss.
  EXPECT_GT(tally.served, 0);
  EXPECT_GT(tally.reads_true, 0);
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
  const auto written_ids = content_ids(*a.stub(), files);
  ASSERT_EQ(written_ids.size(), files.size());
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

  Tally tally;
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
      std::cerr << r.what << ": " << (met == Met::Refused ? "refused" : "served") << "\n";
      if (met == Met::Refused) {
        ++tally.refused;
        expect_clear_refusal(*a.proc, log,
                             (file.parent_path().filename() / file.filename()).string(), r.what);
      } else {
        ++tally.served;
        // A zone whose database does not open is served as absent, saying so at its start: its
        // files are then not found. A zone that opened answers each file or reports the damage.
        const bool absent = a.log().substr(log_from).find(
                                "Failed to materialize a hosted zone — it will read as "
                                "absent zone=shared") != std::string::npos;
        expect_reads_true(
            *a.stub(), files, written_ids, r.what,
            [absent](const std::string& why) {
              return (absent && not_found(why)) || reports_damage(why);
            },
            tally);
        expect_clean_stop(*a.proc, r.what, a.log_file());
      }
    }
  }
  std::cerr << "a node on a damaged zone database: refused " << tally.refused << ", served "
            << tally.served << " (" << tally.reads_true << " files read back, "
            << tally.reads_failed << " reads failed)\n";
  EXPECT_GT(tally.served, 0);
  EXPECT_GT(tally.reads_true, 0);
}

}  // namespace
