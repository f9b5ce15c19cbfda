# The icon font and its style sheet as the console ships them: only the icons
# that its templates and scripts name, cut at build time from the full
# Bootstrap Icons files, so a first view does not carry some 2000 unused glyphs.
#
# tarnvel_icon_subset(CSS <full .css> FONT <full .woff2> OUT_DIR <dir>
#                     SCAN <files...> LOCAL <style sheets...>)
# writes <dir>/bootstrap-icons.css and <dir>/fonts/bootstrap-icons.woff2 and
# remakes them whenever one of the files changes. bi-<name> classes that a
# LOCAL style sheet defines are our own, not icons.
set(_TARNVEL_ICONS_DIR ${CMAKE_CURRENT_LIST_DIR})
find_program(TARNVEL_PYFTSUBSET pyftsubset)
if(NOT TARNVEL_PYFTSUBSET)
  message(FATAL_ERROR "pyftsubset is missing: the icon font is cut to the icons in use at build "
    "time. Install Debian's fonttools and python3-brotli (run scripts/setup.sh).")
endif()

function(tarnvel_icon_subset)
  cmake_parse_arguments(ARG "" "CSS;FONT;OUT_DIR" "SCAN;LOCAL" ${ARGN})
  set(css ${ARG_OUT_DIR}/bootstrap-icons.css)
  set(font ${ARG_OUT_DIR}/fonts/bootstrap-icons.woff2)
  file(MAKE_DIRECTORY ${ARG_OUT_DIR}/fonts)
  list(JOIN ARG_SCAN "|" scan)
  list(JOIN ARG_LOCAL "|" local)
  add_custom_command(OUTPUT ${css} ${font}
    COMMAND ${CMAKE_COMMAND} "-DCSS=${ARG_CSS}" "-DFONT=${ARG_FONT}" "-DOUT_CSS=${css}"
            "-DOUT_FONT=${font}" "-DSCAN=${scan}" "-DLOCAL=${local}"
            "-DPYFTSUBSET=${TARNVEL_PYFTSUBSET}" -P ${_TARNVEL_ICONS_DIR}/icons_subset.cmake
    DEPENDS ${ARG_CSS} ${ARG_FONT} ${ARG_SCAN} ${ARG_LOCAL} ${_TARNVEL_ICONS_DIR}/icons_subset.cmake
    COMMENT "Cutting the icon font to the icons in use" VERBATIM)
endfunction()
