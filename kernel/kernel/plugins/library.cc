/*
 * Copies a plugin's bytes into an anonymous memory file, has the dynamic loader open that file,
 * and hands out the plugin's symbols. The returned object owns both the loader handle and the
 * descriptor, so every shared holder keeps the code mapped. The host context sits inside that
 * object, so callback tables made from it are valid only while the library lives.
 */
#include "kernel/kernel/plugins/library.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace torvi::kernel::plugins {

namespace {

std::string loader_error(const char* fallback) {
  const char* err = dlerror();
  return err != nullptr ? std::string(err) : std::string(fallback);
}

}  // namespace

std::expected<std::shared_ptr<PluginLibrary>, std::string> PluginLibrary::open_bytes(
    std::string_view bytes, const std::string& path, std::weak_ptr<Kernel> kernel) {
  auto fail = [&](std::string why) -> std::unexpected<std::string> {
    return std::unexpected("dlopen(" + path + "): " + why);
  };
  int fd = memfd_create("torvi-plugin", MFD_CLOEXEC);
  if (fd < 0) return fail(std::string("memfd_create: ") + std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part of the data: if 6 of 10 bytes go in, done becomes 6 and the next
    // round offers the last 4.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The text is built before close, which may overwrite errno. A write of zero bytes sets no
      // errno, so it is reported as EIO.
      std::string why = std::string("write: ") + std::strerror(n < 0 ? errno : EIO);
      ::close(fd);
      return fail(std::move(why));
    }
    done += static_cast<std::size_t>(n);
  }
  // The descriptor stays open for the library's whole life: the dynamic loader recognises
  // libraries by their name, and a reused descriptor number must never alias a loaded one.
  std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
  dlerror();
  void* handle = dlopen(proc_path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    std::string why = loader_error("unknown loader error");
    ::close(fd);
    return fail(std::move(why));
  }
  std::shared_ptr<PluginLibrary> lib(new PluginLibrary());
  lib->handle_ = handle;
  lib->fd_ = fd;
  lib->host_context_.kernel = std::move(kernel);
  return lib;
}

PluginLibrary::~PluginLibrary() {
  // The library is closed before its descriptor, so the number cannot be reused while the loader
  // still knows the library by it.
  if (handle_ != nullptr) dlclose(handle_);
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void*, std::string> PluginLibrary::symbol(const char* name) const {
  dlerror();
  void* sym = dlsym(handle_, name);
  if (sym == nullptr) {
    return std::unexpected(std::string("symbol ") + name + ": " +
                           loader_error("symbol resolved to a null address"));
  }
  return sym;
}

HostCallbacks PluginLibrary::host_callbacks() { return make_host_callbacks(&host_context_); }

}  // namespace torvi::kernel::plugins
