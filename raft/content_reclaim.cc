#include "raft/content_reclaim.h"

#include <algorithm>
#include <filesystem>
#include <future>
#include <system_error>

#include <spdlog/spdlog.h>

#include "kernel/core/vfs_router.h"
#include "kernel/kernel/kernel_parts.h"
#include "contracts/zone_id.h"
#include "lib/rt/block_on.h"

namespace torvi::raft {

namespace {

constexpr std::string_view kContentDir = "/.torvi-content/";
// How far past the grace a young file's own sweep comes, so that it is older than the grace then.
constexpr std::chrono::seconds kYoungMargin{1};

// The mount of `key` among `mounts` that holds it as its own content: a key of another place or
// of a made-up form (a row's text is a peer's word) is never a path this node removes.
bool key_of_mounts(std::string_view key, const std::vector<std::string>& mounts) {
  if (!kernel::is_federated_content_key(key)) return false;
  return std::ranges::any_of(mounts, [key](const std::string& at) {
    const std::string_view base = at == "/" ? std::string_view() : std::string_view(at);
    return key.size() > base.size() + kContentDir.size() && key.starts_with(base) &&
           key.substr(base.size()).starts_with(kContentDir) &&
           key.find('/', base.size() + kContentDir.size()) == std::string_view::npos;
  });
}

}  // namespace

std::vector<std::string> zone_mount_paths(const kernel::Kernel& kernel, std::string_view zone_id) {
  std::vector<std::string> out;
  const auto& router = *kernel.router();
  for (const auto& mount_key : router.canonical_keys()) {
    auto entry = router.entry(mount_key);
    if (!entry || entry->zone_id != zone_id || entry->backend) continue;
    out.push_back(kernel::extract_zone_from_canonical(mount_key).second);
  }
  return out;
}

std::shared_ptr<ContentReclaim> ContentReclaim::start(std::weak_ptr<kernel::Kernel> kernel,
                                                      rt::Handle runtime, Options options) {
  std::shared_ptr<ContentReclaim> out(
      new ContentReclaim(std::move(kernel), std::move(runtime), options));
  out->load_queue();
  out->worker_ = std::thread([raw = out.get()] { raw->run(); });
  return out;
}

std::shared_ptr<ContentReclaim> ContentReclaim::start_held(std::weak_ptr<kernel::Kernel> kernel,
                                                           Options options) {
  std::shared_ptr<ContentReclaim> out(new ContentReclaim(std::move(kernel), rt::Handle(), options));
  out->held_ = true;
  out->load_queue();
  out->worker_ = std::thread([raw = out.get()] { raw->run(); });
  return out;
}

void ContentReclaim::release(rt::Handle runtime) {
  {
    std::lock_guard lock(mu_);
    // Read by the worker only once it saw `held_` cleared, under the same mutex.
    runtime_ = std::move(runtime);
    held_ = false;
  }
  wake_.notify_all();
}

ContentReclaim::ContentReclaim(std::weak_ptr<kernel::Kernel> kernel, rt::Handle runtime,
                               Options options)
    : kernel_(std::move(kernel)), runtime_(std::move(runtime)), options_(options) {}

ContentReclaim::~ContentReclaim() { stop(); }

void ContentReclaim::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

ContentReclaim::Counts ContentReclaim::counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

void ContentReclaim::watch(const std::string& zone_id, const ZoneHandle& zone) {
  if (!zone) return;
  const auto& list = zone->observers();
  if (!list) return;
  {
    std::lock_guard lock(mu_);
    zones_[zone_id] = zone;
    // Keys queued for this zone before it opened (the last run's) are taken up now.
    if (auto it = parked_.find(zone_id); it != parked_.end()) {
      pending_[zone_id].merge(it->second);
      parked_.erase(it);
    }
  }
  std::weak_ptr<ContentReclaim> weak = weak_from_this();
  register_apply_observer(list, kContentReclaimObserver, [weak, zone_id](const AppliedEntry& e) {
    if (!e.displaced_content || !kernel::is_federated_content_key(e.displaced_content->content_id))
      return;
    if (auto self = weak.lock()) self->displaced(zone_id, *e.displaced_content);
  });
  {
    // Called under the state machine's write lock: it only asks.
    std::unique_lock lock(list->mutex);
    list->on_restore.push_back(std::make_shared<const std::function<void()>>([weak, zone_id] {
      if (auto self = weak.lock()) self->request_sweep(zone_id);
    }));
  }
  request_sweep(zone_id);
}

void ContentReclaim::displaced(const std::string& zone_id, DisplacedContent content) {
  {
    std::lock_guard lock(mu_);
    // Kept for the next start even once this run no longer takes keys up.
    append_queued(zone_id, content.content_id, content.writer);
    if (stopping_) return;
    pending_[zone_id].insert_or_assign(std::move(content.content_id), std::move(content.writer));
  }
  wake_.notify_one();
}

namespace {

bool fits_a_line(std::string_view field) {
  return !field.empty() && field.find_first_of("\t\n") == std::string_view::npos;
}

}  // namespace

void ContentReclaim::load_queue() {
  if (!options_.queue_file) return;
  std::size_t taken = 0;
  std::size_t skipped = 0;
  {
    std::ifstream in(*options_.queue_file, std::ios::binary);
    std::string line;
    while (in && std::getline(in, line)) {
      // zone id, writer, key: a line cut by a crash, or not of this form, is passed over (the
      // sweep after the grace period still finds its bytes).
      const auto a = line.find('\t');
      const auto b = a == std::string::npos ? a : line.find('\t', a + 1);
      if (b == std::string::npos) {
        ++skipped;
        continue;
      }
      std::string zone = line.substr(0, a);
      std::string writer = line.substr(a + 1, b - a - 1);
      std::string key = line.substr(b + 1);
      if (!contracts::validate_zone_id(zone) || writer.empty() ||
          !kernel::is_federated_content_key(key)) {
        ++skipped;
        continue;
      }
      parked_[std::move(zone)].insert_or_assign(std::move(key), std::move(writer));
      ++taken;
    }
  }
  if (taken > 0 || skipped > 0) {
    spdlog::info("content reclaim: {} queued key(s) taken up from {} ({} line(s) passed over)", taken,
                 options_.queue_file->string(), skipped);
  }
  std::lock_guard lock(mu_);
  rewrite_queue();
}

void ContentReclaim::append_queued(const std::string& zone_id, const std::string& key,
                                   const std::string& writer) {
  if (!queue_.is_open() || !fits_a_line(zone_id) || !fits_a_line(key) || !fits_a_line(writer)) return;
  queue_ << zone_id << '\t' << writer << '\t' << key << '\n';
  // To the operating system at once: a crash of the process then loses nothing.
  queue_.flush();
}

void ContentReclaim::rewrite_queue() {
  if (!options_.queue_file) return;
  const auto& path = *options_.queue_file;
  auto next = path;
  next += ".next";
  {
    std::ofstream out(next, std::ios::binary | std::ios::trunc);
    for (const auto* keys : {&pending_, &parked_}) {
      for (const auto& [zone_id, entries] : *keys) {
        for (const auto& [key, writer] : entries) {
          if (fits_a_line(zone_id) && fits_a_line(key) && fits_a_line(writer))
            out << zone_id << '\t' << writer << '\t' << key << '\n';
        }
      }
    }
    out.flush();
    if (!out) {
      spdlog::warn("content reclaim: the queue file {} could not be written; queued keys are kept "
                   "in memory only", next.string());
      queue_.close();
      return;
    }
  }
  std::error_code ec;
  queue_.close();
  std::filesystem::rename(next, path, ec);
  if (ec) {
    spdlog::warn("content reclaim: the queue file {} could not be replaced: {}", path.string(),
                 ec.message());
    return;
  }
  queue_.open(path, std::ios::binary | std::ios::app);
}

void ContentReclaim::request_sweep(const std::string& zone_id) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    sweeps_.insert(zone_id);
  }
  wake_.notify_one();
}

