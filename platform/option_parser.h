// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QCommandLineParser>
#include <QString>
#include <QStringList>
#include <vector>

namespace astreval {

// Qt's QCommandLineParser with two rules it lacks: an option that takes a value never
// takes the next option as that value ("--com3 --simulate" is an error, not COM3 mapped to
// a file named "--simulate"), and an option may take a value or not ("--sim-capped" or
// "--sim-capped=30"). Names match whole, never by prefix.
class OptionParser {
 public:
  enum class Takes {
    Nothing,     // a flag; "--name=value" is an error
    Value,       // "--name=value" or "--name value"
    MaybeValue,  // "--name", "--name=value", or "--name N" when N is a number
  };

  // names: the long name first, then any one-letter names ("help", "h").
  void add(const QStringList& names, Takes takes, const QString& valueName = {});

  // arguments without the program's name. Empty when every argument was understood,
  // otherwise what went wrong, in one line.
  QString parse(const QStringList& arguments);

  bool isSet(const QString& name) const { return parser_.isSet(name); }
  // The value given last; empty for a MaybeValue option given without one.
  QString value(const QString& name) const { return parser_.value(name); }
  // Every registered long name, in the order registered.
  QStringList names() const;
  Takes takes(const QString& name) const;
  QString valueName(const QString& name) const;

 private:
  struct Known {
    QStringList names;
    Takes takes;
    QString valueName;
  };
  const Known* find(const QString& name) const;

  QCommandLineParser parser_;
  std::vector<Known> known_;
};

}  // namespace astreval
