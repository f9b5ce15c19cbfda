# The text faces as the console ships them: only the weights its style sheets
# use, upright only, each split into the unicode-range subsets of its
# @fontsource package, so a browser fetches only the subsets a page's text
# needs, and a script no subset covers falls back to the system's fonts.
# The package's latin subset is cut once more at build time into Basic Latin
# (what the console's own texts use) and the rest of it, so an English page
# carries about half of each face.
#
# tarnvel_font_faces(OUT_DIR <dir> ENTRIES <var>
#                    FACES "<family>|<@fontsource package dir>|<weight> ..." ...)
# writes <dir>/fonts.css (one @font-face per weight and subset, woff2 only),
# makes the Basic Latin and rest-of-latin files in <dir>/fonts, and appends to
# <var> the embed entries of the sheet and of every font file (css/fonts/...).
set(_TARNVEL_FONTS_DIR ${CMAKE_CURRENT_LIST_DIR})
# The package's subsets left out: symbols and mathematics, which the system's
# fonts show as well as a text face would.
set(_TARNVEL_FONT_SUBSETS_LEFT_OUT math symbols)

# Appends to the caller's css the @font-face of one file.
macro(_tarnvel_font_face family weight file range)
  string(APPEND css "@font-face { font-family: \"${family}\"; font-style: normal; font-weight: ${weight}; "
    "font-display: swap;\n  src: url(\"fonts/${file}\") format(\"woff2\");\n  unicode-range: ${range}; }\n")
endmacro()

# Appends to the caller's css and entries the Basic Latin and rest-of-latin
# cuts of one face's latin file, and the command that makes them.
macro(_tarnvel_font_latin_cuts family pkg name weight latin)
  string(FIND "${latin}" "U+0000-00FF," at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "fonts: the latin subset of ${pkg} no longer starts with U+0000-00FF: ${latin}")
  endif()
  string(REPLACE "U+0000-00FF," "U+0080-00FF," rest "${latin}")
  set(source ${pkg}/files/${name}-latin-${weight}-normal.woff2)
  set(basicFile ${name}-basic-latin-${weight}-normal.woff2)
  set(restFile ${name}-latin-rest-${weight}-normal.woff2)
  add_custom_command(OUTPUT ${ARG_OUT_DIR}/fonts/${basicFile} ${ARG_OUT_DIR}/fonts/${restFile}
    COMMAND ${TARNVEL_PYFTSUBSET} ${source} --unicodes=U+0000-007F --flavor=woff2
            --output-file=${ARG_OUT_DIR}/fonts/${basicFile}
    COMMAND ${TARNVEL_PYFTSUBSET} ${source} --unicodes=${rest} --flavor=woff2
            --output-file=${ARG_OUT_DIR}/fonts/${restFile}
    DEPENDS ${source} COMMENT "Cutting ${family} ${weight} into Basic Latin and the rest" VERBATIM)
  _tarnvel_font_face("${family}" ${weight} ${basicFile} "U+0000-007F")
  _tarnvel_font_face("${family}" ${weight} ${restFile} "${rest}")
  list(APPEND entries assets/css/fonts/${basicFile}=${ARG_OUT_DIR}/fonts/${basicFile}
    assets/css/fonts/${restFile}=${ARG_OUT_DIR}/fonts/${restFile})
endmacro()

function(tarnvel_font_faces)
  cmake_parse_arguments(ARG "" "OUT_DIR;ENTRIES" "FACES" ${ARGN})
  file(MAKE_DIRECTORY ${ARG_OUT_DIR}/fonts)
  set(css "/* The text faces compiled into the program (cmake/fonts.cmake), served from /css/fonts. */\n")
  set(entries "")
  foreach(face IN LISTS ARG_FACES)
    string(REPLACE "|" ";" parts "${face}")
    list(GET parts 0 family)
    list(GET parts 1 pkg)
    list(GET parts 2 weights)
    separate_arguments(weights)
    get_filename_component(name ${pkg} NAME)
    file(READ ${pkg}/unicode.json ranges)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${pkg}/unicode.json)
    string(JSON count LENGTH "${ranges}")
    math(EXPR last "${count} - 1")
    foreach(weight IN LISTS weights)
      foreach(i RANGE ${last})
        string(JSON subset MEMBER "${ranges}" ${i})
        string(JSON range GET "${ranges}" ${subset})
        if(subset IN_LIST _TARNVEL_FONT_SUBSETS_LEFT_OUT)
          continue()
        elseif(subset STREQUAL "latin")
          _tarnvel_font_latin_cuts("${family}" ${pkg} ${name} ${weight} "${range}")
          continue()
        endif()
        set(file ${name}-${subset}-${weight}-normal.woff2)
        if(NOT EXISTS ${pkg}/files/${file})
          message(FATAL_ERROR "fonts: ${pkg}/files/${file} is missing (run scripts/setup.sh for the npm files)")
        endif()
        _tarnvel_font_face("${family}" ${weight} ${file} "${range}")
        list(APPEND entries assets/css/fonts/${file}=${pkg}/files/${file})
      endforeach()
    endforeach()
  endforeach()
  # Rewritten only when it changes, so the embedded files are not rebuilt at every configure.
  file(WRITE ${ARG_OUT_DIR}/fonts.css.new "${css}")
  file(COPY_FILE ${ARG_OUT_DIR}/fonts.css.new ${ARG_OUT_DIR}/fonts.css ONLY_IF_DIFFERENT)
  list(APPEND entries assets/css/fonts.css=${ARG_OUT_DIR}/fonts.css)
  set(${ARG_ENTRIES} ${${ARG_ENTRIES}} ${entries} PARENT_SCOPE)
endfunction()
