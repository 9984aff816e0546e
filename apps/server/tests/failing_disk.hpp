// A disk that refuses writes on demand, as a full or failing one does: SQLite's own VFS wrapped
// and made the default while the object lives, so that whatever the test process opens by a
// plain path (a server's database, its log) goes through it. Only the files of one database
// fail, and only while told to; every other call is SQLite's own. Tests and benchmarks share it.
#pragma once

#include <sqlite3.h>

#include <mutex>
#include <string>

namespace brevane_testing {

class FailingDisk {
 public:
  FailingDisk() {
    static const bool made = make_vfs();
    registered_ = made && sqlite3_vfs_register(&vfs_, 1) == SQLITE_OK;
  }
  // Files still open keep working as SQLite's own: the VFS and its calls outlive the object.
  ~FailingDisk() {
    recover();
    sqlite3_vfs_unregister(&vfs_);
  }
  FailingDisk(const FailingDisk&) = delete;
  FailingDisk& operator=(const FailingDisk&) = delete;

  // Whether it is SQLite's default VFS now (SQLite has a unix VFS to wrap).
  bool registered() const { return registered_; }

  // From now on every write to a file whose path begins with `prefix` (a database's path: the
  // database, its log, its journal) fails with `code`: SQLITE_IOERR_WRITE as an I/O error does
  // ("disk I/O error"), SQLITE_FULL as a full disk ("database or disk is full").
  static void fail(const std::string& prefix, int code = SQLITE_IOERR_WRITE) {
    std::lock_guard<std::mutex> hold(mutex_);
    prefix_ = prefix;
    code_ = code;
    left_ = -1;
    burst_ = 0;
  }
  // Only the next `writes` writes to such a file fail; then the disk takes writes again by
  // itself, as a failure that passes at once does.
  static void fail_next(const std::string& prefix, int writes, int code = SQLITE_IOERR_WRITE) {
    fail(prefix, code);
    std::lock_guard<std::mutex> hold(mutex_);
    left_ = writes;
  }
  // A disk that flickers by itself: `failing` writes to such a file fail, then `passing` go
  // through, and so on until recover().
  static void fail_in_bursts(const std::string& prefix, int failing, int passing, int code = SQLITE_IOERR_WRITE) {
    fail(prefix, code);
    std::lock_guard<std::mutex> hold(mutex_);
    burst_ = failing;
    pause_ = passing;
    at_ = 0;
  }
  // How many writes it has refused since the process began.
  static long refusals() {
    std::lock_guard<std::mutex> hold(mutex_);
    return refusals_;
  }
  // The disk takes writes again.
  static void recover() {
    std::lock_guard<std::mutex> hold(mutex_);
    code_ = SQLITE_OK;
  }

 private:
  // A file of the wrapped VFS: ours, then the real one's state right behind it.
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    std::string* path;  // what fail() compares its prefix with; null for a temporary file
  };

  static sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }

  static bool make_vfs() {
    real_ = sqlite3_vfs_find("unix");
    if (real_ == nullptr) return false;
    // The unix VFS's calls read only what a copy keeps as it was (its app data, path length).
    vfs_ = *real_;
    vfs_.zName = "failing-disk";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.xOpen = &FailingDisk::open;
    return true;
  }

  static int refusal(const File& file) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (code_ == SQLITE_OK || file.path == nullptr || prefix_.empty()) return SQLITE_OK;
    if (file.path->rfind(prefix_, 0) != 0) return SQLITE_OK;
    if (burst_ > 0) {
      const int at = at_;
      at_ = (at_ + 1) % (burst_ + pause_);
      if (at >= burst_) return SQLITE_OK;
    }
    const int code = code_;
    if (left_ > 0 && --left_ == 0) code_ = SQLITE_OK;
    ++refusals_;
    return code;
  }

  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    auto* wrapped = reinterpret_cast<File*>(file);
    wrapped->base.pMethods = nullptr;
    wrapped->real = reinterpret_cast<sqlite3_file*>(wrapped + 1);
    wrapped->path = nullptr;
    const int rc = real_->xOpen(real_, name, wrapped->real, flags, out_flags);
    if (rc != SQLITE_OK || wrapped->real->pMethods == nullptr) return rc;
    if (name != nullptr) wrapped->path = new std::string(name);
    wrapped->base.pMethods = &kMethods;
    return SQLITE_OK;
  }

  static int close(sqlite3_file* file) {
    auto* wrapped = reinterpret_cast<File*>(file);
    const int rc = wrapped->real->pMethods->xClose(wrapped->real);
    delete wrapped->path;
    wrapped->path = nullptr;
    return rc;
  }
  static int write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    const int refused = refusal(*reinterpret_cast<File*>(file));
    if (refused != SQLITE_OK) return refused;
    return real(file)->pMethods->xWrite(real(file), data, amount, offset);
  }
  static int read(sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
    return real(f)->pMethods->xRead(real(f), data, amount, offset);
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
  static int sync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
  static int file_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
  static int lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
  static int unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
  static int check_reserved(sqlite3_file* f, int* out) {
    return real(f)->pMethods->xCheckReservedLock(real(f), out);
  }
  static int file_control(sqlite3_file* f, int op, void* arg) {
    return real(f)->pMethods->xFileControl(real(f), op, arg);
  }
  static int sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
  static int device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
  static int shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
  }
  static int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
  }
  static void shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
  static int shm_unmap(sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); }
  static int fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    return real(f)->pMethods->xFetch(real(f), offset, amount, out);
  }
  static int unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
    return real(f)->pMethods->xUnfetch(real(f), offset, page);
  }

  // The unix VFS's files all take these calls (the log's shared memory and memory maps too).
  static constexpr sqlite3_io_methods kMethods = {
      3,        &close,        &read,        &write,  &truncate, &sync,     &file_size,   &lock,      &unlock,
      &check_reserved, &file_control, &sector_size, &device, &shm_map,  &shm_lock, &shm_barrier, &shm_unmap, &fetch,
      &unfetch,
  };

  // Of the process, as SQLite's VFSs are: its calls carry no pointer back to an object.
  static inline sqlite3_vfs* real_ = nullptr;
  static inline sqlite3_vfs vfs_{};
  static inline std::mutex mutex_;
  static inline std::string prefix_;
  static inline int code_ = SQLITE_OK;
  static inline int left_ = -1;  // writes still to fail; -1: until recover()
  static inline int burst_ = 0;   // in bursts: writes failed, then pause_ passed, from at_
  static inline int pause_ = 0;
  static inline int at_ = 0;
  static inline long refusals_ = 0;

  bool registered_ = false;
};

}  // namespace brevane_testing
