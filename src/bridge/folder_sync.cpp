#include "bridge/folder_sync.h"

#include <utility>

namespace orva::bridge {

Status FolderSync::sync(const std::string& dir) {
  std::shared_ptr<Round> round;
  Folder* folder = nullptr;  // map entries stay where they are
  {
    MutexLock lock(mu_);
    folder = &folders_[dir];
    if (!folder->next) folder->next = std::make_shared<Round>();
    round = folder->next;
    // A flush already running may have begun before this writer's change: it cannot count.
    while (!round->done && folder->running) cv_.wait(mu_);
    if (round->done) return round->result;
    // No flush runs and this round has not begun (it is still next): this writer runs it for all
    // who joined it, and from here on newcomers join a new round.
    folder->running = std::exchange(folder->next, nullptr);
  }
  Status result = fs_.syncDir(dir);
  MutexLock lock(mu_);
  round->done = true;
  round->result = result;
  folder->running.reset();
  cv_.notify_all();
  return result;
}

}  // namespace orva::bridge
