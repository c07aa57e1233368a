#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The floors of the source tree, checked on the tree as it is and on what CMake links:
# - a file of folder F includes "G/..." of another library folder G only where astreval_F
#   stands on astreval_G (directly or through what it links), so every include runs down;
# - no two libraries stand on each other;
# - a library that does not stand on Qt Gui or Qt Widgets includes none of their headers;
# - the windowless libraries named on the command line stand on neither.
# LAYERS holds one row per library: its folder, then what astreval_<folder> links.
# Usage: layers_point_down.sh SOURCE_DIR LAYERS QT_GUI_HEADERS_DIR QT_WIDGETS_HEADERS_DIR
#        WINDOWLESS_FOLDER...
set -uo pipefail
source_dir=$1
layers=$2
gui_dir=$3
widgets_dir=$4
shift 4
windowless=("$@")
failures=0

fail() {
  echo "layers_point_down: $*" >&2
  failures=$((failures + 1))
}

declare -A links
while read -r folder rest; do
  [[ -n "$folder" ]] && links[$folder]="$rest"
done <"$layers"
if ((${#links[@]} == 0)); then
  echo "layers_point_down: no library in $layers" >&2
  exit 1
fi
for dir in "$gui_dir" "$widgets_dir"; do
  if [[ ! -f "$dir/$(basename "$dir")" ]]; then
    echo "layers_point_down: $dir holds no Qt module headers" >&2
    exit 1
  fi
done

# The Qt modules a linked Qt module brings with it.
declare -A qtStandsOn=([Qt6::Widgets]=Qt6::Gui [Qt6::Charts]=Qt6::Widgets [Qt6::Gui]=Qt6::Core)

# Everything a library stands on, itself excluded: names as CMake links them.
declare -A closure
standsOn() {
  local start=$1
  [[ -n "${closure[$start]+set}" ]] && return
  local -A seen=()
  local queue=(${links[$start]})
  while ((${#queue[@]})); do
    local next=${queue[0]}
    queue=("${queue[@]:1}")
    [[ -n "${seen[$next]+set}" ]] && continue
    seen[$next]=1
    if [[ "$next" == astreval_* && -n "${links[${next#astreval_}]+set}" ]]; then
      queue+=(${links[${next#astreval_}]})
    elif [[ -n "${qtStandsOn[$next]+set}" ]]; then
      queue+=(${qtStandsOn[$next]})
    fi
  done
  closure[$start]=" ${!seen[*]} "
}
for folder in "${!links[@]}"; do standsOn "$folder"; done

stands() {  # stands FOLDER NAME: astreval_FOLDER links NAME, directly or not
  [[ "${closure[$1]}" == *" $2 "* ]]
}

for folder in "${!links[@]}"; do
  for other in "${!links[@]}"; do
    if [[ "$folder" < "$other" ]] && stands "$folder" "astreval_$other" &&
      stands "$other" "astreval_$folder"; then
      fail "astreval_$folder and astreval_$other stand on each other"
    fi
  done
done

# The headers of a Qt module: every file of its include folder, and the module/ form.
moduleHeaders() {
  local dir=$1
  find "$dir" -maxdepth 1 -type f -printf '%f\n'
}
declare -A qtModuleOf
for header in $(moduleHeaders "$gui_dir"); do qtModuleOf[$header]=Qt6::Gui; done
for header in $(moduleHeaders "$widgets_dir"); do qtModuleOf[$header]=Qt6::Widgets; done
guiModule=$(basename "$gui_dir")
widgetsModule=$(basename "$widgets_dir")

localInclude='^[[:space:]]*#[[:space:]]*include[[:space:]]*"([a-z_0-9]+)/'
systemInclude='^[[:space:]]*#[[:space:]]*include[[:space:]]*<([A-Za-z0-9_/]+)>'
for folder in "${!links[@]}"; do
  while IFS= read -r hit; do
    file=${hit%%:*}
    line=${hit#*:}
    line=${line#*:}
    if [[ "$line" =~ $localInclude ]]; then
      target=${BASH_REMATCH[1]}
      if [[ "$target" != "$folder" && -n "${links[$target]+set}" ]] &&
        ! stands "$folder" "astreval_$target"; then
        included=${line#*\"}
        fail "${file#"$source_dir"/} includes ${included%%\"*}, but astreval_$folder does not stand on astreval_$target"
      fi
    elif [[ "$line" =~ $systemInclude ]]; then
      header=${BASH_REMATCH[1]}
      module=""
      case "$header" in
        "$guiModule"/*) module=Qt6::Gui ;;
        "$widgetsModule"/*) module=Qt6::Widgets ;;
        */*) ;;
        *) module=${qtModuleOf[$header]:-} ;;
      esac
      if [[ -n "$module" ]] && ! stands "$folder" "$module"; then
        fail "${file#"$source_dir"/} includes <$header> of $module, which astreval_$folder does not link"
      fi
    fi
  done < <(grep -HnE '^[[:space:]]*#[[:space:]]*include' "$source_dir/$folder"/*.h \
    "$source_dir/$folder"/*.cpp 2>/dev/null)
done

for folder in "${windowless[@]}"; do
  if [[ -z "${links[$folder]+set}" ]]; then
    fail "no library astreval_$folder"
    continue
  fi
  for module in Qt6::Gui Qt6::Widgets; do
    stands "$folder" "$module" && fail "astreval_$folder links $module"
  done
done

if ((failures)); then
  echo "layers_point_down: $failures fault(s)" >&2
  exit 1
fi
echo "layers_point_down: ${#links[@]} libraries, every include runs down"
