// The queue of displaced content keys outlives the process that heard them: what a stop or a
// crash caught queued is read back at the next start, and a file damaged or planted on disk
// gives no key that is not of the content form.
#include "raft/content_reclaim.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace torvi::raft {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct QueueDir {
  QueueDir() {
    char tmpl[] = "/tmp/content-reclaim-test-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
  }
  ~QueueDir() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path file() const { return dir / "queue"; }
  ContentReclaim::Options options() const {
    ContentReclaim::Options o;
    o.queue_file = file();
    return o;
  }
  fs::path dir;
};

constexpr const char* kKey1 = "/shared/.torvi-content/0b5d7a3e-6f1c-4d2a-9e8b-1c2d3e4f5a6b";
constexpr const char* kKey2 = "/shared/.torvi-content/1b5d7a3e-6f1c-4d2a-9e8b-1c2d3e4f5a6b";

TEST(ContentReclaimQueue, KeysHeardAreKeptForTheNextStartUntilTakenUp) {
  QueueDir d;
  {
    auto r = ContentReclaim::start_held({}, d.options());
    r->displaced("shared", DisplacedContent{kKey1, "127.0.0.1:7001"});
    r->displaced("shared", DisplacedContent{kKey2, "127.0.0.1:7001"});
    r->stop();
  }
  const std::string first = slurp(d.file());
  EXPECT_EQ(first, std::string("shared\t127.0.0.1:7001\t") + kKey1 + "\nshared\t127.0.0.1:7001\t" + kKey2 + "\n");
  // A second start reads them back and keeps them while their zone is not open here.
  {
    auto r = ContentReclaim::start_held({}, d.options());
    r->stop();
  }
  EXPECT_EQ(slurp(d.file()), first);
}

TEST(ContentReclaimQueue, LinesNotOfTheFormArePassedOver) {
  QueueDir d;
  const std::string good = std::string("shared\t127.0.0.1:7001\t") + kKey1 + "\n";
  {
    std::ofstream out(d.file(), std::ios::binary);
    out << "bad zone!\t127.0.0.1:7001\t" << kKey2 << "\n"  // not a zone id
        << "shared\t127.0.0.1:7001\t/etc/passwd\n"            // not a content key
        << "shared\t" << kKey2 << "\n"                         // a field short
        << good                                                //
        << "shared\t\t" << kKey2 << "\n"                       // no writer
        << "shared\t127.0.0.1:7001\t" << std::string(kKey2).substr(0, 30);  // cut by a crash
  }
  {
    auto r = ContentReclaim::start_held({}, d.options());
    r->stop();
  }
  EXPECT_EQ(slurp(d.file()), good);
}

}  // namespace
}  // namespace torvi::raft
