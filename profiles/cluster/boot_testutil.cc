/*
 * Makes the scratch state a boot test needs and reads back what the boot left behind. TempDir
 * creates its directory on construction and deletes it on destruction, while TargetCapture
 * attaches one shared ring buffer sink to several loggers and detaches it again. The remaining
 * functions read files, list a tree and build a runtime.
 */
#include "profiles/cluster/boot_testutil.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>

#include "profiles/cluster/logging.h"

namespace torvi::profile::cluster::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  char tmpl[] = "/tmp/torvid-boot-XXXXXX";
  path = ::mkdtemp(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken the owner's rights away from the directory; without them its entries
  // could not be deleted. Errors go to `ec`, so cleanup does not throw.
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path, ec);
}

TargetCapture::TargetCapture(std::vector<std::string> targets)
    : targets_(std::move(targets)),
      sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
  sink_->set_pattern("%l %v");
  for (const auto& t : targets_) {
    auto lg = logging::logger(t);
    lg->sinks().push_back(sink_);
    lg->set_level(spdlog::level::trace);
  }
}

TargetCapture::~TargetCapture() {
  for (const auto& t : targets_) {
    auto lg = logging::logger(t);
    auto& s = lg->sinks();
    // Removes just this capture's sink, so other sinks of the logger stay attached.
    s.erase(std::remove(s.begin(), s.end(), sink_), s.end());
  }
}

std::vector<std::string> TargetCapture::lines() const { return sink_->last_formatted(); }

int TargetCapture::count(std::string_view needle) const {
  int n = 0;
  for (const auto& l : lines()) {
    // A line counts once, however often it holds the needle.
    if (l.find(needle) != std::string::npos) ++n;
  }
  return n;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::unique_ptr<rt::Runtime> make_test_runtime(const std::string& name) {
  rt::RuntimeOptions o;
  o.name = name;
  o.kind = rt::RuntimeKind::MultiThread;
  o.worker_threads = 2;
  o.max_blocking_threads = 8;
  return std::move(*rt::Runtime::create(o));
}

std::vector<std::string> snapshot_tree(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const auto& e = *it;
    std::string line = e.path().string();
    if (e.is_regular_file()) {
      line += " " + std::to_string(e.file_size()) + " " +
              std::to_string(e.last_write_time().time_since_epoch().count());
    }
    out.push_back(line);
  }
  // Directory iteration has no fixed order, so two snapshots compare equal only once sorted.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace torvi::profile::cluster::testing
