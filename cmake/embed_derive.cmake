# Build step of tarnvel_embed for one file: its SHA-256 as hex text into
# DIGEST and, when GZIP is set, a gzip -9 copy into GZIP (no name or time
# stamp inside, so the bytes depend only on the file's own). When BROTLI is
# set, a brotli -q 11 copy into BROTLI, left empty (no copy) unless it is
# smaller than both the gzip copy and the file itself.
file(SHA256 "${IN}" sum)
file(WRITE "${DIGEST}" "${sum}")
if(GZIP)
  execute_process(COMMAND "${GZIP_TOOL}" -9 -n -c INPUT_FILE "${IN}" OUTPUT_FILE "${GZIP}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    file(REMOVE "${GZIP}")
    message(FATAL_ERROR "gzip ${IN}: ${rc}")
  endif()
endif()
if(BROTLI)
  execute_process(COMMAND "${BROTLI_TOOL}" -q 11 -c INPUT_FILE "${IN}" OUTPUT_FILE "${BROTLI}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    file(REMOVE "${BROTLI}")
    message(FATAL_ERROR "brotli ${IN}: ${rc}")
  endif()
  file(SIZE "${BROTLI}" brSize)
  file(SIZE "${IN}" bound)
  if(GZIP)
    file(SIZE "${GZIP}" gzSize)
    if(gzSize LESS bound)
      set(bound ${gzSize})
    endif()
  endif()
  if(NOT brSize LESS bound)
    file(WRITE "${BROTLI}" "")
  endif()
endif()
