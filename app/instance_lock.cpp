// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/instance_lock.h"

namespace astreval {

InstanceLock::InstanceLock(const std::string& path) : lock_(QString::fromStdString(path)) {
  // A lock counts as stale only when the program that made it is gone, never by its age:
  // a night of guiding is longer than any age one could choose.
  lock_.setStaleLockTime(0);
  if (lock_.tryLock(0)) {
    result_ = Result::Held;
    return;
  }
  const QString file = QString::fromStdString(path);
  if (lock_.error() == QLockFile::LockFailedError) {
    result_ = Result::TakenByAnother;
    qint64 pid = 0;
    QString host;
    QString application;
    const QString who = lock_.getLockInfo(&pid, &host, &application)
                            ? QStringLiteral("process %1 on %2").arg(pid).arg(host)
                            : QStringLiteral("another process");
    explanation_ = QStringLiteral(
                       "another Astreval (%1) runs with the settings of this folder (lock %2); "
                       "start this one in another folder")
                       .arg(who, file);
    return;
  }
  result_ = Result::Unavailable;
  explanation_ = QStringLiteral(
                     "cannot make the lock %1 (%2); another Astreval started here "
                     "would not be kept out")
                     .arg(file, lock_.error() == QLockFile::PermissionError
                                    ? QStringLiteral("permission denied")
                                    : QStringLiteral("unknown error"));
}

}  // namespace astreval
