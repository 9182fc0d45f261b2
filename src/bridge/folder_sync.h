// Group commit of folder flushes: writers that have each renamed a finished file into a folder
// share one flush of that folder instead of paying one each, so concurrent stores cost about one
// folder flush per group rather than one per store.
//
// 1. A flush covers every entry change made in the folder before the flush began. A writer that
//    calls sync() while a flush of its folder runs therefore waits for the next one.
// 2. Every writer that arrived while a flush ran is covered by that next flush, run by the first
//    of them to get the turn; all of them are released together when it ends, with its result (a
//    failed flush fails every writer it covered).
// 3. No timers: a writer that finds no flush running flushes at once, so one writer alone waits for
//    nothing but its own flush.
//
// Thread-safety: sync() may be called from any thread at once, for any folders; flushes of
// different folders do not wait for each other. Its lock is a leaf, never held across the flush
// itself, so a caller may hold its own locks (the spool lock during filing). The Fs must outlive
// the object.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "platform/fs.h"

namespace orva::bridge {

class FolderSync {
 public:
  explicit FolderSync(platform::Fs& fs) : fs_(fs) {}
  FolderSync(const FolderSync&) = delete;
  FolderSync& operator=(const FolderSync&) = delete;

  // Returns once every entry change made in dir before the call is on stable storage, or with the
  // error of the flush that was to cover them.
  Status sync(const std::string& dir) EXCLUDES(mu_);

 private:
  // The writers one flush covers. Its fields are guarded by mu_.
  struct Round {
    bool done = false;
    Status result;
  };
  struct Folder {
    std::shared_ptr<Round> running;  // its flush has begun; none when no flush runs
    std::shared_ptr<Round> next;     // writers waiting for a flush not yet begun
  };

  platform::Fs& fs_;
  Mutex mu_;
  std::condition_variable_any cv_;  // a round ended
  std::map<std::string, Folder, std::less<>> folders_ GUARDED_BY(mu_);
};

}  // namespace orva::bridge
