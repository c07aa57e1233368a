// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/base_dirs.h"

#include <pwd.h>
#include <unistd.h>
#include <QDir>
#include <QFileInfo>
#include <QtGlobal>

namespace astreval {

namespace {

// $HOME when it is an absolute path; without a usable one (a service, a stripped
// environment), the account's own home from the password database.
QString homeFolder() {
  const QString home = qEnvironmentVariable("HOME");
  if (!home.isEmpty() && QDir::isAbsolutePath(home)) return QDir::cleanPath(home);
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return QString::fromLocal8Bit(found->pw_dir);
  return QDir::homePath();
}

}  // namespace

QString xdgBaseDir(XdgBase base) {
  const char* variable = "XDG_CONFIG_HOME";
  QString underHome = ".config";
  if (base == XdgBase::State) {
    variable = "XDG_STATE_HOME";
    underHome = ".local/state";
  } else if (base == XdgBase::Data) {
    variable = "XDG_DATA_HOME";
    underHome = ".local/share";
  }
  const QString value = qEnvironmentVariable(variable);
  if (!value.isEmpty() && QDir::isAbsolutePath(value)) return QDir::cleanPath(value);
  return QDir(homeFolder()).filePath(underHome);
}

}  // namespace astreval