void ContentReclaim::sweep_after_grace(const std::string& zone_id) {
  // A little past the grace, so the kept bytes are older than it when the sweep looks.
  const auto due = std::chrono::steady_clock::now() + options_.grace + std::chrono::seconds(5);
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    auto& at = later_[zone_id];
    at = std::max(at, due);
  }
  wake_.notify_one();
}

ContentReclaim::ZoneHandle ContentReclaim::zone_of(const std::string& zone_id) const {
  std::lock_guard lock(mu_);
  auto it = zones_.find(zone_id);
  return it == zones_.end() ? nullptr : it->second.lock();
}

void ContentReclaim::run() {
  std::chrono::milliseconds gap = options_.pace;
  std::unique_lock lock(mu_);
  // Moves the sweeps asked for later whose time has come into `sweeps_`; the next such time.
  const auto take_due = [this] {
    const auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    for (auto it = later_.begin(); it != later_.end();) {
      if (it->second <= now) {
        sweeps_.insert(it->first);
        it = later_.erase(it);
      } else {
        next = std::min(next, it->second);
        ++it;
      }
    }
    return next;
  };
  for (;;) {
    for (;;) {
      const auto next = take_due();
      if (stopping_ || (!held_ && (!pending_.empty() || !sweeps_.empty()))) break;
      if (next == std::chrono::steady_clock::time_point::max()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, next);
      }
    }
    // A burst of replaced rows gathers here: one pass over the rows answers all of it.
    if (wake_.wait_for(lock, gap, [this] { return stopping_; })) return;
    auto pending = std::exchange(pending_, {});
    auto sweeps = std::exchange(sweeps_, {});
    lock.unlock();
    const auto began = std::chrono::steady_clock::now();
    // Keys not looked at: again next round while their zone is open here, else at its opening.
    std::map<std::string, std::map<std::string, std::string>> again_keys, later;
    for (const auto& [zone_id, keys] : pending) {
      if (!give_back(zone_id, keys)) (zone_of(zone_id) ? again_keys : later)[zone_id] = keys;
    }
    std::set<std::string> again;
    for (const auto& zone_id : sweeps) {
      if (!sweep(zone_id)) again.insert(zone_id);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    gap = std::max(options_.pace, took * 4);
    lock.lock();
    // The file then holds exactly what is still to do.
    for (auto& [zone_id, keys] : later) parked_[zone_id].merge(keys);
    for (auto& [zone_id, keys] : again_keys) pending_[zone_id].merge(keys);
    if (!pending.empty()) rewrite_queue();
    counts_.sweeps += sweeps.size() - again.size();
    // A zone that could not be read up to date (no leader yet) is swept on a later round.
    if (!stopping_) sweeps_.insert(again.begin(), again.end());
  }
}

