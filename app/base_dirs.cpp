// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/base_dirs.h"

#include <QDir>
#include <QFileInfo>
#include <QtGlobal>

namespace astreval {

// Resolves a per-user base folder from its XDG environment variable, falling back to a fixed
// folder under home; any base other than State or Data is treated as config.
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
  // A relative value counts as unset: XDG_STATE_HOME=state still gives .local/state under home.
  if (!value.isEmpty() && QDir::isAbsolutePath(value)) return QDir::cleanPath(value);
  return QDir(QDir::homePath()).filePath(underHome);
}

}  // namespace astreval
