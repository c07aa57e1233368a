// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

namespace astreval {

// The user's base folders of the XDG base-directory rules.
enum class XdgBase {
  Config,  // $XDG_CONFIG_HOME, default ~/.config
  State,   // $XDG_STATE_HOME, default ~/.local/state
  Data,    // $XDG_DATA_HOME, default ~/.local/share
};

// The folder the variable names when it holds an absolute path; otherwise (unset, empty,
// or relative, which the rules say to ignore: it would depend on the working directory)
// the default under $HOME (or the account's home when HOME is not absolute). Made by nobody here:
// the caller makes what it uses.
QString xdgBaseDir(XdgBase base);

}  // namespace astreval
