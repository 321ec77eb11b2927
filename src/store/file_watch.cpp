#include "file_watch.hpp"

#include <errno.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

namespace store {

using base::Status;

namespace {

// What changes a directory on the path: its entries coming and going, its
// permissions, the directory itself going away.
constexpr uint32_t kDirectoryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// What changes the file: its bytes (write, truncate), its permissions, the
// inode going away.
constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// As the kernel does, a path through more links than this is not followed.
constexpr int kMaxLinks = 40;

}  // namespace

FileWatch::FileWatch(std::string path) : path_(std::move(path)) {}

FileWatch::~FileWatch() {
  if (fd_ >= 0) close(fd_);
}

uint64_t FileWatch::Changes() {
  if (fd_ < 0) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return 0;
  }
  if (DrainRelevant() || !armed_) {
    // Watches are set again before the count moves on, so a change after
    // this call returns is queued, also one to an inode that was put in
    // place just now.
    armed_ = Rearm();
    ++changes_;
  }
  return armed_ ? changes_ : 0;
}

bool FileWatch::NothingQueued() const {
  const int fd = fd_.load();
  int queued = 0;
  return fd >= 0 && ioctl(fd, FIONREAD, &queued) == 0 && queued == 0;
}

bool FileWatch::Rearm() {
  std::vector<Watch> next;
  const bool complete = WatchPath(&next);
  // Watches on inodes no longer on the path would only raise false alarms.
  for (const Watch& old : watches_) {
    bool kept = std::any_of(next.begin(), next.end(), [&](const Watch& w) { return w.wd == old.wd; });
    if (!kept) inotify_rm_watch(fd_, old.wd);
  }
  watches_ = std::move(next);
  return complete;
}

bool FileWatch::WatchPath(std::vector<Watch>* next) {
  // The path is walked as the kernel resolves it, top down, each directory
  // watched before its entry is looked at: an entry replaced after that is
  // in the queue, one replaced before is what lstat sees. A symbolic link
  // is an entry like any other, and the walk goes on along its target.
  std::string rest = path_;
  std::string directory = path_.starts_with('/') ? "/" : ".";
  int links_left = kMaxLinks;
  for (;;) {
    size_t start = rest.find_first_not_of('/');
    if (start == std::string::npos) return false;  // empty, or ending in '/'
    size_t end = std::min(rest.find('/', start), rest.size());
    const std::string component = rest.substr(start, end - start);
    rest.erase(0, end);
    if (component == ".") continue;
    if (component == "..") return false;  // hard to follow; rare in a data path
    int wd = inotify_add_watch(fd_, directory.c_str(), kDirectoryEvents | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) return false;
    next->push_back({wd, component});
    std::string entry = directory == "." ? component
                        : directory == "/" ? "/" + component
                                           : directory + "/" + component;
    struct stat st;
    if (lstat(entry.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      ssize_t n = readlink(entry.c_str(), target, sizeof target);
      if (n <= 0 || static_cast<size_t>(n) == sizeof target || --links_left == 0) return false;
      if (target[0] == '/') directory = "/";
      rest.insert(0, target, static_cast<size_t>(n));
      continue;
    }
    if (rest.find_first_not_of('/') == std::string::npos) {
      if (!rest.empty()) return false;  // "file/" names a directory
      wd = inotify_add_watch(fd_, entry.c_str(), kFileEvents | IN_DONT_FOLLOW);
      if (wd < 0) return false;
      next->push_back({wd, ""});
      return true;
    }
    directory = std::move(entry);
  }
}

bool FileWatch::DrainRelevant() {
  bool relevant = false;
  alignas(struct inotify_event) char buffer[4096];
  for (;;) {
    ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return relevant;  // EAGAIN: the queue is empty
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        relevant = true;  // events were lost
        continue;
      }
      // The file's own events, a directory's events about itself, and those
      // about an entry on the path; a directory's other entries do not
      // count, nor do watches dropped by Rearm. A directory the path goes
      // through twice (through a link) has one descriptor for both entries.
      std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view();
      relevant = relevant || std::any_of(watches_.begin(), watches_.end(), [&](const Watch& w) {
                   return w.wd == event->wd && (w.name.empty() || name.empty() || name == w.name);
                 });
    }
  }
}

FileSnapshot::FileSnapshot(std::string path, Reader read)
    : path_(std::move(path)), read_(read), watch_(path_) {}

Status FileSnapshot::Read(std::shared_ptr<const std::string>* bytes, uint64_t* version) {
  // Every request of every thread comes here: the queue is looked at
  // before the lock, so that the lock is held only for a pointer's copy
  // while nothing changed. An event that another thread took from the
  // queue before this look was taken under the lock, which that thread
  // holds until it has read the file again.
  const bool nothing_queued = watch_.NothingQueued();
  std::lock_guard lock(mu_);
  // Counted before the file is read: a change while it is read moves the
  // count, and the next call reads again.
  uint64_t now = nothing_queued ? watch_.LastChanges() : 0;
  if (now == 0) now = watch_.Changes();
  if (now != 0 && now == read_at_) {
    *bytes = bytes_;
    *version = version_;
    return Status::OK();
  }
  auto fresh = std::make_shared<std::string>();
  Status s = read_(path_, fresh.get());
  if (!s.ok()) {
    read_at_ = 0;
    bytes->reset();
    return s;
  }
  if (!bytes_ || *bytes_ != *fresh) {
    bytes_ = std::move(fresh);
    ++version_;
  }
  read_at_ = now;
  *bytes = bytes_;
  *version = version_;
  return Status::OK();
}

}  // namespace store