std::optional<std::unordered_set<std::string>> ContentReclaim::named(
    const ZoneHandle& zone, const std::unordered_set<std::string>& wanted) {
  auto fn = [&wanted](const FullStateMachine& sm) { return sm.named_content(wanted); };
  std::expected<std::vector<std::string>, RaftError> got = std::vector<std::string>{};
  try {
    if (auto here = zone->try_with_state_machine(fn)) {
      got = std::move(*here);
    } else {
      ZoneConsensus* z = zone.get();
      got = rt::block_on_via(runtime_, [z, &fn] { return z->with_state_machine(fn); });
    }
  } catch (const std::exception& e) {
    spdlog::debug("content reclaim: zone rows not readable: {}", e.what());
    return std::nullopt;
  }
  if (!got) {
    spdlog::warn("content reclaim: zone rows not readable, nothing removed: {}",
                 got.error().to_string());
    return std::nullopt;
  }
  return std::unordered_set<std::string>(std::make_move_iterator(got->begin()),
                                         std::make_move_iterator(got->end()));
}

bool ContentReclaim::give_back(const std::string& zone_id,
                               const std::map<std::string, std::string>& keys) {
  auto k = kernel_.lock();
  auto zone = zone_of(zone_id);
  if (!k || !zone) return false;
  auto cache = k->federation_cache();
  const auto self = k->self_address_string();
  if (!cache || !self) return false;
  const auto mounts = zone_mount_paths(*k, zone_id);
  // This node's own bytes go from its federation cache; a copy it fetched from another writer
  // goes from its fetched-bytes cache, which then holds only content that rows name. A key of
  // this node's own mounts is its own whatever writer address the row recorded: this node
  // wrote it under an address it has since left.
  std::unordered_set<std::string> wanted;
  for (const auto& [key, writer] : keys) {
    if (writer != *self || key_of_mounts(key, mounts)) wanted.insert(key);
  }
  if (wanted.empty()) return true;
  auto still = named(zone, wanted);
  if (!still) return false;
  std::uint64_t removed = 0;
  for (const auto& [key, writer] : keys) {
    if (!wanted.contains(key) || still->contains(key)) continue;
    if (writer != *self) k->forget_fetched_content(writer, key);
    if ((writer == *self || key_of_mounts(key, mounts)) && cache->delete_file(key)) ++removed;
  }
  std::lock_guard lock(mu_);
  counts_.removed += removed;
  counts_.kept_named += still->size();
  return true;
}

