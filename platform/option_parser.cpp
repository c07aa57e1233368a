// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/option_parser.h"

namespace astreval {

namespace {

bool isNumber(const QString& text) {
  bool ok = false;
  // Only ok matters and the converted value is dropped: -3, 1.5 and 1e3 count as numbers, an empty
  // string does not.
  text.toDouble(&ok);
  return ok;
}

// A word that is an option rather than a value: "-v", "--simulate"; not "-3" or "-".
bool looksLikeOption(const QString& word) {
  return word.size() > 1 && word.startsWith('-') && !isNumber(word);
}

}  // namespace

void OptionParser::add(const QStringList& names, Takes takes, const QString& valueName) {
  QCommandLineOption option(names);
  // Qt is told that Value and MaybeValue options both take a value; the difference is kept only in
  // known_, where parse() looks it up.
  if (takes != Takes::Nothing) option.setValueName(valueName.isEmpty() ? "VALUE" : valueName);
  parser_.addOption(option);
  known_.push_back({names, takes, valueName});
}

// The pointer leads into known_, so it holds only until the next add().
const OptionParser::Known* OptionParser::find(const QString& name) const {
  for (const Known& known : known_) {
    if (known.names.contains(name)) return &known;
  }
  return nullptr;
}

QStringList OptionParser::names() const {
  QStringList names;
  for (const Known& known : known_) names << known.names.first();
  return names;
}

OptionParser::Takes OptionParser::takes(const QString& name) const {
  const Known* known = find(name);
  return known ? known->takes : Takes::Nothing;
}

QString OptionParser::valueName(const QString& name) const {
  const Known* known = find(name);
  return known ? known->valueName : QString();
}

QString OptionParser::parse(const QStringList& arguments) {
  // QCommandLineParser skips the first word, the program's name.
  QStringList words{"astreval"};
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    const QString& argument = arguments[i];
    // The rest is copied untouched, "--" included, so Qt takes any words after it as positional
    // and the check at the end rejects the first of them.
    if (argument == "--") {
      words << arguments.mid(i);
      break;
    }
    // Only a bare long name is looked up; one-letter names and "--name=value" go to Qt as they
    // are.
    const Known* known =
        argument.startsWith("--") && !argument.contains('=') ? find(argument.mid(2)) : nullptr;
    const bool hasNext = i + 1 < arguments.size();
    // A negative number still passes as a value, and an option at the very end is left for Qt to
    // report.
    if (known && known->takes == Takes::Value && hasNext && looksLikeOption(arguments[i + 1])) {
      return QString("%1 needs a value (%2), and %3 is an option")
          .arg(argument, known->valueName, arguments[i + 1]);
    }
    if (known && known->takes == Takes::MaybeValue) {
      // Without a value the option stands alone: an empty value tells the parser so.
      if (hasNext && isNumber(arguments[i + 1])) {
        // "--sim-capped 30" becomes the single word "--sim-capped=30"; the increment skips the
        // number so that it is not read again as a positional argument.
        words << argument + '=' + arguments[++i];
      } else {
        words << argument + '=';
      }
      continue;
    }
    words << argument;
  }
  if (!parser_.parse(words)) return parser_.errorText();
  const QStringList positional = parser_.positionalArguments();
  if (!positional.isEmpty()) return QString("unexpected argument %1").arg(positional.first());
  return {};
}

}  // namespace astreval
