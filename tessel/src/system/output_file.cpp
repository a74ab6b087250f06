#include <tessel/output_file.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace tessel {

namespace {
std::string system_reason() { return std::strerror(errno); }

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// The temporaries a signal handler may have to remove. A slot is taken (free
// -> filling), its path copied, then published (-> ready); the handler only
// reads ready slots. Released before the path stops being the temporary's
// would be too early, so a slot is freed only after the rename or unlink: a
// handler running in between unlinks a name that no longer exists, harmlessly.
constexpr int temp_slots = 64;
constexpr std::size_t temp_path_max = 4096;
constexpr int slot_free = 0, slot_filling = 1, slot_ready = 2;
std::atomic<int> slot_state[temp_slots];
char slot_path[temp_slots][temp_path_max];
static_assert(std::atomic<int>::is_always_lock_free);

int record_temporary(const std::string& path) {
  if (path.size() >= temp_path_max) return -1;
  for (int s = 0; s < temp_slots; ++s) {
    int expected = slot_free;
    if (slot_state[s].compare_exchange_strong(expected, slot_filling)) {
      std::memcpy(slot_path[s], path.c_str(), path.size() + 1);
      slot_state[s].store(slot_ready);
      return s;
    }
  }
  return -1;
}
}  // namespace

void remove_temporary_files() noexcept {
  for (int s = 0; s < temp_slots; ++s) {
    if (slot_state[s].load() == slot_ready) ::unlink(slot_path[s]);
  }
}

void OutputFile::forget_temporary() noexcept {
  if (slot_ >= 0) slot_state[slot_].store(slot_free);
  slot_ = -1;
}

OutputFile::OutputFile(const std::string& path, std::string what) : path_(path), what_(std::move(what)) {
  struct stat st{};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) fail("it is a folder");
  if (exists && !S_ISREG(st.st_mode)) {
    // A device or pipe cannot be replaced by renaming; write to it directly.
    in_place_ = true;
    fd_ = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd_ < 0) fail(system_reason());
    return;
  }
  target_ = path;
  // Replace the file a symbolic link points to, not the link.
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    target_ = real;
    std::free(real);
  }
  const std::string folder = folder_of(target_);
  const std::size_t slash = target_.rfind('/');
  const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  const std::string pattern = folder + "/." + base + ".tmp-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  {
    // A signal between creating the temporary and recording it would leave it
    // behind: the signals a caller's handler cleans up after wait until the
    // record holds the name.
    sigset_t blocked, before;
    sigemptyset(&blocked);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&blocked, sig);
    pthread_sigmask(SIG_BLOCK, &blocked, &before);
    fd_ = ::mkstemp(name.data());
    const int error = errno;
    if (fd_ >= 0) {
      temp_ = name.data();
      slot_ = record_temporary(temp_);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = error;
  }
  if (fd_ < 0) fail("cannot create a temporary file in " + folder + ": " + system_reason());
  mode_t mode;
  if (exists) {
    mode = st.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  if (::fchmod(fd_, mode) != 0) fail(system_reason());
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
  forget_temporary();
}

void OutputFile::write(std::string_view bytes) { write(bytes.data(), bytes.size()); }

void OutputFile::write(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  std::size_t left = size;
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(system_reason());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void OutputFile::finish() {
  if (fd_ < 0) return;
  if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) fail(system_reason());
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail(system_reason());
}

void OutputFile::commit() {
  finish();
  if (temp_.empty()) return;
  if (::rename(temp_.c_str(), target_.c_str()) != 0) fail(system_reason());
  temp_.clear();
  forget_temporary();
}

void OutputFile::fail(const std::string& reason) const {
  throw std::runtime_error("cannot write " + what_ + " '" + path_ + "': " + reason);
}

void check_output_path(const std::string& path, const std::string& what) {
  const auto fail = [&](const std::string& reason) {
    throw std::runtime_error("cannot write " + what + " '" + path + "': " + reason);
  };
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) fail("it is a folder");
    if (!S_ISREG(st.st_mode)) return;  // a device or pipe is written in place
  }
  const std::string folder = folder_of(path);
  if (::stat(folder.c_str(), &st) != 0) fail("its folder " + folder + " cannot be used: " + system_reason());
  if (!S_ISDIR(st.st_mode)) fail("its folder " + folder + " is not a folder");
  // Only a definite refusal counts; anything else is left to the write itself.
  if (::access(folder.c_str(), W_OK | X_OK) != 0 && (errno == EACCES || errno == EROFS)) {
    fail("cannot create files in " + folder + ": " + system_reason());
  }
}

}  // namespace tessel