bool ContentReclaim::caught_up(const ZoneHandle& zone) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return false;
    }
    try {
      auto answer = runtime_.spawn([z = zone] { return z->read_index(); });
      // Short waits, so a stop is not held up by a zone without a leader.
      for (int i = 0;
           i < 20 && answer.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready;
           ++i) {
        std::lock_guard lock(mu_);
        if (stopping_) return false;
      }
      if (answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready && answer.get())
        return true;
    } catch (const std::exception&) {
      return false;  // the runtime is shutting down
    }
    std::unique_lock lock(mu_);
    if (wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopping_; }))
      return false;
  }
  return false;
}

bool ContentReclaim::sweep(const std::string& zone_id) {
  auto k = kernel_.lock();
  auto zone = zone_of(zone_id);
  if (!k || !zone) return true;
  auto cache = k->federation_cache();
  if (!cache) return true;
  const auto mounts = zone_mount_paths(*k, zone_id);
  // Listed before the replica is brought up to date: a key listed here whose row committed
  // before the barrier is seen named after it; one whose row commits later is younger than the
  // grace period.
  using FileClock = std::filesystem::file_time_type::clock;
  const auto listed_at = FileClock::now();
  const auto old_enough = listed_at - options_.grace;
  std::unordered_set<std::string> candidates;
  // Content too young to sweep, and when it was written.
  std::map<std::string, std::filesystem::file_time_type> young;
  for (const auto& at : mounts) {
    const std::string base = at == "/" ? std::string() : at;
    auto dir = cache->resolve_physical_path(base + "/.torvi-content");
    if (!dir) continue;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(*dir, ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code fe;
      if (!it->is_regular_file(fe) || fe) continue;
      const auto when = it->last_write_time(fe);
      if (fe) continue;
      std::string key = base + std::string(kContentDir) + it->path().filename().string();
      if (!key_of_mounts(key, mounts)) continue;
      if (when > old_enough) {
        young.emplace(std::move(key), when);
      } else {
        candidates.insert(std::move(key));
      }
    }
  }
  if (candidates.empty() && young.empty()) return true;
  if (!candidates.empty() && !caught_up(zone)) return false;
  std::unordered_set<std::string> wanted = candidates;
  for (const auto& [key, when] : young) wanted.insert(key);
  auto still = named(zone, wanted);
  if (!still) return false;
  std::uint64_t removed = 0;
  for (const auto& key : candidates) {
    if (still->contains(key)) continue;
    if (cache->delete_file(key)) ++removed;
  }
  if (removed > 0)
    spdlog::info("content reclaim: sweep gave back {} unnamed file(s) zone_id={}", removed,
                 zone_id);
  // Young content no row names is a write in flight, or one whose entry never commits (its
  // writer kept the bytes for an unknown outcome, perhaps before a restart that lost the sweep it
  // had asked for): looked at again once the oldest of it is past the grace.
  std::optional<std::chrono::steady_clock::time_point> again;
  std::size_t unnamed_young = 0;
  for (const auto& [key, when] : young) {
    if (still->contains(key)) continue;
    ++unnamed_young;
    const auto left = std::clamp<FileClock::duration>(when + options_.grace - listed_at, FileClock::duration::zero(),
                                                      options_.grace);
    const auto due = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(left) + kYoungMargin;
    again = again ? std::min(*again, due) : due;
  }
  std::lock_guard lock(mu_);
  counts_.removed += removed;
  if (again && !stopping_) {
    spdlog::debug("content reclaim: {} unnamed file(s) younger than the grace kept; swept again in {} ms zone_id={}",
                  unnamed_young,
                  std::chrono::duration_cast<std::chrono::milliseconds>(*again - std::chrono::steady_clock::now()).count(),
                  zone_id);
    // The sooner wins: that sweep asks again for whatever is still young then.
    auto [it, fresh] = later_.try_emplace(zone_id, *again);
    if (!fresh) it->second = std::min(it->second, *again);
  }
  return true;
}

}  // namespace torvi::raft
