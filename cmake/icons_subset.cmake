# Build step of tarnvel_icon_subset: the icon style sheet and font cut down to
# the icons the console names.
#   -DCSS=<full style sheet> -DFONT=<full woff2> -DOUT_CSS=... -DOUT_FONT=...
#   -DSCAN=<files|...>   templates and scripts whose bi-<name> classes are icons
#   -DLOCAL=<files|...>  our own style sheets: the bi-<name> classes they define
#                        (sizes, colours) are not icons
#   -DPYFTSUBSET=<tool>
# Fails, naming the file, when a named icon is not in the style sheet.
cmake_policy(VERSION 3.25)
string(REPLACE "|" ";" SCAN "${SCAN}")
string(REPLACE "|" ";" LOCAL "${LOCAL}")
if(NOT PYFTSUBSET OR NOT EXISTS "${PYFTSUBSET}")
  message(FATAL_ERROR "icons: pyftsubset is missing (Debian package fonttools; run scripts/setup.sh)")
endif()

set(own "")
foreach(f IN LISTS LOCAL)
  file(READ "${f}" text)
  string(REGEX MATCHALL "\\.bi-[a-z0-9-]+" found "${text}")
  foreach(m IN LISTS found)
    string(SUBSTRING "${m}" 1 -1 m)
    list(APPEND own "${m}")
  endforeach()
endforeach()

# The icon names used, each with the first file that uses it.
set(names "")
foreach(f IN LISTS SCAN)
  file(READ "${f}" text)
  string(REGEX MATCHALL "(^|[^a-zA-Z0-9_-])bi-[a-zA-Z0-9_-]+" found "${text}")
  foreach(m IN LISTS found)
    string(REGEX REPLACE "^.*(bi-[a-zA-Z0-9_-]+)$" "\\1" m "${m}")
    if(NOT m MATCHES "^bi-" OR m IN_LIST own OR m IN_LIST names)
      continue()
    endif()
    list(APPEND names "${m}")
    set(where_${m} "${f}")
  endforeach()
endforeach()
list(SORT names)

file(READ "${CSS}" css)
set(rules "")
set(codes "")
set(missing "")
foreach(n IN LISTS names)
  string(REGEX MATCH "\n\\.${n}::before { content: \"\\\\([0-9a-f]+)\"; }" rule "${css}")
  if(NOT rule)
    string(APPEND missing "\n  ${n} (in ${where_${n}})")
    continue()
  endif()
  string(APPEND rules ".${n}::before { content: \"\\${CMAKE_MATCH_1}\"; }\n")
  list(APPEND codes "U+${CMAKE_MATCH_1}")
endforeach()
if(missing)
  message(FATAL_ERROR "icons: no such Bootstrap Icons icon:${missing}\n"
    "Name an icon that ${CSS} defines, or define the class in assets/css when it is not an icon.")
endif()
if(NOT codes)
  message(FATAL_ERROR "icons: no icon is named by any of ${SCAN}")
endif()

# The font keeps the named glyphs only.
list(JOIN codes "," unicodes)
execute_process(COMMAND "${PYFTSUBSET}" "${FONT}" "--unicodes=${unicodes}" --flavor=woff2
                        --no-hinting --desubroutinize "--output-file=${OUT_FONT}.tmp"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUT_FONT}.tmp")
  message(FATAL_ERROR "icons: pyftsubset ${FONT} failed (woff2 needs python3-brotli): ${rc}\n${out}")
endif()
file(RENAME "${OUT_FONT}.tmp" "${OUT_FONT}")

# The style sheet: its licence and shared rules as they stand, the font as
# woff2 only (every browser the console supports takes it), one rule per icon.
string(FIND "${css}" "*/" end)
string(SUBSTRING "${css}" 0 ${end} licence)
string(REGEX MATCH "\n\\.bi::before,[^}]*}" shared "${css}")
if(NOT licence MATCHES "^/\\*!" OR NOT shared)
  message(FATAL_ERROR "icons: ${CSS} is not laid out as expected (licence, .bi::before, rules)")
endif()
file(WRITE "${OUT_CSS}.tmp" "${licence}*/

@font-face {
  font-display: block;
  font-family: \"bootstrap-icons\";
  src: url(\"./fonts/bootstrap-icons.woff2\") format(\"woff2\");
}
${shared}

${rules}")
file(RENAME "${OUT_CSS}.tmp" "${OUT_CSS}")
